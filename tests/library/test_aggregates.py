"""Grouped aggregates of vantorel.library (aggregate_mean, aggregate_sum,
aggregate_median, aggregate_count) compared with the pandas expressions they
stand for, with their group-column forms, suffixes and errors."""

import numpy as np
import pandas as pd
import pandas.testing as tm
import pytest

from vantorel import library as lib

STATISTICS = [(lib.aggregate_mean, "mean"), (lib.aggregate_sum, "sum"), (lib.aggregate_median, "median")]


@pytest.fixture
def df():
    return pd.DataFrame(
        {
            "region": ["north", "south", "north", None, "south", "north"],
            "price": [10.0, 20.0, 30.0, 40.0, np.nan, 50.0],
            "city": ["a", "b", "a", "c", "b", "d"],
            "qty": [1, 2, 3, 4, 5, 6],
        },
        index=[5, 4, 3, 2, 1, 0],
    )


@pytest.mark.parametrize("func, method", STATISTICS)
@pytest.mark.parametrize("groups", [["region"], "region", ["region", "city"]])
def test_grouped_statistic_matches_pandas(df, func, method, groups):
    keys = [groups] if isinstance(groups, str) else groups
    expected = getattr(df.groupby(keys), method)(numeric_only=True).reset_index()
    result = func(df, groups)
    tm.assert_frame_equal(result, expected)
    # Groups in sorted key order, the row with a missing key in none of them.
    assert result["region"].tolist() == sorted(result["region"])
    assert result.index.tolist() == list(range(len(result)))


@pytest.mark.parametrize("func, method", STATISTICS)
@pytest.mark.parametrize("groups", [None, "", []])
def test_ungrouped_statistic_is_one_row(df, func, method, groups):
    result = func(df, groups)
    expected = getattr(df, method)(numeric_only=True).to_frame().T
    tm.assert_frame_equal(result, expected)
    assert list(result.columns) == ["price", "qty"]
    assert result.index.tolist() == [0]


@pytest.mark.parametrize(
    "groups, suffix, columns",
    [
        ("region", "_avg", ["region", "price_avg", "qty_avg"]),
        (None, "_avg", ["price_avg", "qty_avg"]),
        ("region", "", ["region", "price", "qty"]),
        ("region", None, ["region", "price", "qty"]),
    ],
)
def test_suffix_goes_to_the_statistic_columns_only(df, groups, suffix, columns):
    assert list(lib.aggregate_mean(df, groups, suffix).columns) == columns


def test_suffix_on_integer_labels():
    frame = pd.DataFrame({"g": ["x", "x"], 3: [1, 2]})
    assert list(lib.aggregate_sum(frame, "g", "_s").columns) == ["g", "3_s"]


def test_text_only_frame():
    frame = pd.DataFrame({"g": ["x", "y"], "t": ["p", "q"]})
    assert list(lib.aggregate_mean(frame, "g").columns) == ["g"]
    ungrouped = lib.aggregate_sum(frame)
    assert ungrouped.shape == (1, 0)


@pytest.mark.parametrize("groups", [["region"], "region", ["region", "city"]])
def test_count_matches_pandas(df, groups):
    keys = [groups] if isinstance(groups, str) else groups
    expected = df.groupby(keys).size().reset_index(name="count")
    tm.assert_frame_equal(lib.aggregate_count(df, groups), expected)


@pytest.mark.parametrize("frame, count", [(pd.DataFrame({"a": [1, 2, 3]}), 3), (pd.DataFrame(), 0)])
@pytest.mark.parametrize("groups", [None, "", []])
def test_ungrouped_count(frame, count, groups):
    tm.assert_frame_equal(lib.aggregate_count(frame, groups), pd.DataFrame({"count": [count]}))


@pytest.mark.parametrize("func", [f for f, _ in STATISTICS] + [lib.aggregate_count])
@pytest.mark.parametrize(
    "groups, missing",
    [
        ("region,city", ["region,city"]),
        (["zz", "region", "yy"], ["zz", "yy"]),
        ([0], [0]),
    ],
)
def test_missing_group_columns(df, func, groups, missing):
    before = df.copy()
    with pytest.raises(ValueError) as info:
        func(df, groups)
    assert str(info.value) == f"Group columns {missing} not found in DataFrame."
    tm.assert_frame_equal(df, before)


def test_count_with_a_group_column_named_count_fails_in_pandas():
    frame = pd.DataFrame({"count": [1, 1]})
    with pytest.raises(ValueError, match="already exists"):
        lib.aggregate_count(frame, "count")


@pytest.mark.parametrize("func", [f for f, _ in STATISTICS] + [lib.aggregate_count])
@pytest.mark.parametrize("groups", ["region", None])
def test_results_are_frames_of_their_own(df, func, groups, assert_independent):
    assert_independent(func(df, groups), df)
