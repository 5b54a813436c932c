"""Column and row operations of vantorel.library: add_label, select_columns,
drop_columns, rename_column, count_rows, slice_rows, sort_values, sample_rows,
calc_distance and calc_ratio, compared with plain pandas, with their error
texts and the promise that the input frame stays as it was."""

import numpy as np
import pandas as pd
import pandas.testing as tm
import pytest

from vantorel import library as lib


@pytest.fixture
def df():
    return pd.DataFrame(
        {"a": [3, 1, 2, 5], "b": [0.5, np.nan, 2.0, 4.0], "c": ["x", "y", "x", "z"]},
        index=[10, 20, 30, 40],
    )


# --- add_label ---------------------------------------------------------------------


def test_add_label_fills_every_row_of_a_copy(df, assert_independent):
    result = lib.add_label(df, "source", "north")
    tm.assert_frame_equal(result, df.assign(source="north"))
    assert_independent(result, df)


def test_add_label_refuses_an_existing_column(df):
    with pytest.raises(ValueError) as info:
        lib.add_label(df, "b", 1)
    assert str(info.value) == "Column 'b' already exists in DataFrame."


# --- select_columns / drop_columns -------------------------------------------------


@pytest.mark.parametrize(
    "columns, expected",
    [
        ("b", ["b"]),
        (["b"], ["b"]),
        (["c", "a"], ["c", "a"]),
        (["a", "a"], ["a", "a"]),
        ([], []),
    ],
)
def test_select_columns(df, columns, expected, assert_independent):
    result = lib.select_columns(df, columns)
    tm.assert_frame_equal(result, df[expected])
    assert_independent(result, df)


def test_select_columns_by_a_tuple_is_one_label_as_in_pandas(df):
    with pytest.raises(KeyError):
        lib.select_columns(df, ("b", "c"))


def test_select_columns_with_repeated_labels_in_the_frame(assert_independent):
    frame = pd.DataFrame([[1, 2, 3]], columns=["a", "a", "b"])
    result = lib.select_columns(frame, ["a"])
    tm.assert_frame_equal(result, frame[["a"]])
    assert_independent(result, frame)


def test_select_columns_of_multiindex_columns():
    frame = pd.DataFrame([[1, 2, 3]], columns=pd.MultiIndex.from_tuples([("a", "x"), ("a", "y"), ("b", "x")]))
    tm.assert_frame_equal(lib.select_columns(frame, "a"), frame[["a"]])


@pytest.mark.parametrize("columns, expected", [("b", ["a", "c"]), (["a", "c"], ["b"]), ([], ["a", "b", "c"])])
def test_drop_columns(df, columns, expected, assert_independent):
    result = lib.drop_columns(df, columns)
    tm.assert_frame_equal(result, df[expected])
    assert_independent(result, df)


@pytest.mark.parametrize("func", [lib.select_columns, lib.drop_columns])
@pytest.mark.parametrize("columns, missing", [("a,b", ["a,b"]), (["zz", "a", "yy"], ["zz", "yy"])])
def test_missing_columns_are_listed_with_the_available_ones(df, func, columns, missing):
    with pytest.raises(ValueError) as info:
        func(df, columns)
    assert str(info.value) == f"Columns not found: {missing}. Available: ['a', 'b', 'c']"


@pytest.mark.parametrize("func", [lib.select_columns, lib.drop_columns, lib.sort_values])
def test_columns_none_is_the_interpreters_type_error(df, func):
    with pytest.raises(TypeError):
        func(df, None)


# --- rename_column -----------------------------------------------------------------


@pytest.mark.parametrize(
    "old, new, columns",
    [("a", "z", ["z", "b", "c"]), ("a", "a", ["a", "b", "c"]), ("a", "b", ["b", "b", "c"])],
)
def test_rename_column(df, old, new, columns, assert_independent):
    result = lib.rename_column(df, old, new)
    assert list(result.columns) == columns
    assert result.iloc[:, 0].tolist() == df["a"].tolist()
    assert_independent(result, df)


def test_rename_missing_column(df):
    with pytest.raises(ValueError) as info:
        lib.rename_column(df, "q", "r")
    assert str(info.value) == "Column 'q' not found. Available: ['a', 'b', 'c']"


# --- count_rows / slice_rows ------------------------------------------------------


@pytest.mark.parametrize("frame, count", [(pd.DataFrame({"a": range(7)}), 7), (pd.DataFrame(), 0)])
def test_count_rows_is_an_int(frame, count):
    result = lib.count_rows(frame)
    assert type(result) is int and result == count


@pytest.mark.parametrize(
    "start, stop",
    [(None, None), (-3, None), (1, 3), (2, 100), (3, 1), (-100, -2), (None, 0)],
)
def test_slice_rows(df, start, stop, assert_independent):
    result = lib.slice_rows(df, start, stop)
    tm.assert_frame_equal(result, df.iloc[start:stop])
    assert_independent(result, df)


def test_slice_rows_refuses_a_non_integer_bound(df):
    with pytest.raises(TypeError):
        lib.slice_rows(df, "1", None)


# --- sort_values -------------------------------------------------------------------


@pytest.mark.parametrize(
    "columns, ascending",
    [("a", True), (["b"], False), (["c", "a"], [True, False]), ("b", True)],
)
def test_sort_values(df, columns, ascending, assert_independent):
    result = lib.sort_values(df, columns, ascending)
    by = [columns] if isinstance(columns, str) else columns
    tm.assert_frame_equal(result, df.sort_values(by=by, ascending=ascending))
    assert_independent(result, df)


def test_sort_keeps_missing_values_last(df):
    assert lib.sort_values(df, "b").index.tolist() == [10, 30, 40, 20]


def test_sort_of_already_sorted_frame_is_a_copy(assert_independent):
    frame = pd.DataFrame({"a": [1, 2, 3]})
    assert_independent(lib.sort_values(frame, "a"), frame)


def test_sort_by_missing_columns(df):
    with pytest.raises(ValueError) as info:
        lib.sort_values(df, "a,b")
    assert str(info.value) == "Sort columns not found: ['a,b']"


# --- sample_rows -------------------------------------------------------------------


def test_sample_rows(df, assert_independent):
    assert len(lib.sample_rows(df)) == 1
    assert len(lib.sample_rows(df, 3)) == 3
    assert len(lib.sample_rows(df, fraction=0.5)) == 2
    first, second = lib.sample_rows(df, 2, seed=4), lib.sample_rows(df, 2, seed=4)
    tm.assert_frame_equal(first, second)
    tm.assert_frame_equal(first, df.sample(n=2, random_state=4))
    assert_independent(first, df)


@pytest.mark.parametrize("kwargs", [{"n": 2, "fraction": 0.5}, {"n": 10}])
def test_sample_rows_passes_pandas_refusals(df, kwargs):
    with pytest.raises(ValueError):
        lib.sample_rows(df, **kwargs)


# --- calc_distance / calc_ratio ---------------------------------------------------


def test_calc_distance(assert_independent):
    frame = pd.DataFrame({"x": [3.0, 0.0, np.nan], "y": [4, 0, 1]})
    result = lib.calc_distance(frame, "x", "y", 0, 0)
    tm.assert_series_equal(result["distance"], pd.Series([5.0, 0.0, np.nan], name="distance"))
    assert list(result.columns) == ["x", "y", "distance"]
    moved = lib.calc_distance(frame, "x", "y", 3, 4, "x")
    assert moved["x"].tolist()[:2] == [0.0, 5.0]
    assert_independent(result, frame)


@pytest.mark.parametrize("x, y", [("x", "q"), ("q", "y"), ("p", "q")])
def test_calc_distance_names_both_columns(x, y):
    frame = pd.DataFrame({"x": [1], "y": [2]})
    with pytest.raises(ValueError) as info:
        lib.calc_distance(frame, x, y, 0, 0)
    assert str(info.value) == f"Columns '{x}' and/or '{y}' not found in DataFrame."


def test_calc_ratio(assert_independent):
    frame = pd.DataFrame({"n": [1, 0, 3, -2, 5], "d": [2, 0, 0, 0, np.nan], "ratio": ["old"] * 5})
    result = lib.calc_ratio(frame, "n", "d")
    expected = pd.Series([0.5, np.nan, np.inf, -np.inf, np.nan], name="ratio")
    tm.assert_series_equal(result["ratio"], expected)
    assert list(result.columns) == ["n", "d", "ratio"]
    assert_independent(result, frame)


@pytest.mark.parametrize(
    "numerator, denominator, message",
    [
        ("q", "d", "Numerator column 'q' not found in DataFrame."),
        ("q", "r", "Numerator column 'q' not found in DataFrame."),
        ("n", "r", "Denominator column 'r' not found in DataFrame."),
    ],
)
def test_calc_ratio_missing_columns(numerator, denominator, message):
    with pytest.raises(ValueError) as info:
        lib.calc_ratio(pd.DataFrame({"n": [1], "d": [2]}), numerator, denominator)
    assert str(info.value) == message
