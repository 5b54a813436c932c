"""Column dtype inference for DataFrames whose values arrived as text.

Annotations of the functions themselves are stored as texts (see each
function's ``__annotations__``); the types below are for readers and editors.
"""

import re as re
from typing import Any, final

import numpy as np
import pandas as pd

_MIN_VALUES: int
_SAMPLE_SIZE: int
_THRESHOLD: float
_BOOL_VALUES: set[str]
_NULL_STRINGS: frozenset[str]
_YYYYMMDD_RE: re.Pattern[str]
_DMY_RE: re.Pattern[str]
_UNIX_S_MIN: int
_UNIX_S_MAX: int
_UNIX_MS_MIN: int
_UNIX_MS_MAX: int
_DATE_TIME_NAME_RE: re.Pattern[str]

@final
class _ParserWarnings:
    def match(self, text: str, /) -> bool: ...

def infer_dtypes(df: pd.DataFrame) -> pd.DataFrame: ...
def _is_string_like(dtype: Any) -> bool: ...
def _normalize_null_strings(df: pd.DataFrame, col: str) -> None: ...
def _is_yyyymmdd_candidate(values: pd.Series) -> bool: ...
def _looks_numeric(values: pd.Series) -> bool: ...
def _detect_dayfirst(values: pd.Series) -> bool: ...
def _try_datetime(df: pd.DataFrame, col: str, sample: pd.Series) -> bool: ...
def _try_numeric(df: pd.DataFrame, col: str, sample: pd.Series) -> bool: ...
def _try_boolean(df: pd.DataFrame, col: str, non_null: pd.Series) -> bool: ...
def _try_unix_timestamp(df: pd.DataFrame, col: str) -> bool: ...
def _column_summary(values: np.ndarray, nat: bool = False) -> tuple[int, int, int] | None: ...
