"""Output lookup, leaf promotion and the clean-up of inputs after it, on real
files of a workspace."""

import logging

import pandas as pd
import pytest

from vantorel import vantorel as core
from vantorel.parser import InputPortSpec, OutputPortSpec


def out(id, label=None, type="DATAFRAME", visibility=True):
    return OutputPortSpec(id=id, name="result", type=type, visibility=visibility, label=label)


def src(ref, name="df"):
    return InputPortSpec(name=name, source_ref=ref)


def write(path, rows=1):
    path.parent.mkdir(parents=True, exist_ok=True)
    pd.DataFrame({"x": list(range(rows))}).to_parquet(path)
    return path


@pytest.fixture
def project(ws):
    # sales (visible) and lookup (hidden) feed node 3 with the leaf "cheap" (4);
    # node 5 reads sales too and has the leaf "top" (6).
    project = core.Vantorel(workspace_path=ws, kedro_viz=False)
    project.add_input("1", "sales.csv", label="sales", visibility=True)
    project.add_input("2", "lookup.csv", label="lookup")
    project.add_node("3", "join", [src("1", "dfs"), src("2", "dfs")], [out("4", "cheap")])
    project.add_node("5", "filter_equal", [src("1")], [out("6", "top")])
    return project


def data(ws):
    return ws / "pipeline" / "data"


class TestFindOutputFile:
    def test_search_order(self, project, ws):
        assert project._find_output_file("cheap", "parquet") is None
        (data(ws) / "plain_partitioned").write_text("a file, not a folder")
        in_part = write(data(ws) / "x_partitioned" / "cheap.parquet")
        assert project._find_output_file("cheap", "parquet") == in_part
        in_data = write(data(ws) / "cheap.parquet")
        assert project._find_output_file("cheap", "parquet") == in_data
        in_inputs = write(data(ws) / "inputs" / "cheap.parquet")
        assert project._find_output_file("cheap", "parquet") == in_inputs

    def test_without_workspace(self):
        assert core.Vantorel()._find_output_file("cheap", "parquet") is None


class TestPromoteOutput:
    @pytest.mark.parametrize("by", [{"output_port_id": "4"}, {"output_port_id": 4, "dataset_name": "top"},
                                    {"dataset_name": "cheap"}])
    def test_moves_the_file_and_adds_an_input(self, project, ws, by, caplog):
        source = write(data(ws) / "cheap.parquet")
        with caplog.at_level(logging.INFO, logger="vantorel.vantorel"):
            new_id = project._promote_output(**by, note="kept")
        target = data(ws) / "inputs" / "cheap.parquet"
        assert new_id == "7" and target.exists() and not source.exists()
        assert caplog.messages == ["Moved cheap.parquet to inputs folder"]
        record = project.spec.inputs[-1]
        assert (record.id, record.label, record.location, record.format, record.visibility) == (
            "7", "cheap", str(target), "PARQUET", True)
        assert record.options == {"note": "kept"}

    def test_file_already_in_inputs_is_not_moved(self, project, ws, caplog):
        target = write(data(ws) / "inputs" / "cheap.parquet")
        with caplog.at_level(logging.INFO, logger="vantorel.vantorel"):
            project.convert_dataset_into_input(dataset_name="cheap")
        assert caplog.messages == [] and project.spec.inputs[-1].location == str(target)

    def test_csv_format(self, project, ws):
        (data(ws) / "top.csv").write_text("x\n1\n")
        project._promote_output("6", format="CSV")
        assert project.spec.inputs[-1].format == "CSV"
        assert project.spec.inputs[-1].location.endswith("inputs/top.csv")

    def test_a_same_named_input_file_is_never_replaced(self, project, ws):
        existing = write(data(ws) / "inputs" / "cheap.parquet", rows=5)
        project.add_input("9", str(existing), format="PARQUET", label="earlier")
        write(data(ws) / "cheap.parquet", rows=2)
        project._promote_output(location=str(data(ws) / "cheap.parquet"), dataset_name="cheap")
        assert len(pd.read_parquet(existing)) == 5
        moved = project.spec.inputs[-1].location
        assert moved.endswith("inputs/cheap_1.parquet") and len(pd.read_parquet(moved)) == 2

    @pytest.mark.parametrize("kwargs, message", [
        ({"output_port_id": "99"}, "Output port ID '99' not found in spec nodes."),
        ({"dataset_name": "nothing"}, "Dataset 'nothing' not found in spec outputs."),
        ({}, "Either output_port_id or dataset_name must be provided."),
        ({"output_port_id": "4"}, "Could not auto-detect location for dataset 'cheap'."),
    ])
    def test_errors_change_nothing(self, project, ws, kwargs, message):
        before = list(project.spec.inputs)
        with pytest.raises(ValueError) as raised:
            project._promote_output(**kwargs)
        assert str(raised.value) == message
        assert project.spec.inputs == before

    def test_caller_location_outside_the_workspace_is_refused(self, project, tmp_path):
        outside = write(tmp_path / "elsewhere" / "cheap.parquet")
        with pytest.raises(ValueError, match="outside the workspace"):
            project._promote_output("4", location=str(outside))
        assert outside.exists() and len(project.spec.inputs) == 2

    @pytest.mark.parametrize("own", ["vantorel.xml", "specifications.xml", "pipeline/conf/base/catalog.yml",
                                     ".vantorel/metadata.json", "pipeline/data", "pipeline/data/inputs",
                                     "spec_link.parquet"])
    def test_the_workspaces_own_files_are_never_moved(self, project, ws, own):
        for name in ("vantorel.xml", "specifications.xml", ".vantorel/metadata.json"):
            (ws / name).parent.mkdir(parents=True, exist_ok=True)
            (ws / name).write_text("<own/>")
        (ws / "spec_link.parquet").symlink_to(ws / "vantorel.xml")
        before = {p: p.read_bytes() for p in ws.rglob("*") if p.is_file()}
        with pytest.raises(ValueError, match="is one of the workspace's own files"):
            project._promote_output(dataset_name="cheap", location=ws / own)
        assert {p: p.read_bytes() for p in ws.rglob("*") if p.is_file()} == before
        assert len(project.spec.inputs) == 2

    def test_an_inputs_folder_that_is_a_link_is_refused(self, project, ws, tmp_path):
        outside = tmp_path / "outside"
        outside.mkdir()
        source = write(data(ws) / "cheap.parquet")
        (data(ws) / "inputs").rmdir()
        (data(ws) / "inputs").symlink_to(outside, target_is_directory=True)
        with pytest.raises(ValueError, match="Refused to follow the link .*inputs"):
            project._promote_output("4")
        assert source.exists() and not list(outside.iterdir()) and len(project.spec.inputs) == 2

    def test_keyword_given_twice_fails_before_the_move(self, project, ws):
        source = write(data(ws) / "cheap.parquet")
        with pytest.raises(TypeError, match="multiple values for keyword argument 'label'"):
            project._promote_output("4", **{"label": "x"})
        assert source.exists()

    def test_without_workspace_only_registers(self):
        project = core.Vantorel()
        project.add_node("3", "t", [], [out("4", "cheap")])
        assert project._promote_output("4", location="some/where.parquet") == "5"
        assert project.spec.inputs[-1].location == "some/where.parquet"


class TestPromotePartitioned:
    def test_parts_become_inputs_and_the_folder_goes(self, project, ws):
        folder = data(ws) / "cheap_partitioned"
        for part in ("p0", "p1"):
            write(folder / f"{part}.parquet")
        promoted = project._promote_partitioned("4", "cheap")
        assert sorted(label for _, label in promoted) == ["p0", "p1"]
        assert sorted(new_id for new_id, _ in promoted) == ["7", "8"]
        assert not folder.exists()
        assert (data(ws) / "inputs" / "p0.parquet").exists()
        # lookup (hidden, read only by node 3) went; sales (visible) stays.
        assert [i.label for i in project.spec.inputs] == ["sales"] + sorted(label for _, label in promoted)

    def test_part_that_is_an_input_already_stays(self, project, ws):
        folder = data(ws) / "cheap_partitioned"
        kept = write(folder / "p0.parquet")
        project.add_input("9", str(kept), format="PARQUET", label="p0_input")
        assert project._promote_partitioned("4", "cheap") == []
        assert kept.exists() and folder.exists()

    def test_same_part_name_from_another_output_is_promoted_under_a_new_name(self, project, ws):
        write(data(ws) / "top_partitioned" / "p0.parquet", rows=3)
        write(data(ws) / "cheap_partitioned" / "p0.parquet", rows=1)
        [(_, first)] = project._promote_partitioned("6", "top")
        [(_, second)] = project._promote_partitioned("4", "cheap")
        assert (first, second) == ("p0", "p0_1")
        assert len(pd.read_parquet(data(ws) / "inputs" / "p0.parquet")) == 3
        assert len(pd.read_parquet(data(ws) / "inputs" / "p0_1.parquet")) == 1

    def test_folder_with_other_files_remains(self, project, ws):
        folder = data(ws) / "cheap_partitioned"
        write(folder / "p0.parquet")
        (folder / "notes.txt").write_text("kept")
        assert len(project._promote_partitioned("4", "cheap")) == 1
        assert folder.exists()

    @pytest.mark.parametrize("name", ["../../escape", "a/b"])
    def test_names_stay_in_the_data_folder(self, project, name):
        with pytest.raises(ValueError, match="does not name a folder"):
            project._promote_partitioned("4", name)

    def test_nothing_to_promote(self, project):
        assert project._promote_partitioned("4", "cheap") == []
        assert core.Vantorel()._promote_partitioned("4", "cheap") == []


class TestPromoteLeaves:
    def test_all_leaves_promoted_and_nodes_removed(self, project, ws):
        project.add_input("8", "book.xlsx", format="xlsx", label="book")
        write(data(ws) / "cheap.parquet")
        write(data(ws) / "top_partitioned" / "part_a.parquet")
        promoted = project.promote_leaves_as_inputs()
        assert promoted[0] == ("4", "cheap") and [label for _, label in promoted[1:]] == ["part_a"]
        assert project.spec.nodes == []
        # The spreadsheet goes; hidden inputs go only with a partitioned output's node.
        assert [i.label for i in project.spec.inputs] == ["sales", "lookup", "cheap", "part_a"]

    def test_node_with_a_failed_leaf_stays(self, project, ws, caplog):
        project.add_node("5", "split", [src("1")], [out("6", "top"), out("10", "rest")])
        write(data(ws) / "top.parquet")
        with caplog.at_level(logging.WARNING, logger="vantorel.vantorel"):
            promoted = project.promote_leaves()
        assert promoted == [("6", "top")]
        assert "Could not promote leaf 'rest' (ID: 10): no files found" in caplog.messages
        assert "Could not promote leaf 'cheap' (ID: 4): no files found" in caplog.messages
        assert sorted(n.id for n in project.spec.nodes) == ["3", "5"]

    def test_keep_source_nodes(self, project, ws):
        project.add_input("8", "book.xls", format="XLS", label="book")
        write(data(ws) / "top.parquet")
        project.promote_leaves(remove_source_nodes=False)
        assert sorted(n.id for n in project.spec.nodes) == ["3", "5"]
        assert "book" not in [i.label for i in project.spec.inputs]

    def test_no_leaves(self, ws):
        project = core.Vantorel(workspace_path=ws, kedro_viz=False)
        project.add_input("1", "a.xlsx", format="XLSX")
        assert project.promote_leaves() == []
        assert len(project.spec.inputs) == 1

    def test_after_a_real_run(self, ws):
        pd.DataFrame({"price": [5.0, 12.0]}).to_csv(ws / "sales.csv", index=False)
        project = core.Vantorel(workspace_path=ws, kedro_viz=False)
        project.add_input("1", str(ws / "sales.csv"), label="sales", header="True")
        project.add_node("2", "filter_less_than", [src("1"), InputPortSpec("column", value="price"),
                                                   InputPortSpec("value", value="10", type="FLOAT")],
                         [out("3", "cheap")])
        assert project.run() == (True, "")
        assert project.promote_leaves() == [("3", "cheap")]
        assert project.spec.nodes == []
        assert project.get_dataset(project.get_id_for_name("cheap"))["price"].tolist() == [5.0]


class TestCleanup:
    def test_orphaned_sources(self, project):
        node = project.spec.nodes[0]
        project.add_input("11", "x.csv", label="shared")
        project.add_node("12", "t", [src("11")], [out("13", "z")])
        node.input_ports.append(src("11"))
        node.input_ports.append(src("6"))  # another node's output port
        node.input_ports.append(InputPortSpec(name="v", value="3"))
        project._remove_orphaned_sources(node)
        # lookup: hidden, only this node -> removed; sales: visible; shared: read by node 12.
        assert [i.id for i in project.spec.inputs] == ["1", "11"]

    @pytest.mark.parametrize("fmt, removed", [("xlsx", True), ("XLS", True), ("Ods", True), ("xlsm", True),
                                              ("CSV", False), ("PARQUET", False)])
    def test_non_processable_formats(self, project, fmt, removed, caplog):
        project.add_input("20", "f", format=fmt, label="f", visibility=True)
        with caplog.at_level(logging.INFO, logger="vantorel.vantorel"):
            project._remove_non_processable_inputs()
        assert ("20" not in [i.id for i in project.spec.inputs]) == removed
        assert caplog.messages == ([f"Removed non-processable input 'f' (format={fmt}, ID: 20)"] if removed else [])
