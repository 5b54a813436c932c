"""Excel ETL: compile a region mapping into tidy steps and run them on a sheet.

The two model answers (a table's structure and its region mapping) are written
out here as they would come back validated; the workbook is made on the fly.

    python examples/excel_etl.py
"""

import tempfile
from pathlib import Path

import openpyxl
import pandas as pd
from openpyxl.utils import get_column_letter, range_boundaries

from vantorel.collection.excel.cartograph import TableStructure
from vantorel.collection.excel.mapper import RegionMapping
from vantorel.collection.excel.sheetflow import compile_region_mapping_to_pipeline, execute_pipeline

# A sheet with a title, a crosstab of sales by year and a total row.
rows = [
    ["Sales by product (k€)"],
    [],
    ["Product", 2021, 2022, 2023],
    ["Apples", 120, 135, 150],
    ["Pears", 80, 95, 90],
    ["Plums", 40, None, 55],
    ["Total", 240, 230, 295],
]
path = Path(tempfile.mkdtemp()) / "sales.xlsx"
wb = openpyxl.Workbook()
for row in rows:
    wb.active.append(row)
wb.active.title = "Sales"
wb.save(path)

structure = TableStructure.model_validate({
    "table_id": "table_0", "label": "Sales by product", "sheet_name": "Sales", "type": "data_grid",
    "has_headers": True, "pattern_type": "cross_tab",
    "full_range": {"range": "A3:D7", "start_cell": "A3", "end_cell": "D7"},
    "header_range": {"range": "A3:D3", "start_cell": "A3", "end_cell": "D3"},
    "data_range": {"range": "A4:D6", "start_cell": "A4", "end_cell": "D6"},
    "contextual_notes": ["Sales by product (k€)"],
})
mapping = RegionMapping.model_validate({
    "table_id": "table_0", "pattern": "cross_tab", "header_row_index": 0,
    "anchors": {"columns": [{"col_idx": "A", "detected_name": "Product", "semantic_name": "product"}]},
    "pivot_axis": {"col_range_start": "B", "col_range_end": "D", "target_name": "year", "extracted_type": "int"},
    "value_body": [{"target_name": "sales_keur", "data_type": "float"}],
    "rows_to_exclude_keywords": ["Total"],
})

# The raw frame of the table: its full range, labelled with the sheet's letters.
ws = openpyxl.load_workbook(path)["Sales"]
min_col, min_row, max_col, max_row = range_boundaries(structure.full_range.range)
raw = pd.DataFrame(
    [[ws.cell(r, c).value for c in range(min_col, max_col + 1)] for r in range(min_row, max_row + 1)],
    columns=[get_column_letter(c) for c in range(min_col, max_col + 1)],
    dtype=object,  # cells as openpyxl read them: a gap must not turn 2022 into 2022.0
)

pipeline = compile_region_mapping_to_pipeline(mapping, structure, raw)
for step in pipeline.steps:
    print(f"{step.function_name:<18} {step.arguments}")

result = execute_pipeline(pipeline, raw)
if result["status"] == "success":
    print("\n" + result["final_df"].to_string())
else:
    print(result["errors"][0])  # the report to hand back to the model
