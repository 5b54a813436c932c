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
    # Cells read without a header row are objects, cleaned to text for Parquet.
    tm.assert_frame_equal(tables["Zeta_table1"], pd.DataFrame({"a": ["1", "2"]}))
    tm.assert_frame_equal(tables["Alpha_2_table1"], pd.DataFrame({"b": ["x"], "c": ["2.5"]}))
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
