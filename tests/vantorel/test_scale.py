"""Projects of many nodes: the generated configuration stays within OmegaConf's
limits whatever the size of the graph, outputs are named by dataset-factory
patterns and still listed and read by their names, the nodes' literals reach
them as parameters that ``--params`` overrides, and Vantorel.run's runner scans
the pipeline once instead of once per finished node."""

import io
import os
import subprocess
import sys
import time

import pandas as pd
import pytest
import yaml

from vantorel import vantorel as core
from vantorel.hooks import ProjectConfigLoader
from vantorel.metadata import Metadata
from vantorel.parser import InputPortSpec, NodeSpec, OutputPortSpec

SALES = "price,qty\n5.0,1\n12.0,7\n8.0,3\n"


def kedro(ws, *arguments):
    """``kedro`` of this environment in the project folder, as a user types it."""
    return subprocess.run([sys.executable, "-m", "kedro", *arguments], cwd=ws / "pipeline", capture_output=True,
                          text=True, timeout=600, env=dict(os.environ, DO_NOT_TRACK="1"))


def literal(name, value, type=None):
    return InputPortSpec(name, value=value, type=type)


def wide_graph(project, nodes, every=100):
    """``nodes`` nodes written straight into the spec over input 1 (a CSV file) and
    input 2 (in memory): every ``every`` nodes a filter (Parquet), whose output
    the next node reads, the others maxima of input 2 (JSON)."""
    for i in range(nodes):
        node_id, port_id = str(10 + 2 * i), str(11 + 2 * i)
        if i % every == 0:
            node = NodeSpec(node_id, None, "filter_less_than", [
                InputPortSpec("df", source_ref="1" if i == 0 else "2"), literal("column", "price"),
                literal("value", str(10 + i), "FLOAT")], [OutputPortSpec(port_id, "result", "DATAFRAME", False)])
        else:
            source = str(port_id_of(i - 1)) if i % every == 1 else "2"
            node = NodeSpec(node_id, None, "calculate_max", [InputPortSpec("df", source_ref=source),
                                                             literal("column", "price")],
                            [OutputPortSpec(port_id, "result", "FLOAT", False)])
        project.spec.nodes.append(node)


def port_id_of(i):
    return 11 + 2 * i


@pytest.mark.slow(30)
def test_ten_thousand_nodes_build_open_run_and_run_lazily(ws, events):
    (ws / "sales.csv").write_text(SALES, encoding="utf-8")
    basket = pd.read_csv(io.StringIO(SALES))
    project = core.Vantorel(workspace_path=ws, kedro_viz=False)
    project.add_input("1", "sales.csv", label="sales", header="True")
    project.add_input("2", label="basket", data=basket)
    wide_graph(project, 10_000)
    project.export_to_xml(ws / "vantorel.xml")

    # Opened as a host opens it, with its in-memory input.
    project = core.Vantorel(workspace_path=ws, external_inputs={"2": basket}, kedro_viz=False)
    assert len(project.spec.nodes) == 10_000
    # OmegaConf's own limit of YAML nodes holds: nothing moved it.
    assert "OMEGACONF_MAX_YAML_EXPANDED_NODES" not in os.environ
    conf = ws / "pipeline" / "conf" / "base"
    assert len(yaml.safe_load((conf / "catalog.yml").read_text())) == 5  # the inputs and three patterns

    project.subscribe(events)
    assert project.run() == (True, "")
    assert project.get_dataset("11")["price"].tolist() == [5.0, 8.0]  # the first filter: price < 10
    assert project.get_dataset("13") == 8.0  # its maximum
    assert project.get_dataset(str(port_id_of(201))) == 12.0  # a maximum of the whole basket
    assert project.get_dataset(str(port_id_of(9_901))) == 12.0  # the last filter lets every row through
    names = project.list_data()
    assert len(names) == 10_002 and names[:2] == ["sales", "basket"]
    # Every saved table has its statistics, under its name.
    assert set(Metadata(ws).read_from_cache()) == {project.spec.get_name(str(port_id_of(100 * i)))
                                                   for i in range(100)}

    events.clear()
    start = time.perf_counter()
    assert project.run() == (True, "")  # nothing changed: skipped
    assert events == [("status", {"status": "completed"})] and time.perf_counter() - start < 5

    # Kedro's command line reads the same configuration; a literal overridden for
    # the run. (The whole pipeline through Kedro's own runner rescans it after
    # every node, a cost of Kedro's that a hand-written project of this size
    # pays too; and the in-memory input is the host's: one node shows the
    # command line takes the project.)
    first = ws / "pipeline" / "data" / f"{project.spec.get_name('11')}.parquet"
    first.unlink()
    result = kedro(ws, "run", "--nodes", "filter_less_than_10", "--params", "filter_less_than_10.value=6")
    assert result.returncode == 0, result.stderr[-3000:]
    assert pd.read_parquet(first)["price"].tolist() == [5.0]


def test_every_output_is_listed_and_read_by_its_name(ws, monkeypatch):
    from vantorel.library import TRANSFORM_REGISTRY

    monkeypatch.setitem(TRANSFORM_REGISTRY, "split_test", {
        "func": lambda df: {"low": df[df.price < 10], "high": df[df.price >= 10]}, "output_type": dict})
    (ws / "sales.csv").write_text(SALES, encoding="utf-8")
    project = core.Vantorel(workspace_path=ws, kedro_viz=False)
    project.add_input("1", "sales.csv", label="sales", header="True")
    project.add_node("2", "filter_less_than", [InputPortSpec("df", source_ref="1"), literal("column", "price"),
                                               literal("value", "10", "FLOAT")],
                     [OutputPortSpec("3", "result", "DATAFRAME", True, label="cheap")])
    project.add_node("4", "calculate_max", [InputPortSpec("df", source_ref="3"), literal("column", "price")],
                     [OutputPortSpec("5", "result", "FLOAT", True, label="most")])
    project.add_node("6", "split_test", [InputPortSpec("df", source_ref="1")],
                     [OutputPortSpec("7", "result", "DICT", True, label="parts")])
    assert project.run() == (True, "")
    names = project.list_data()
    assert names[:4] == ["sales", "cheap", "most", "parts"] and sorted(names[4:]) == ["high", "low"]
    assert project.get_dataset("cheap")["qty"].tolist() == [1, 3]
    assert project.get_dataset("most") == 8.0
    assert sorted(project.get_dataset("parts")) == ["high", "low"]
    # The names the run saved them by, as the catalog's suffixes name them.
    project._data_cache.clear()
    assert project.get_dataset("cheap#parquet")["qty"].tolist() == [1, 3]
    assert project.get_dataset("most#json") == 8.0
    # The tables' statistics under the spec's names, with their IDs.
    stats = {record["name"]: record["id"] for record in project.get_datasets_metadata()}
    assert stats == {"cheap": "3", "parts": "7"}


def test_an_output_added_after_the_catalog_was_read_is_found(ws):
    (ws / "sales.csv").write_text(SALES, encoding="utf-8")
    project = core.Vantorel(workspace_path=ws, kedro_viz=False)
    project.add_input("1", "sales.csv", label="sales", header="True")
    project._get_catalog()  # kept by add_node
    project.add_node("2", "calculate_max", [InputPortSpec("df", source_ref="1"), literal("column", "price")],
                     [OutputPortSpec("3", "result", "FLOAT", True, label="top")])
    assert project.run() == (True, "")
    assert project.get_dataset("3") == 12.0  # through the pattern of "top#json"


@pytest.fixture
def chain(ws):
    (ws / "sales.csv").write_text(SALES, encoding="utf-8")
    project = core.Vantorel(workspace_path=ws, kedro_viz=False)
    project.add_input("1", "sales.csv", label="sales", header="True")
    previous = "1"
    for i in range(30):
        node_id, port_id = str(100 + 2 * i), str(101 + 2 * i)
        project.add_node(node_id, "filter_less_than", [InputPortSpec("df", source_ref=previous),
                                                       literal("column", "price"),
                                                       literal("value", str(100 - i), "FLOAT")],
                         [OutputPortSpec(port_id, "result", "DATAFRAME", False)])
        previous = port_id
    # A leaf read by nobody and a dataset read twice.
    project.add_node("200", "calculate_max", [InputPortSpec("df", source_ref="101"), literal("column", "price")],
                     [OutputPortSpec("201", "result", "FLOAT", False)])
    return project


def test_the_runner_scans_once_and_releases_what_kedro_releases(chain, monkeypatch):
    from kedro.framework.session import KedroSession
    from kedro.framework.startup import bootstrap_project
    from kedro.io import DataCatalog
    from kedro.pipeline import Pipeline
    from kedro.runner import SequentialRunner

    scans, released = [], []
    inputs, release = Pipeline.inputs, DataCatalog.release
    monkeypatch.setattr(Pipeline, "inputs", lambda self: scans.append(1) or inputs(self))
    monkeypatch.setattr(DataCatalog, "release", lambda self, name: released.append(name) or release(self, name))

    assert chain.run() == (True, "")
    ours, our_scans = list(released), len(scans)

    scans.clear()
    released.clear()
    project = chain.workspace_path / "pipeline"
    core.Vantorel._purge_wrapper_modules()
    try:
        bootstrap_project(project)
        with KedroSession.create(project_path=project, env="local") as session:
            session.run(runner=SequentialRunner(is_async=True))
    finally:
        core.Vantorel._purge_wrapper_modules()
    # The outputs read by later nodes, once read: 29 of the chain's 30 (the
    # last is the pipeline's); never the input or the parameters.
    assert sorted(ours) == sorted(released) and len(ours) == 29
    assert len(scans) > 30 and our_scans <= 3


def test_literals_are_parameters_under_the_runs_overrides(ws):
    (ws / "sales.csv").write_text(SALES, encoding="utf-8")
    project = core.Vantorel(workspace_path=ws, kedro_viz=False)
    project.add_input("1", "sales.csv", label="sales", header="True")
    project.add_node("2", "sort_values", [InputPortSpec("df", source_ref="1"), literal("columns", '["price"]', "JSON"),
                                          literal("ascending", "false", "BOOLEAN")])
    conf, graph = ws / "pipeline" / "conf", ws / "pipeline" / "graph"
    runtime = {"sort_values_2": {"ascending": True}, "extra": 1}
    loader = ProjectConfigLoader(str(conf), env="local", runtime_params=runtime, graph_folder=str(graph))
    assert loader["parameters"] == {"sort_values_2": {"columns": ["price"], "ascending": True}, "extra": 1}
    # Without the graph folder the loader is Kedro's own.
    assert ProjectConfigLoader(str(conf), env="local")["parameters"] == {}
