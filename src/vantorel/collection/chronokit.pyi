"""Time-series node functions: calendar parts, moving windows, lags, date offsets
and a random-forest forecaster.

Annotations of the functions themselves are stored as texts (see each
function's ``__annotations__``); the types below are for readers and editors.
"""

from typing import Any, Optional, Union

import pandas as pd

def extract_date_part(df: pd.DataFrame | None, column: Any, part: str, output_column: Optional[str] = None) -> pd.DataFrame:
    """Adds YEAR, MONTH, DAY, DAY_OF_YEAR or WEEKDAY of a date column (the word in any case)."""

def rolling_statistics(
    df: pd.DataFrame | None,
    column: Any,
    window_size: Optional[Union[int, str, float]] = None,
    function: str = "MEAN",
    group_by: Optional[Union[str, list]] = None,
    output_column: Optional[str] = None,
) -> pd.DataFrame:
    """Adds a centred moving MEAN, STD, MIN, MAX or SUM, or the running total CUMSUM."""

def lag_lead(df: pd.DataFrame | None, column: Any, periods: Union[int, str, float] = 1, output_column: Optional[str] = None) -> pd.DataFrame:
    """Adds the column shifted by `periods` rows: a lag when positive, a lead when negative."""

def offset_datetime(
    df: pd.DataFrame | None, column: Any, offset: Union[int, str, float], unit: str, output_column: Optional[str] = None
) -> pd.DataFrame:
    """Adds the dates moved by `offset` DAYS, HOURS, MINUTES, SECONDS, WEEKS, MONTHS or YEARS."""

def forecast_time_series(
    df: pd.DataFrame | None,
    date_col: Any,
    value_col: Any,
    horizon: Union[int, str, float] = 30,
    perform_split_test: bool = False,
) -> pd.DataFrame:
    """History then forecast (columns Date, the value column, Forecast_Lower, Forecast_Upper,
    Is_Forecast), or with `perform_split_test` a backtest (Date, Actual, Predicted)."""
