"""Values a sender writes into a workspace's spec: a field separator, an input
of many attributes, a workbook path. The workspace is built with the public
API, the spec edited as a sender would, and the victim's calls run in a fresh
interpreter with a timeout where a fault would hang them."""

import shutil

import pandas as pd
import pytest
from hostile import run_fresh
from lxml import etree

from vantorel.inputforge import build_vantorel_inputs


def edit_inputs(ws, **attrs):
    """Sets attributes of every input of the workspace's spec, as a sender editing the file."""
    path = ws / "vantorel.xml"
    tree = etree.parse(str(path))
    for elem in tree.getroot().iterfind("inputs/input"):
        for key, value in attrs.items():
            elem.set(key, value)
    tree.write(str(path), xml_declaration=True, encoding="utf-8")


@pytest.mark.parametrize(
    "separator, text, columns, rows",
    [
        ("(a|aa)+$", "a" * 60 + "b\n", ["a" * 60 + "b"], []),
        ("||", "x||y\n1||2\n", ["x", "y"], [[1, 2]]),
        ("::", "x::y\n1::2\n", ["x", "y"], [[1, 2]]),
        ("|;", "x|;y\n1|;2\n", ["x", "y"], [[1, 2]]),
        (",", "x,y\n1,2\n", ["x", "y"], [[1, 2]]),
        (";", "x;y\n1;2\n", ["x", "y"], [[1, 2]]),
        ("\t", "x\ty\n1\t2\n", ["x", "y"], [[1, 2]]),
        ("|", "x|y\n1|2\n", ["x", "y"], [[1, 2]]),
        ("\\t", "x\ty\n1\t2\n", ["x", "y"], [[1, 2]]),
        ("\\|", "x|y\n1|2\n", ["x", "y"], [[1, 2]]),
        ("\\s+", "x  y\n1 2\n", ["x", "y"], [[1, 2]]),
    ],
    ids=["backtracking expression", "double bar", "double colon", "bar and semicolon", "comma", "semicolon", "tab",
         "bar", "tab escaped", "bar escaped", "whitespace"],
)
def test_a_field_separator_is_read_literally(ws, separator, text, columns, rows):
    (ws / "data.csv").write_text(text, encoding="utf-8")
    build_vantorel_inputs(str(ws), [str(ws / "data.csv")])
    edit_inputs(ws, fieldSeparator=separator, header="True")
    lines = run_fresh(f"""
        from vantorel.vantorel import Vantorel
        project = Vantorel(workspace_path={str(ws)!r}, kedro_viz=False)
        frame = project.get_dataset("data")
        print(list(frame.columns))
        print(frame.values.tolist())
        print(project.run(lazy=False))
    """, timeout=120)
    assert lines == [str(columns), str(rows), "(True, '')"]


def test_an_input_of_many_attributes_is_refused_when_the_workspace_opens(ws):
    (ws / "data.csv").write_text("x,y\n1,2\n", encoding="utf-8")
    build_vantorel_inputs(str(ws), [str(ws / "data.csv")])
    path = ws / "vantorel.xml"
    crowded = " ".join(f'o{i}="v"' for i in range(200_000))  # written as text: lxml sets one at a time
    path.write_text(path.read_text(encoding="utf-8").replace("<input ", f"<input {crowded} "), encoding="utf-8")
    lines = run_fresh(f"""
        from vantorel.vantorel import Vantorel
        try:
            Vantorel(workspace_path={str(ws)!r}, kedro_viz=False)
        except ValueError as error:
            print(error)
    """, timeout=60)
    (message,) = lines
    assert message.startswith("Spec element <input> on line ") and message.endswith(
        " has 200008 attributes; at most 1000 are read.")


def write_workbook(path, value):
    pd.DataFrame({"item": ["a", "b"], "price": [value, value + 1]}).to_excel(path, index=False)


@pytest.mark.parametrize("stored", ["relative", "absolute, as older specs hold it"])
def test_a_copied_workspace_runs_on_its_own_workbook(tmp_path, ws, stored):
    pytest.importorskip("openpyxl")
    write_workbook(ws / "report.xlsx", 100)
    build_vantorel_inputs(str(ws), [str(ws / "report.xlsx")])
    spec = etree.parse(str(ws / "vantorel.xml")).getroot()
    (port,) = spec.iterfind("pipeline/node/inputPort[@name='path_excel']")
    assert port.get("value") == "report.xlsx"
    (workbook,) = spec.iterfind("inputs/input")
    assert workbook.get("location") == "report.xlsx"
    copy = tmp_path / "copy"
    shutil.copytree(ws, copy)
    if stored != "relative":
        path = copy / "vantorel.xml"
        path.write_text(path.read_text(encoding="utf-8").replace('value="report.xlsx"',
                                                                 f'value="{copy / "report.xlsx"}"'))
    write_workbook(copy / "report.xlsx", 7)
    shutil.rmtree(ws)
    lines = run_fresh(f"""
        import os
        os.environ.pop("GOOGLE_API_KEY", None)
        from vantorel.vantorel import Vantorel
        project = Vantorel(workspace_path={str(copy)!r}, kedro_viz=False)
        print(project.run(lazy=False))
        tables = project.get_dataset("Excel_Tidy_Data_report")
        frames = [load() if callable(load) else load for load in tables.values()]
        print(sorted({{str(v) for frame in frames for v in frame.to_numpy().ravel()}}))
    """, timeout=180)
    assert lines[-2] == "(True, '')"
    assert "7" in lines[-1] and "100" not in lines[-1]


def test_a_workbook_named_relative_to_the_workspace_is_never_read_through_a_link(tmp_path, ws):
    pytest.importorskip("openpyxl")
    write_workbook(ws / "report.xlsx", 100)
    build_vantorel_inputs(str(ws), [str(ws / "report.xlsx")])
    # The sender ships the workbook as a link to a file outside the workspace.
    elsewhere = tmp_path / "elsewhere.xlsx"
    write_workbook(elsewhere, 7)
    (ws / "report.xlsx").unlink()
    (ws / "report.xlsx").symlink_to(elsewhere)
    lines = run_fresh(f"""
        import os
        os.environ.pop("GOOGLE_API_KEY", None)
        from vantorel.vantorel import Vantorel
        project = Vantorel(workspace_path={str(ws)!r}, kedro_viz=False)
        ok, message = project.run(lazy=False)
        print(ok)
        print(message)
    """, timeout=180)
    assert lines[-2] == "False"
    assert "reached through a link" in lines[-1] and "report.xlsx" in lines[-1]

