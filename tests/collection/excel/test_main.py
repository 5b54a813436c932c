"""The Excel tidy node: every sheet of a workbook as a DataFrame."""

import pandas as pd

from vantorel.collection.excel.main import tidy_excel_data


def test_sheets_in_workbook_order(tmp_path):
    path = tmp_path / "book.xlsx"
    with pd.ExcelWriter(path) as writer:
        pd.DataFrame({"a": [1, 2]}).to_excel(writer, sheet_name="Zeta", index=False)
        pd.DataFrame({"b": ["x"]}).to_excel(writer, sheet_name="Alpha", index=False)
    sheets = tidy_excel_data(path_excel=path, file_context="monthly report")
    assert list(sheets) == ["Zeta", "Alpha"]
    pd.testing.assert_frame_equal(sheets["Zeta"], pd.DataFrame({"a": [1, 2]}))
