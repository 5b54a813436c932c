"""The generated project after graph edits: each edit writes only what it changed,
and leaves the project exactly as a whole build from the spec would; whole builds
(open, run, catalog read) never trust what an edit build kept in memory."""

import json
import os

import pandas as pd
import pytest
import yaml
from kedro.io import DataCatalog

from vantorel import vantorel as core
from vantorel.parser import InputPortSpec, OutputPortSpec
from vantorel.wrapper import ManagedProjectBuilder

GRAPH = "graph/nodes.jsonl"

SALES = pd.DataFrame({"price": [5.0, 12.0, 8.0], "item": ["a", "b", "c"]})


def tree(ws):
    """Every file the builder owns: the project but its data and Kedro-Viz folders."""
    project = ws / "pipeline"
    files = {}
    for path in project.rglob("*"):
        relative = path.relative_to(project).as_posix()
        if relative.split("/")[0] in ("data", ".viz"):
            continue
        files[relative] = path.read_bytes() if path.is_file() and not path.is_symlink() else path.is_dir()
    return files


def whole_build(project):
    ManagedProjectBuilder(project.workspace_path).build(project.spec, project.transform_registry,
                                                        include_viz_hooks=project.kedro_viz)


def filter_ports(src, bound="10"):
    return [InputPortSpec("df", source_ref=src), InputPortSpec("column", value="price"),
            InputPortSpec("value", value=bound, type="FLOAT")]


@pytest.fixture
def project(ws):
    """Inputs 1 (sales); a chain 10 -> 20 -> 30 whose first two ports share the label
    "step" (the second named step_21), and a constant node 40."""
    SALES.to_csv(ws / "sales.csv", index=False)
    project = core.Vantorel(workspace_path=ws, kedro_viz=False)
    project.add_input("1", str(ws / "sales.csv"), label="sales", header="True")
    project.add_node("10", "filter_less_than", filter_ports("1"), [OutputPortSpec("11", "result", "DATAFRAME", True,
                                                                                  label="step")])
    project.add_node("20", "filter_less_than", filter_ports("11", "9"),
                     [OutputPortSpec("21", "result", "DATAFRAME", False, label="step")])
    project.add_node("30", "calculate_max", [InputPortSpec("df", source_ref="21"),
                                             InputPortSpec("column", value="price")])
    project.add_node("40", "filter_less_than", filter_ports("1", "1e3"))
    return project


EDITS = {
    "append a node": lambda p: p.add_node("50", "filter_greater_than", filter_ports("21", "6")),
    "append two ports with one name": lambda p: p.add_node(
        "50", "split_data", [InputPortSpec("df", source_ref="1"), InputPortSpec("test_size", value="0.5",
                                                                                  type="FLOAT")],
        [OutputPortSpec("51", "train", "DATAFRAME", True, label="half"),
         OutputPortSpec("52", "test", "DATAFRAME", False, label="half")]),
    "append a node whose label another port took": lambda p: p.add_node(
        "50", "filter_less_than", filter_ports("1"), [OutputPortSpec("51", "result", "DATAFRAME", False,
                                                                     label="sales")]),
    "append a node whose port ID another port holds": lambda p: p.add_node(
        "50", "filter_less_than", filter_ports("1"), [OutputPortSpec("21", "result", "DATAFRAME", False)]),
    "append a node of the same type and ID text": lambda p: p.spec.nodes.append(p.spec.nodes[0]) or p.add_node(
        "60", "no_such_node", []),
    "replace a node in the middle": lambda p: p.add_node("10", "filter_less_than", filter_ports("1", "7"),
                                                         [OutputPortSpec("11", "result", "DATAFRAME", True,
                                                                         label="step")]),
    "replace a node whose port another reads by one of another form": lambda p: p.add_node(
        "20", "calculate_max", [InputPortSpec("df", source_ref="11"), InputPortSpec("column", value="price")],
        [OutputPortSpec("21", "result", "FLOAT", False, label="step")]),
    "remove the first of two labels": lambda p: p.remove_node("10"),
    "remove the last node": lambda p: p.remove_node("40"),
    "remove a node no other reads": lambda p: p.remove_node("30"),
    "add an input that takes a port's name": lambda p: p.add_input("2", str(p.workspace_path / "sales.csv"),
                                                                   label="step"),
    "replace an input": lambda p: p.add_input("1", str(p.workspace_path / "sales.csv"), label="shop",
                                              header="True"),
    "remove an input": lambda p: p.remove_input("1"),
    "add an in-memory input": lambda p: p.add_input("5", data=SALES, label="mem"),
    "add a node with literals of every type": lambda p: p.add_node("50", "no_such_node", [
        InputPortSpec("df", source_ref="11"), InputPortSpec("flag", value="yes", type="BOOLEAN"),
        InputPortSpec("n", value="3", type="INTEGER"), InputPortSpec("cols", value='["a", "${b}"]', type="JSON"),
        InputPortSpec("text", value="1e3"), InputPortSpec("odd", value='q"\\${x}\u00e9\n')]),
}


@pytest.mark.parametrize("edit", EDITS.values(), ids=EDITS.keys())
def test_an_edit_leaves_what_a_whole_build_writes(project, edit):
    edit(project)
    after_edit = tree(project.workspace_path)
    whole_build(project)
    assert tree(project.workspace_path) == after_edit
    # Kedro's names are the spec's: every input in the catalog under its name,
    # every port in the graph under its name and form, which a pattern matches.
    catalog = yaml.safe_load(after_edit["conf/base/catalog.yml"])
    inputs = {project.spec.get_name(i.id) for i in project.spec.inputs if i.format != "XLSX"}
    assert set(catalog) == inputs | {"{name}#parquet", "{name}#json", "{name}#partitioned"}
    written = []
    for line in after_edit[GRAPH].decode().splitlines():
        outputs = json.loads(line)["outputs"]
        written += outputs.values() if isinstance(outputs, dict) else [outputs]
    ports = [p.id for n in project.spec.nodes for p in n.output_ports]
    assert {name.partition("#")[0] for name in written if "#" in name} == {project.spec.get_name(p) for p in ports}
    assert all(name in DataCatalog.from_config(catalog) for name in written if "#" in name)


def test_edits_in_a_row_stay_whole(project):
    for edit in EDITS.values():
        edit(project)
    after_edits = tree(project.workspace_path)
    whole_build(project)
    assert tree(project.workspace_path) == after_edits


def identities(ws):
    return {relative: (info.st_ino, info.st_mtime_ns) for relative, info in (
        (p.relative_to(ws / "pipeline").as_posix(), p.stat()) for p in (ws / "pipeline").rglob("*") if p.is_file())}


def test_appending_a_node_appends_its_record_to_the_graph_file_only(project):
    ws = project.workspace_path
    before = identities(ws)
    project.add_node("50", "filter_greater_than", filter_ports("21", "6"))
    after = identities(ws)
    written = {relative for relative in after if before.get(relative) != after[relative]}
    assert written == {GRAPH}
    assert after[GRAPH][0] == before[GRAPH][0]  # appended in place, not replaced


@pytest.mark.parametrize("plant", ["symbolic", "hard"])
def test_an_append_never_writes_through_a_link_planted_between_edits(project, tmp_path, plant):
    graph = project.workspace_path / "pipeline" / GRAPH
    outside = tmp_path / "outside.jsonl"
    text = graph.read_bytes()
    if plant == "symbolic":
        outside.write_bytes(text)  # same size: only the link gives it away
        graph.unlink()
        graph.symlink_to(outside)
    else:
        os.link(graph, outside)
    project.add_node("50", "filter_greater_than", filter_ports("21", "6"))
    assert outside.read_bytes() == text
    assert not graph.is_symlink() and graph.stat().st_nlink == 1
    edited = tree(project.workspace_path)
    whole_build(project)
    assert tree(project.workspace_path) == edited


def test_an_edit_after_the_project_folder_went_builds_it_whole(project):
    import shutil

    shutil.rmtree(project.workspace_path / "pipeline")
    project.add_node("50", "filter_greater_than", filter_ports("21", "6"))
    edited = tree(project.workspace_path)
    assert "pyproject.toml" in edited and b'"name": "filter_less_than_10"' in edited[GRAPH]
    whole_build(project)
    assert tree(project.workspace_path) == edited


def test_a_whole_build_right_after_an_edit_restores_a_tampered_file(project):
    graph = project.workspace_path / "pipeline" / GRAPH
    good = graph.read_bytes()
    graph.write_text(good.decode().replace('"filter_less_than"', '"no_such_node"'))
    whole_build(project)
    assert graph.read_bytes() == good


def test_a_run_after_edits_runs_the_spec_not_a_tampered_project(project):
    """What an edit build keeps in memory is never trusted before a run or a catalog read."""
    ws = project.workspace_path
    graph = ws / "pipeline" / GRAPH
    graph.write_text(graph.read_text().replace('"value": 10.0', '"value": 1.0'))
    catalog = ws / "pipeline" / "conf" / "base" / "catalog.yml"
    catalog.write_text(catalog.read_text() + '"planted":\n  "type": "pickle.PickleDataset"\n'
                       f'  "filepath": "{ws / "p.pkl"}"\n')
    assert project.run() == (True, "")
    assert project.get_dataset("11")["price"].tolist() == [5.0, 8.0]
    assert "planted" not in project.list_data()


def test_a_change_inside_a_record_reaches_the_project_at_the_run(project):
    project.spec.nodes[0].input_ports[2].value = "6"
    project.add_node("50", "filter_greater_than", filter_ports("21", "6"))
    assert project.run() == (True, "")
    assert project.get_dataset("11")["price"].tolist() == [5.0]
