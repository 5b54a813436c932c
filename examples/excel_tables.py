"""Excel tables: find the tables of a workbook's sheets and get them back
cleaned for Parquet. Tidying through the Gemini chat model needs
GOOGLE_API_KEY; this example leaves it out.

gridkit reports its progress line by line on standard output (sys.stdout); a
host that wants a quiet run redirects it, as this example does.

    .venv/bin/python examples/excel_tables.py
    .venv/bin/python examples/excel_tables.py --verbose     also shows the progress lines
"""

import contextlib
import io
import sys
import tempfile
from pathlib import Path

import pandas as pd

from vantorel.collection.gridkit import analyze_excel_structure, tidy_excel_data

# One sheet with a title, two tables side by side and a note; one sheet with one table.
report = pd.DataFrame(
    [
        ["Quarterly report", None, None, None, None, None],
        [None, None, None, None, None, None],
        ["Region", "Q1", "Q2", None, "Product", "Units"],
        ["North", 120, 135, None, "Lamps", 40],
        ["South", 98, 110, None, "Chairs", 12],
        [None, None, None, None, None, None],
        ["Figures in kEUR", None, None, None, None, None],
    ]
)
staff = pd.DataFrame([["Name", "Team"], ["Ada", "Ops"], ["Lin", "Sales"]])

with tempfile.TemporaryDirectory() as folder:
    path = Path(folder) / "report.xlsx"
    with pd.ExcelWriter(path) as writer:
        report.to_excel(writer, sheet_name="Report 2024", header=False, index=False)
        staff.to_excel(writer, sheet_name="Staff", header=False, index=False)

    print("tables:", analyze_excel_structure(str(path)))
    sheets = pd.read_excel(path, sheet_name=None, header=None)

progress = io.StringIO()
with contextlib.redirect_stdout(progress):
    tables = tidy_excel_data(sheets, apply_tidying=False)
if "--verbose" in sys.argv:
    print(progress.getvalue(), end="")
for key, table in tables.items():
    print(f"\n{key}\n{table.to_string()}")
