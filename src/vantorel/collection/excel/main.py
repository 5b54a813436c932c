"""Stand-in for the Excel tidy node: every sheet of a workbook as a DataFrame.

``tidy_excel_data(path_excel, file_context="")`` returns ``{sheet name: DataFrame}``
with the sheets in workbook order, read by pandas with openpyxl. ``file_context``
is accepted for the node's port and not used here.
"""

from __future__ import annotations

import pandas as pd


def tidy_excel_data(path_excel, file_context: str = "") -> dict:
    sheets = pd.read_excel(path_excel, sheet_name=None)
    return {str(name): frame for name, frame in sheets.items()}
