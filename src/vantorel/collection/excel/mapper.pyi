"""Region mapping: the anchor, pivot and value zones of one table, as the schema a language model fills."""

from typing import Any as Any, Dict as Dict, List as List, Literal as Literal, Optional as Optional, Union as Union

from pydantic import BaseModel as BaseModel, Field as Field

class CellReference(BaseModel):
    col_idx: str
    detected_name: Optional[str] = None
    semantic_name: str
    data_type: Literal["string", "int", "float", "date", "boolean"] = "string"

class AnchorZone(BaseModel):
    columns: List[CellReference]

class PivotZone(BaseModel):
    col_range_start: str
    col_range_end: str
    target_name: str
    extracted_type: Literal["string", "int", "float", "date"] = "string"

class ValueZone(BaseModel):
    target_name: str
    data_type: Literal["int", "float", "string", "boolean"] = "float"

class FormKeyValue(BaseModel):
    key_column: str
    value_column: str
    extracted_pairs: Optional[List[Dict[str, str]]] = None

class RegionMapping(BaseModel):
    table_id: str
    pattern: Literal["flat_list", "cross_tab", "form", "transposed_grid"]
    header_row_index: Optional[int] = None
    anchors: AnchorZone
    pivot_axis: Optional[PivotZone] = None
    value_body: Optional[List[ValueZone]] = None
    form_mapping: Optional[FormKeyValue] = None
    rows_to_exclude_keywords: Optional[List[str]] = None

SYSTEM_PROMPT_MAPPER: str
USER_PROMPT_MAPPER: str
