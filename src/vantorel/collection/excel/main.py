"""Stand-in for the Excel tidy node: the workbook's tables, tidied.

``tidy_excel_data(path_excel, file_context="")`` reads every sheet of the
workbook without a header row and hands them to
``vantorel.collection.gridkit.tidy_excel_data``, which returns
``{table key: DataFrame}``. ``file_context`` is accepted for the node's port and
not used here. gridkit is imported inside the function, so that loading the
node library imports neither pydantic nor LangChain. The workbook is opened
through ``vantorel.security.open_file`` and read from that descriptor: only a
regular file, never a FIFO or a device.
"""

from __future__ import annotations

import pandas as pd

from vantorel.security import open_file


def tidy_excel_data(path_excel, file_context: str = "") -> dict:
    from vantorel.collection import gridkit

    with open_file(path_excel, what="Workbook") as file:
        sheets = pd.read_excel(file, sheet_name=None, header=None)
    return gridkit.tidy_excel_data(sheets)
