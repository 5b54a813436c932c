"""Excel table detection: tables split from sheets by flood fill, their
structure proposed by a chat model, tidied and cleaned for Parquet.

Annotations of the functions themselves are stored as texts (see each
function's ``__annotations__``); the types below are for readers and editors.
"""

import os as os
import re as re
from collections import deque as deque
from typing import Any, Dict as Dict, List as List

import pandas as pd
from pydantic import BaseModel as BaseModel

from vantorel.parser import _sanitize_name as _sanitize_name

DIM_SAMPLE: tuple[int, int]
WARNING: str
ERROR: str
DEBUG: str
INFO: str

class NewTableStructure(BaseModel):
    column_name: str
    data_range: str
    transpose: bool = False

class MeltParameters(BaseModel):
    id_vars: List[str]
    value_vars: List[str]
    var_name: str
    value_name: str

class LLMTableStructure(BaseModel):
    table_structures: List[NewTableStructure]
    column_names_index: str
    melt_parameters: MeltParameters | dict = {}

# Structure query
def df_to_markdown(df: pd.DataFrame) -> str: ...
def get_table_structure(df: pd.DataFrame) -> LLMTableStructure: ...

# A1 addressing ("$" the last row, "*" the last column)
def excel_to_df_indices(excel_coord: str, df: pd.DataFrame) -> tuple[int, int]: ...
def excel_range_to_indices(range_str: str, df: pd.DataFrame) -> tuple[int, int, int, int]: ...
def df_index_to_excel_col(col_idx: int) -> str: ...
def indices_to_excel_range(start_row: int, start_col: int, end_row: int, end_col: int) -> str: ...

# Range reading and completion: row 1 is a table's header line, row 2 its first data row
def get_data_by_excel_range(df: pd.DataFrame, range_str: str) -> pd.DataFrame: ...
def expand_row_range(structure: LLMTableStructure, df: pd.DataFrame) -> LLMTableStructure: ...
def expand_column_range(structure: LLMTableStructure, df: pd.DataFrame) -> LLMTableStructure: ...
def expand_column_range_transposed(structure: LLMTableStructure, df: pd.DataFrame) -> LLMTableStructure: ...
def expand_row_range_transposed(structure: LLMTableStructure, df: pd.DataFrame) -> LLMTableStructure: ...
def complete_llm_response(structure: LLMTableStructure, df: pd.DataFrame) -> LLMTableStructure: ...

# Tidy table
def create_tidy_df(df: pd.DataFrame, structure: LLMTableStructure) -> pd.DataFrame: ...
def melt_df(df: pd.DataFrame, melt_params: MeltParameters | dict) -> pd.DataFrame: ...

# Table detection
def _find_tables_flood_fill(df: pd.DataFrame) -> List[pd.DataFrame]: ...

# Parquet clean-up and per-table tidying
def _clean_dataframe_for_parquet(df: pd.DataFrame | None) -> pd.DataFrame | None: ...
def _clean_excel_df_with_tidying(df: pd.DataFrame) -> tuple[pd.DataFrame, str]: ...

# Workbook
def analyze_excel_structure(file_path: str) -> List[str]: ...
def tidy_excel_data(data: Dict[str, pd.DataFrame] | pd.DataFrame, apply_tidying: bool = True) -> Dict[str, pd.DataFrame]: ...
