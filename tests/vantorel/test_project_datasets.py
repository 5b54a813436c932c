"""The datasets a real workspace hands out: exactly those of the project as it is
now. Outputs of removed nodes, files left under the data folder and names the
catalog's patterns would make up are refused; every part of a partitioned
output is read by the name list_data gives it; a partitioned output holds the
parts of its last run only, also under `kedro run` in the project folder."""

import logging
import os
import subprocess
import sys

import openpyxl
import pandas as pd
import pytest
from kedro.io.core import DatasetError, DatasetNotFoundError

from vantorel import vantorel as core
from vantorel.inputforge import build_vantorel_inputs
from vantorel.parser import InputPortSpec, OutputPortSpec

SALES = pd.DataFrame({"price": [5.0, 12.0, 8.0, 1.0], "item": ["a", "b", "c", "d"]})


def kedro_run(ws):
    """``kedro run`` in the project folder, as a user types it."""
    return subprocess.run([sys.executable, "-m", "kedro", "run"], cwd=ws / "pipeline", capture_output=True,
                          text=True, timeout=300, env=dict(os.environ, DO_NOT_TRACK="1"))


def refused(project, name):
    with pytest.raises(DatasetNotFoundError, match=f"The project has no dataset named '{name}'"):
        project.get_dataset(name)


def literal(name, value, type=None):
    return InputPortSpec(name, value=value, type=type)


# --- removed outputs ---------------------------------------------------------------


def spec_xml(ws, with_top):
    top = ('<node id="2" label="top" type="get_top_n"><inputPort name="df" sourceRef="1"/>'
           '<inputPort name="column" value="price"/><inputPort name="n" value="3" type="INTEGER"/>'
           '<outputPort id="3" name="result" visibility="true" type="DATAFRAME" label="top3"/></node>')
    most = ('<node id="4" label="most" type="calculate_max"><inputPort name="df" sourceRef="1"/>'
            '<inputPort name="column" value="price"/>'
            '<outputPort id="5" name="result" visibility="true" type="FLOAT" label="most"/></node>')
    return ('<vantorel schemaVersion="1.0"><inputs><input id="1" label="sales" location="'
            f'{ws / "sales.csv"}" format="CSV" visibility="true" header="True"/></inputs>'
            f'<pipeline>{top if with_top else ""}{most}</pipeline></vantorel>')


@pytest.fixture
def ran(ws):
    """A workspace whose saved spec has a top-3 table and a maximum, run once,
    with the table read (and cached) by the project that ran it."""
    SALES.to_csv(ws / "sales.csv", index=False)
    (ws / "vantorel.xml").write_text(spec_xml(ws, with_top=True), encoding="utf-8")
    project = core.Vantorel(workspace_path=ws, kedro_viz=False)
    assert project.run() == (True, "")
    assert project.get_dataset("top3")["price"].tolist() == [12.0, 8.0, 5.0]
    assert project.get_dataset("3") is project.get_dataset("top3")
    assert project.list_data() == ["sales", "top3", "most"]
    return project


def remove_node(project, ws):
    project.remove_node("2")
    project.export_to_xml(ws / "vantorel.xml")


def update_from_spec(project, ws):
    project.update_from_spec(spec_xml(ws, with_top=False))
    project.export_to_xml(ws / "vantorel.xml")


@pytest.mark.parametrize("remove", [remove_node, update_from_spec])
@pytest.mark.parametrize("run_after", [False, True], ids=["before a run", "after a run"])
def test_a_removed_node_s_output_is_refused(ran, ws, remove, run_after):
    remove(ran, ws)
    if run_after:
        assert ran.run(lazy=False) == (True, "")
    # Its file stays where the run wrote it, out of reach.
    assert (ws / "pipeline" / "data" / "top3.parquet").is_file()
    for project in (ran, core.Vantorel(workspace_path=ws, kedro_viz=False)):
        assert project.list_data() == ["sales", "most"]
        for name in ("top3", "3", "top3#parquet"):
            refused(project, name)
        assert project.list_data() == ["sales", "most"]
        assert project.get_dataset("most") == 12.0 and project.get_dataset("most#json") == 12.0


def test_kedro_run_agrees_after_a_removal(ran, ws):
    remove_node(ran, ws)
    stale = ws / "pipeline" / "data" / "top3.parquet"
    written = stale.stat().st_mtime_ns
    (ws / "pipeline" / "data" / "most.json").unlink()
    result = kedro_run(ws)
    assert result.returncode == 0, result.stderr[-3000:]
    assert stale.stat().st_mtime_ns == written  # the removed node does not run
    project = core.Vantorel(workspace_path=ws, kedro_viz=False)
    assert project.list_data() == ["sales", "most"] and project.get_dataset("most") == 12.0
    refused(project, "top3")


def test_promoted_leaves_leave_no_output_behind(ws, monkeypatch):
    from vantorel.library import TRANSFORM_REGISTRY

    monkeypatch.setitem(TRANSFORM_REGISTRY, "split_test", {
        "func": lambda df: {"low": df[df.price < 8], "high": df[df.price >= 8]}, "output_type": dict})
    SALES.to_csv(ws / "sales.csv", index=False)
    project = core.Vantorel(workspace_path=ws, kedro_viz=False)
    project.add_input("1", str(ws / "sales.csv"), label="sales", visibility=True, header="True")
    project.add_node("2", "get_top_n", [InputPortSpec("df", source_ref="1"), literal("column", "price"),
                                        literal("n", "3", "INTEGER")],
                     [OutputPortSpec("3", "result", "DATAFRAME", True, label="top3")])
    project.add_node("4", "split_test", [InputPortSpec("df", source_ref="1")],
                     [OutputPortSpec("5", "result", "DICT", True, label="parts")])
    assert project.run() == (True, "")
    assert project.list_data() == ["sales", "top3", "parts", "high", "low"]
    assert project.get_dataset("low")["price"].tolist() == [5.0, 1.0]
    project.promote_leaves()
    assert project.spec.nodes == []
    project.export_to_xml(ws / "vantorel.xml")
    for opened in (project, core.Vantorel(workspace_path=ws, kedro_viz=False)):
        # The table and the parts are inputs now; the outputs and their IDs are gone.
        assert sorted(opened.list_data()) == ["high", "low", "sales", "top3"]
        assert opened.get_dataset("top3")["price"].tolist() == [12.0, 8.0, 5.0]
        assert opened.get_dataset("low")["price"].tolist() == [5.0, 1.0]
        for name in ("parts", "3", "5", "parts#partitioned"):
            refused(opened, name)


def test_a_typo_changes_nothing(ran, ws):
    names = ran.list_data()
    catalog = sorted(ran._get_catalog().keys())
    for name in ("top", "nosuch", "nosuch#parquet", "nosuch#json", "params:top3", "top3#json", "most#parquet"):
        refused(ran, name)
    assert ran.list_data() == names
    # The catalog made no dataset up from its patterns for those names.
    assert sorted(ran._get_catalog().keys()) == catalog
    assert not [key for key in ran._data_cache if key not in ("top3", "sales")]


def test_a_file_left_under_the_data_folder_is_not_the_project_s(ran, ws):
    data = ws / "pipeline" / "data"
    SALES.to_parquet(data / "planted.parquet")
    SALES.to_parquet(data / "inputs" / "planted_input.parquet")
    (data / "old_partitioned").mkdir()
    SALES.to_parquet(data / "old_partitioned" / "old_part.parquet")
    (data / "most.parquet").write_bytes(b"not the maximum")  # the pattern of another form
    project = core.Vantorel(workspace_path=ws, kedro_viz=False)
    assert project.list_data() == ["sales", "top3", "most"]
    for name in ("planted", "planted_input", "old", "old_part", "old#partitioned", "most#parquet"):
        refused(project, name)


# --- workbooks: a partitioned output and its parts ---------------------------------


def write_workbook(path, sheets):
    """A workbook whose sheets each hold two tables side by side, apart by an
    empty column: x, y and p, q, with `rows` rows each."""
    book = openpyxl.Workbook()
    book.remove(book.active)
    for name, rows in sheets.items():
        sheet = book.create_sheet(name)
        sheet.append(["x", "y", None, "p", "q"])
        for i in range(rows):
            sheet.append([i, 10 * i, None, f"{name}{i}", i + 0.5])
    book.save(path)


@pytest.fixture
def workbook_project(ws, monkeypatch):
    # No chat model at hand: the tables are found and kept as they are.
    monkeypatch.delenv("GOOGLE_API_KEY", raising=False)
    write_workbook(ws / "book.xlsx", {"Alpha": 2, "Beta": 3})
    build_vantorel_inputs(str(ws), [str(ws / "book.xlsx")])
    project = core.Vantorel(workspace_path=ws, kedro_viz=False)
    assert project.run() == (True, "")
    return project


TABLES = ["Alpha_table1", "Alpha_table2", "Beta_table1", "Beta_table2"]


def test_every_listed_name_of_a_workbook_is_read(workbook_project, ws):
    for project in (workbook_project, core.Vantorel(workspace_path=ws, kedro_viz=False)):
        names = project.list_data()
        assert names == ["Excel_Tidy_Data_book", *TABLES]
        tables = project.get_dataset("Excel_Tidy_Data_book")
        assert sorted(tables) == TABLES  # the partitioned output: its parts' loaders
        for name in TABLES:
            part = project.get_dataset(name)
            pd.testing.assert_frame_equal(part, tables[name]())
            rows = 2 if name.startswith("Alpha") else 3
            columns = ["x", "y"] if name.endswith("1") else ["p", "q"]
            assert list(part.columns) == columns and len(part) == rows
        assert project.get_dataset("Beta_table1")["y"].tolist() == [0, 10, 20]
        assert project.get_dataset("Alpha_table2")["p"].tolist() == ["Alpha0", "Alpha1"]
        # A time picks a part of the output in name order.
        pd.testing.assert_frame_equal(project.get_dataset("Excel_Tidy_Data_book", time=2),
                                      project.get_dataset("Beta_table1"))
        refused(project, "Alpha_table3")
        refused(project, "Excel_Tidy_Data_book#parquet")
        assert project.list_data() == names


def parts_on_disk(ws):
    folder = ws / "pipeline" / "data" / "Excel_Tidy_Data_book_partitioned"
    return sorted(path.name for path in folder.iterdir())


def test_a_replaced_workbook_keeps_only_its_new_tables(workbook_project, ws):
    write_workbook(ws / "book.xlsx", {"Gamma": 1})
    assert workbook_project.run() == (True, "")
    new = ["Gamma_table1", "Gamma_table2"]
    assert parts_on_disk(ws) == [f"{name}.parquet" for name in new]
    for project in (workbook_project, core.Vantorel(workspace_path=ws, kedro_viz=False)):
        assert project.list_data() == ["Excel_Tidy_Data_book", *new]
        assert sorted(project.get_dataset("Excel_Tidy_Data_book")) == new
        assert project.get_dataset("Gamma_table2")["p"].tolist() == ["Gamma0"]
        refused(project, "Alpha_table1")

    # kedro run in the project folder replaces the parts the same way.
    write_workbook(ws / "book.xlsx", {"Delta": 2, "Epsilon": 1})
    result = kedro_run(ws)
    assert result.returncode == 0, result.stderr[-3000:]
    newer = ["Delta_table1", "Delta_table2", "Epsilon_table1", "Epsilon_table2"]
    assert parts_on_disk(ws) == [f"{name}.parquet" for name in newer]
    project = core.Vantorel(workspace_path=ws, kedro_viz=False)
    assert project.list_data() == ["Excel_Tidy_Data_book", *newer]
    assert project.get_dataset("Epsilon_table1")["x"].tolist() == [0]


@pytest.mark.parametrize("plant", ["folder", "part"])
def test_replacing_the_parts_never_follows_a_link(workbook_project, ws, tmp_path, plant):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "Alpha_table1.parquet").write_bytes(b"precious")
    folder = ws / "pipeline" / "data" / "Excel_Tidy_Data_book_partitioned"
    if plant == "folder":
        for path in folder.iterdir():
            path.unlink()
        folder.rmdir()
        folder.symlink_to(outside, target_is_directory=True)
    else:
        (folder / "Alpha_table1.parquet").unlink()
        (folder / "Alpha_table1.parquet").symlink_to(outside / "Alpha_table1.parquet")
    write_workbook(ws / "book.xlsx", {"Gamma": 1})
    assert workbook_project.run() == (True, "")
    assert sorted(path.name for path in outside.iterdir()) == ["Alpha_table1.parquet"]
    assert (outside / "Alpha_table1.parquet").read_bytes() == b"precious"
    assert not folder.is_symlink()
    assert parts_on_disk(ws) == ["Gamma_table1.parquet", "Gamma_table2.parquet"]


def test_a_part_that_cannot_be_read_says_why(workbook_project, ws, caplog):
    folder = ws / "pipeline" / "data" / "Excel_Tidy_Data_book_partitioned"
    (folder / "Beta_table2.parquet").write_bytes(b"not parquet")
    project = core.Vantorel(workspace_path=ws, kedro_viz=False)
    with caplog.at_level(logging.ERROR, logger="vantorel.vantorel"), pytest.raises(Exception) as raised:
        project.get_dataset("Beta_table2")
    assert not isinstance(raised.value, DatasetNotFoundError)
    assert isinstance(raised.value, (DatasetError, OSError, ValueError))
    assert caplog.messages == [f"Failed to load dataset Beta_table2: {raised.value}"]
    assert project.get_dataset("Beta_table1")["x"].tolist() == [0, 1, 2]



def test_a_node_replaced_under_its_id_leaves_its_old_output_behind(ran, ws):
    ran.add_node("2", "get_top_n", [InputPortSpec("df", source_ref="1"), literal("column", "price"),
                                    literal("n", "2", "INTEGER")],
                 [OutputPortSpec("6", "result", "DATAFRAME", True, label="top2")])
    refused(ran, "top3")  # read and cached before the edit
    assert ran.run() == (True, "")
    assert ran.list_data() == ["sales", "most", "top2"]
    assert ran.get_dataset("top2")["price"].tolist() == [12.0, 8.0]
    refused(ran, "top3")
