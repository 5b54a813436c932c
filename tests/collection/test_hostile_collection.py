"""The collection's node functions given a usable frame and a hostile value in
each other position: they return or raise an ordinary exception, and never
change the caller's frame."""

import pandas as pd
import pandas.testing as tm
import pytest

from hostile import call_hostile, hostile_values
from vantorel.collection import chronokit, geo, nlp


def frame():
    return pd.DataFrame(
        {
            "d": pd.date_range("2024-01-01", periods=30, freq="D").astype(str),
            "v": [float(i % 7) for i in range(30)],
            "t": ["Paris; red"] * 10 + [None] * 10 + ["FRA|b"] * 10,
        }
    )


# A usable call of each function: the frame, then arguments that work.
CALLS = {
    chronokit.extract_date_part: ["d", "YEAR", None],
    chronokit.rolling_statistics: ["v", 3, "MEAN", None, None],
    chronokit.lag_lead: ["v", 1, None],
    chronokit.offset_datetime: ["d", 1, "DAYS", None],
    chronokit.forecast_time_series: ["d", "v", 2, True],
    geo.geocode_location: ["t", "unknown"],
    nlp.nlp_binarize_labels_auto: ["t", 30],
    nlp.nlp_binarize_labels_hinted: ["t", ["red"], 30],
}


@pytest.mark.parametrize(
    "function, position",
    [
        # Each call trains the forecaster's forest: seconds per position.
        pytest.param(function, position, marks=[pytest.mark.slow(7)] if function is chronokit.forecast_time_series else [])
        for function, args in CALLS.items()
        for position in range(len(args))
    ],
    ids=lambda v: v.__name__ if callable(v) else str(v),
)
def test_hostile_value_in_each_position(function, position):
    args = CALLS[function]
    df = frame()
    before = df.copy()
    function(df, *args)  # the usable call itself works
    for value in hostile_values():
        if function is chronokit.forecast_time_series and position == 2 and isinstance(value, int) and value > 50:
            continue  # a long horizon is valid, only slow
        call = list(args)
        call[position] = value
        call_hostile(function, df, *call)
    tm.assert_frame_equal(df, before)


@pytest.mark.parametrize("function", list(CALLS), ids=lambda f: f.__name__)
def test_hostile_cells(function):
    values = hostile_values()
    cells = pd.Series(list(values[:30]) + [None] * (30 - len(values[:30])), dtype=object)
    for column in ["d", "v", "t"]:
        df = frame()
        df[column] = cells.to_numpy()
        call_hostile(function, df, *CALLS[function])
