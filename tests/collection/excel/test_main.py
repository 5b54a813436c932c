"""The Excel tidy node: the workbook's tables, found and tidied by gridkit."""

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
