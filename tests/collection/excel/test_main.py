"""The Excel tidy node: the workbook's tables, found and tidied by gridkit."""

import subprocess
import sys

import pandas as pd
import pandas.testing as tm

from vantorel.collection.excel.main import tidy_excel_data


def test_workbook_tables_by_key(tmp_path, gemini):
    path = tmp_path / "book.xlsx"
    with pd.ExcelWriter(path) as writer:
        pd.DataFrame({"a": [1, 2]}).to_excel(writer, sheet_name="Zeta", index=False)
        pd.DataFrame({"b": ["x"], "c": [2.5]}).to_excel(writer, sheet_name="Alpha 2", index=False)
    tables = tidy_excel_data(path_excel=path, file_context="monthly report")
    assert list(tables) == ["Zeta_table1", "Alpha_2_table1"]
    # Cells read without a header row are objects: numbers stay numbers, texts text.
    tm.assert_frame_equal(tables["Zeta_table1"], pd.DataFrame({"a": [1, 2]}))
    tm.assert_frame_equal(tables["Alpha_2_table1"], pd.DataFrame({"b": pd.Series(["x"], dtype=object), "c": [2.5]}))
    assert len(gemini.created) == 2


def test_library_loads_without_pydantic_or_langchain():
    code = (
        "import sys, vantorel.library\n"
        "loaded = [m for m in sys.modules if m.split('.')[0] in ('pydantic', 'langchain_core', "
        "'langchain_google_genai') or m == 'vantorel.collection.gridkit']\n"
        "print(loaded)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout
    assert out.strip() == "[]"


def test_workbook_input_run_without_a_model_key_keeps_its_types(tmp_path, monkeypatch):
    """A workbook registered as an input and run with no chat model at hand:
    its table keeps numbers, booleans and dates, so that the numeric nodes work on it."""
    from vantorel import library as lib
    from vantorel.inputforge import build_vantorel_inputs
    from vantorel.vantorel import Vantorel

    monkeypatch.delenv("GOOGLE_API_KEY", raising=False)
    ws = tmp_path / "ws"
    ws.mkdir()
    sales = pd.DataFrame({
        "region": pd.Series(["north", "south", "north"], dtype=object),
        "amount": [10, 25, 40],
        "price": [1.5, 2.0, 3.25],
        "paid": [True, False, True],
        "day": pd.to_datetime(["2024-01-02", "2024-01-03", "2024-01-04"]),
        "note": pd.Series(["a", 7, "c"], dtype=object),
    })
    sales.to_excel(ws / "sales.xlsx", index=False)
    build_vantorel_inputs(str(ws), [str(ws / "sales.xlsx")])
    project = Vantorel(workspace_path=ws)
    assert project.run() == (True, "")

    table = project.get_dataset("Excel_Tidy_Data_sales")["Sheet1_table1"]()
    tm.assert_frame_equal(table, sales.assign(note=["a", "7", "c"]))  # a mixed column becomes text
    tm.assert_frame_equal(lib.filter_greater_than(table, "amount", 15), table.iloc[1:])
    means = lib.aggregate_mean(table, "region")
    assert means["region"].tolist() == ["north", "south"]
    assert means["amount"].tolist() == [25.0, 25.0] and means["price"].tolist() == [2.375, 2.0]
