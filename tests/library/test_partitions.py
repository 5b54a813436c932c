"""concat_partitions of vantorel.library: partitions in sorted key order,
loaders and ready frames alike, marked with their position, and never changed."""

import numpy as np
import pandas as pd
import pandas.testing as tm
import pytest

from vantorel import library as lib


def test_partitions_in_sorted_key_order_with_their_position():
    parts = {
        "part10": pd.DataFrame({"v": [10]}),
        "part2": pd.DataFrame({"v": [2, 22]}, index=[7, 8]),
        "part1": lambda: pd.DataFrame({"v": [1], "w": ["x"]}),
    }
    result = lib.concat_partitions(parts)
    expected = pd.DataFrame(
        {"v": [1, 10, 2, 22], "w": ["x", np.nan, np.nan, np.nan], "__partition__": [0.0, 1.0, 2.0, 2.0]}
    )
    tm.assert_frame_equal(result, expected[["v", "w", "__partition__"]])


def test_partitions_are_not_changed():
    cached = pd.DataFrame({"v": [1], "__partition__": ["old"]})
    stored = pd.DataFrame({"v": [2]})
    before = cached.copy(), stored.copy()
    calls = []

    def load():
        calls.append(1)
        return cached

    result = lib.concat_partitions({"b": stored, "a": load})
    assert calls == [1]
    assert result["__partition__"].tolist() == [0.0, 1.0]
    tm.assert_frame_equal(cached, before[0])
    tm.assert_frame_equal(stored, before[1])


def test_no_partitions():
    result = lib.concat_partitions({})
    assert result.empty and list(result.columns) == []


def test_numeric_keys_sort_by_value():
    result = lib.concat_partitions({10: pd.DataFrame({"k": [10]}), 9: pd.DataFrame({"k": [9]})})
    assert result["k"].tolist() == [9, 10]


@pytest.mark.parametrize(
    "parts, error",
    [
        ({"a": pd.DataFrame(), 1: pd.DataFrame()}, TypeError),
        ({"a": lambda: 1 / 0}, ZeroDivisionError),
        ({"a": "not a frame"}, AttributeError),
        ([1, 2], AttributeError),
    ],
)
def test_errors_reach_the_caller(parts, error):
    with pytest.raises(error):
        lib.concat_partitions(parts)
