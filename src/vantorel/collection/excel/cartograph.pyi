"""Spreadsheet map: the tables found on a sheet, as the schema a language model fills."""

from typing import Any as Any, Dict as Dict, List as List, Literal as Literal, Optional as Optional, Union as Union

from pydantic import BaseModel as BaseModel, Field as Field

class BoundingBox(BaseModel):
    range: str
    start_cell: str
    end_cell: str

class TableStructure(BaseModel):
    table_id: str
    label: str
    sheet_name: str
    full_range: BoundingBox
    header_range: Optional[BoundingBox] = None
    data_range: BoundingBox
    has_headers: bool
    type: Literal["data_grid", "summary_table", "metadata_list", "transposed_table"]
    orientation: Literal["horizontal", "vertical"] = "horizontal"
    has_multi_level_headers: bool = False
    has_merged_cells: bool = False
    identity_columns: Optional[List[str]] = None
    header_complexity: Literal["simple", "multi_row", "none"] = "simple"
    pattern_type: Literal["flat_list", "cross_tab", "transposed_grid", "form"] = "flat_list"
    contextual_notes: List[str] = ...

class SpreadsheetMap(BaseModel):
    sheet_global_context: List[str] = ...
    detected_tables: List[TableStructure]
    shared_column_vocabulary: List[str] = ...

SYSTEM_PROMPT_CARTOGRAPH: str
USER_PROMPT_CARTOGRAPH: str
