"""Extremes and row filters of vantorel.library.

Covers calculate_min / calculate_max on columns and plain lists, the bound
conversion of _coerce_filter_value, the five row filters compared with what
plain pandas selects, their error texts, missing values, the mask result and
the promise that the caller's frame is never changed.
"""

import inspect
import math

import numpy as np
import pandas as pd
import pandas.testing as tm
import pytest

from vantorel import library as lib

MISSING_ROW = 30  # the row whose n, s and t are all missing


@pytest.fixture
def df():
    # Unordered, non-default index labels show that results keep them.
    return pd.DataFrame(
        {
            "i": [5, 1, 7, 5, 3],
            "n": [2.5, 1.0, np.nan, 4.0, 5.0],
            "s": ["b", "a", None, "c", "a"],
            "t": pd.to_datetime(["1969-12-31", "1970-01-02", None, "2000-01-01", "1970-01-01"]),
            "k": ["same"] * 5,
        },
        index=[40, 10, MISSING_ROW, 20, 50],
    )


FILTERS = [
    lib.filter_less_than,
    lib.filter_greater_than,
    lib.filter_in_range,
    lib.filter_equal,
    lib.filter_not_equal,
]


def bounds_for(func, *values):
    """Bound arguments for a filter: filter_in_range takes two."""
    return values * 2 if func is lib.filter_in_range and len(values) == 1 else values


# --- calculate_min / calculate_max -------------------------------------------------


@pytest.mark.parametrize("func, method", [(lib.calculate_min, "min"), (lib.calculate_max, "max")])
@pytest.mark.parametrize("column", ["i", "n", "t"])
def test_extreme_of_column_is_the_pandas_scalar(df, func, method, column):
    expected = getattr(df[column], method)()
    result = func(df, column)
    assert type(result) is type(expected)
    assert result == expected


@pytest.mark.parametrize("func, method", [(lib.calculate_min, "min"), (lib.calculate_max, "max")])
def test_extreme_passes_pandas_errors_on(df, func, method):
    # A text column holding None cannot be ordered; pandas says so itself.
    with pytest.raises(TypeError) as expected:
        getattr(df["s"], method)()
    with pytest.raises(TypeError) as excinfo:
        func(df, "s")
    assert str(excinfo.value) == str(expected.value)


def test_extreme_of_int_column_is_not_converted_to_float(df):
    result = lib.calculate_max(df=df, column="i")
    assert isinstance(result, np.integer)
    assert result == 7


@pytest.mark.parametrize("func", [lib.calculate_min, lib.calculate_max])
def test_extreme_of_column_without_values_is_nan(func):
    empty = pd.DataFrame({"x": pd.Series([], dtype="float64")})
    assert math.isnan(func(empty, "x"))
    assert math.isnan(func(pd.DataFrame({"x": [np.nan, np.nan]}), "x"))


@pytest.mark.parametrize(
    "func, items, expected",
    [
        (lib.calculate_min, [3, 1, 2], 1),
        (lib.calculate_max, [3, 1, 2], 3),
        (lib.calculate_min, [2.5, -1, 0], -1),
        (lib.calculate_max, ["b", "c", "a"], "c"),
        (lib.calculate_min, [], None),
        (lib.calculate_max, [], None),
    ],
)
def test_extreme_of_list(func, items, expected):
    assert func(input_list=items) == expected
    assert func(None, None, items) == expected


@pytest.mark.parametrize("func", [lib.calculate_min, lib.calculate_max])
def test_extreme_uses_df_when_both_are_given(df, func):
    assert func(df, "i", input_list=[-100, 100]) == func(df, "i")
    # The list is no fallback for a column that is missing.
    with pytest.raises(ValueError, match=r"^Column 'zz' not found\.$"):
        func(df, "zz", input_list=[1, 2])


@pytest.mark.parametrize("func", [lib.calculate_min, lib.calculate_max])
@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"column": "zz"}, "Column 'zz' not found."),
        ({"column": None}, "Column 'None' not found."),
        ({}, "Column 'None' not found."),
        ({"column": 3}, "Column '3' not found."),
    ],
)
def test_extreme_of_missing_column(df, func, kwargs, message):
    with pytest.raises(ValueError) as excinfo:
        func(df, **kwargs)
    assert str(excinfo.value) == message


@pytest.mark.parametrize("func", [lib.calculate_min, lib.calculate_max])
@pytest.mark.parametrize("kwargs", [{}, {"column": "i"}, {"df": None, "input_list": None}])
def test_extreme_needs_df_or_list(func, kwargs):
    with pytest.raises(ValueError) as excinfo:
        func(**kwargs)
    assert str(excinfo.value) == "Either 'df' or 'input_list' must be provided."


def test_extreme_of_column_labelled_none():
    assert lib.calculate_min(pd.DataFrame({None: [4, 2]})) == 2


# --- _coerce_filter_value ----------------------------------------------------------


@pytest.mark.parametrize(
    "column, value, expected",
    [
        ("i", 5, 5.0),
        ("n", "5", 5.0),
        ("n", " 2.5 ", 2.5),
        ("n", "1e3", 1000.0),
        ("s", "3", 3.0),  # only datetime columns get another conversion
        ("t", 0, pd.Timestamp(0)),
        ("t", "8.64e13", pd.Timestamp("1970-01-02")),
        ("t", 1.9, pd.Timestamp(1, unit="ns")),  # truncated toward zero
        ("t", "-1.9", pd.Timestamp(-1, unit="ns")),
    ],
)
def test_coerce_filter_value(df, column, value, expected):
    result = lib._coerce_filter_value(df, column, value)
    assert type(result) is type(expected)
    assert result == expected


# --- the five filters against plain pandas -----------------------------------------

# (filter, column, bounds as passed, the same selection written in plain pandas)
SELECTIONS = [
    (lib.filter_less_than, "n", (3,), lambda d: d["n"] < 3.0),
    (lib.filter_less_than, "i", ("5",), lambda d: d["i"] < 5.0),
    (lib.filter_less_than, "n", (" 2.5 ",), lambda d: d["n"] < 2.5),
    (lib.filter_greater_than, "i", ("4.5",), lambda d: d["i"] > 4.5),
    (lib.filter_greater_than, "n", (np.float64(2),), lambda d: d["n"] > 2.0),
    (lib.filter_in_range, "n", (1, "4"), lambda d: (d["n"] >= 1.0) & (d["n"] <= 4.0)),
    (lib.filter_in_range, "i", ("5", 5), lambda d: d["i"] == 5),
    (lib.filter_equal, "i", ("5",), lambda d: d["i"] == 5),
    (lib.filter_equal, "n", (4,), lambda d: d["n"] == 4.0),
    (lib.filter_not_equal, "i", ("5",), lambda d: d["i"] != 5),
    # A value that is no number is compared as it is: nothing equals "abc".
    (lib.filter_equal, "i", ("abc",), lambda d: d["i"] == "abc"),
    (lib.filter_not_equal, "i", ("abc",), lambda d: d["i"] != "abc"),
    (lib.filter_equal, "s", ("a",), lambda d: d["s"] == "a"),
    (lib.filter_not_equal, "s", ("a",), lambda d: d["s"] != "a"),
    # Datetime bounds are nanoseconds since the epoch.
    (lib.filter_greater_than, "t", (0,), lambda d: d["t"] > pd.Timestamp("1970-01-01")),
    (lib.filter_less_than, "t", ("0",), lambda d: d["t"] < pd.Timestamp("1970-01-01")),
    (
        lib.filter_in_range,
        "t",
        (0, "8.64e13"),
        lambda d: d["t"].between(pd.Timestamp("1970-01-01"), pd.Timestamp("1970-01-02")),
    ),
]


@pytest.mark.parametrize("func, column, bounds, select", SELECTIONS)
def test_filter_matches_pandas(df, func, column, bounds, select):
    result = func(df, column, *bounds)
    tm.assert_frame_equal(result, df[select(df)])


def test_filter_keeps_index_labels(df):
    result = lib.filter_greater_than(df=df, column="i", value=4)
    assert list(result.index) == [40, MISSING_ROW, 20]


def test_filter_on_empty_frame(df):
    empty = df.iloc[0:0]
    for func in FILTERS:
        tm.assert_frame_equal(func(empty, "n", *bounds_for(func, 1)), empty)


def test_filter_equal_on_text_column_compares_text():
    mixed = pd.DataFrame({"k": ["1", 1, 1.0, "x"]})
    tm.assert_frame_equal(lib.filter_equal(mixed, "k", "1"), mixed.iloc[[0]])
    tm.assert_frame_equal(lib.filter_equal(mixed, "k", 1), mixed.iloc[[1, 2]])
    tm.assert_frame_equal(lib.filter_not_equal(mixed, "k", "1"), mixed.iloc[[1, 2, 3]])


def test_filter_equal_gives_datetime_columns_no_conversion(df):
    # The bound is compared as given, not read as nanoseconds.
    tm.assert_frame_equal(lib.filter_equal(df, "t", "1970-01-02"), df.loc[[10]])
    assert lib.filter_equal(df, "t", 0).empty


@pytest.mark.parametrize(
    "func, column, bounds, passes",
    [
        (lib.filter_less_than, "n", (100,), False),
        (lib.filter_greater_than, "n", (-100,), False),
        (lib.filter_in_range, "n", (-100, 100), False),
        (lib.filter_equal, "n", (float("nan"),), False),
        (lib.filter_not_equal, "n", (1,), True),
        (lib.filter_equal, "s", (None,), False),
        (lib.filter_not_equal, "s", ("a",), True),
        (lib.filter_less_than, "t", (2**62,), False),
        (lib.filter_greater_than, "t", (-(2**62),), False),
        (lib.filter_in_range, "t", (-(2**62), 2**62), False),
        (lib.filter_not_equal, "t", (pd.Timestamp(0),), True),
    ],
)
def test_missing_values(df, func, column, bounds, passes):
    assert (MISSING_ROW in func(df, column, *bounds).index) is passes


def test_filter_in_range_with_min_above_max_is_empty(df):
    result = lib.filter_in_range(df, "n", 5, 1)
    tm.assert_frame_equal(result, df.iloc[0:0])
    assert list(result.columns) == list(df.columns)


# --- errors ------------------------------------------------------------------------


@pytest.mark.parametrize("func", FILTERS)
@pytest.mark.parametrize("column, shown", [("zz", "zz"), (3, "3"), (None, "None")])
def test_filter_of_missing_column(df, func, column, shown):
    # The column is checked before the bound is read.
    with pytest.raises(ValueError) as excinfo:
        func(df, column, *bounds_for(func, "abc"))
    assert str(excinfo.value) == f"Column '{shown}' not found in DataFrame."


def float_error(value):
    try:
        float(value)
    except (ValueError, TypeError) as error:
        return error
    raise AssertionError(f"float() reads {value!r}")


@pytest.mark.parametrize(
    "func, column, bounds, bad",
    [
        (lib.filter_less_than, "n", ("abc",), "abc"),
        (lib.filter_greater_than, "i", (None,), None),
        (lib.filter_less_than, "i", ([1],), [1]),
        (lib.filter_greater_than, "t", ("soon",), "soon"),
        (lib.filter_in_range, "n", ("abc", 5), "abc"),
        (lib.filter_in_range, "n", (1, "xyz"), "xyz"),
        (lib.filter_in_range, "t", (0, None), None),
        # Both bounds bad: the lower one is reported.
        (lib.filter_in_range, "n", ("abc", None), "abc"),
        (lib.filter_in_range, "n", (None, "xyz"), None),
    ],
)
def test_unreadable_bound_raises_floats_error(df, func, column, bounds, bad):
    expected = float_error(bad)
    with pytest.raises(type(expected)) as excinfo:
        func(df, column, *bounds)
    assert type(excinfo.value) is type(expected)
    assert str(excinfo.value) == str(expected)


@pytest.mark.parametrize(
    "func, bounds, compare",
    [
        (lib.filter_less_than, (1,), lambda s: s < 1.0),
        (lib.filter_greater_than, ("1",), lambda s: s > 1.0),
        (lib.filter_in_range, (0, 9), lambda s: s >= 0.0),
    ],
)
def test_ordering_text_column_raises_pandas_error(df, func, bounds, compare):
    with pytest.raises(TypeError) as expected:
        compare(df["s"])
    with pytest.raises(TypeError) as excinfo:
        func(df, "s", *bounds)
    assert str(excinfo.value) == str(expected.value)


# --- mask result -------------------------------------------------------------------

MASKED = [
    (lib.filter_less_than, "n", (3,)),
    (lib.filter_greater_than, "t", (0,)),
    (lib.filter_in_range, "i", (3, 5)),
    (lib.filter_equal, "s", ("a",)),
    (lib.filter_not_equal, "n", ("1",)),
]


@pytest.mark.parametrize("func, column, bounds", MASKED)
@pytest.mark.parametrize("return_mask", [True, "false", 1])
def test_mask_result(df, func, column, bounds, return_mask):
    out = func(df, column, *bounds, return_mask=return_mask)
    assert isinstance(out, dict)
    assert list(out) == ["result", "mask"]
    tm.assert_frame_equal(out["result"], func(df, column, *bounds))

    mask = out["mask"]
    assert isinstance(mask, pd.DataFrame)
    assert list(mask.columns) == [column]
    assert mask[column].dtype == bool
    tm.assert_index_equal(mask.index, df.index)
    assert list(mask.index[mask[column]]) == list(out["result"].index)


@pytest.mark.parametrize("func, column, bounds", MASKED)
@pytest.mark.parametrize("return_mask", [False, "", 0, None])
def test_false_return_mask_gives_the_frame(df, func, column, bounds, return_mask):
    result = func(df, column, *bounds, return_mask)
    assert isinstance(result, pd.DataFrame)


def test_mask_is_the_comparison_as_a_frame(df):
    out = lib.filter_in_range(df, "n", 1, 4, True)
    expected = ((df["n"] >= 1.0) & (df["n"] <= 4.0)).to_frame()
    tm.assert_frame_equal(out["mask"], expected)


def test_mask_on_integer_column_labels():
    numbered = pd.DataFrame({0: [3, 8, 1], 1: ["x", "y", "z"]}, index=["a", "b", "c"])
    out = lib.filter_greater_than(numbered, 0, 2, return_mask=True)
    tm.assert_frame_equal(out["result"], numbered.loc[["a", "b"]])
    tm.assert_frame_equal(out["mask"], pd.DataFrame({0: [True, True, False]}, index=["a", "b", "c"]))


# --- the caller's frame ------------------------------------------------------------


@pytest.mark.parametrize("return_mask", [False, True])
@pytest.mark.parametrize(
    "func, column, bounds",
    [
        # Each of these keeps every row, so the result could pass for the input itself.
        (lib.filter_less_than, "i", (100,)),
        (lib.filter_greater_than, "i", ("-1e9",)),
        (lib.filter_in_range, "i", (0, 100)),
        (lib.filter_equal, "k", ("same",)),
        (lib.filter_not_equal, "i", ("abc",)),
    ],
)
def test_filters_leave_the_input_unchanged(df, func, column, bounds, return_mask):
    before = df.copy()
    out = func(df, column, *bounds, return_mask=return_mask)
    tm.assert_frame_equal(df, before)

    result = out["result"] if return_mask else out
    assert result is not df
    assert len(result) == len(df)
    result.iloc[0, 0] = -1
    result["added"] = 0
    if return_mask:
        out["mask"].iloc[0, 0] = False
    tm.assert_frame_equal(df, before)


@pytest.mark.parametrize("func", [lib.calculate_min, lib.calculate_max])
def test_extremes_leave_the_input_unchanged(df, func):
    before = df.copy()
    func(df, "n")
    tm.assert_frame_equal(df, before)


# --- signatures that the project builder and Kedro read ----------------------------

REQUIRED = inspect.Parameter.empty
FILTERED = "Union[pd.DataFrame, Dict[str, Any]]"
EXTREME = [("df", "pd.DataFrame", None), ("column", "str", None), ("input_list", "list", None)]
HEAD = [("df", "pd.DataFrame", REQUIRED), ("column", "str", REQUIRED)]
MASK = [("return_mask", "bool", False)]


@pytest.mark.parametrize(
    "func, parameters, returns",
    [
        (lib.calculate_min, EXTREME, "float"),
        (lib.calculate_max, EXTREME, "float"),
        (lib._coerce_filter_value, HEAD + [("value", "float", REQUIRED)], inspect.Signature.empty),
        (lib.filter_less_than, HEAD + [("value", "float", REQUIRED)] + MASK, FILTERED),
        (lib.filter_greater_than, HEAD + [("value", "float", REQUIRED)] + MASK, FILTERED),
        (
            lib.filter_in_range,
            HEAD + [("min_value", "float", REQUIRED), ("max_value", "float", REQUIRED)] + MASK,
            FILTERED,
        ),
        (lib.filter_equal, HEAD + [("value", "str", REQUIRED)] + MASK, FILTERED),
        (lib.filter_not_equal, HEAD + [("value", "str", REQUIRED)] + MASK, FILTERED),
    ],
    ids=lambda v: getattr(v, "__name__", ""),
)
def test_signature(func, parameters, returns):
    signature = inspect.signature(func)
    assert [(p.name, p.annotation, p.default) for p in signature.parameters.values()] == parameters
    assert signature.return_annotation == returns


@pytest.mark.parametrize(
    "func, column, bounds",
    [
        (lib.filter_greater_than, "i", (4,)),
        (lib.filter_less_than, "i", (100,)),  # every row
        (lib.filter_in_range, "n", (1, 4)),
        (lib.filter_equal, "s", ("a",)),
        (lib.filter_not_equal, "k", ("same",)),  # no row
    ],
)
def test_filter_result_is_a_frame_of_its_own(df, func, column, bounds, assert_independent):
    assert_independent(func(df, column, *bounds), df)


def test_filters_on_nullable_and_repeated_columns_match_pandas():
    frame = pd.DataFrame({"v": pd.array([1, None, 3], dtype="Int64")}, index=[5, 5, 6])
    tm.assert_frame_equal(lib.filter_greater_than(frame, "v", 0), frame[frame["v"] > 0])
    doubled = pd.DataFrame([[1, 5], [3, 0]], columns=["a", "a"])
    tm.assert_frame_equal(lib.filter_greater_than(doubled, "a", 2), doubled[doubled["a"] > 2])


class TestZonedDatetimeBounds:
    """A bound counted in nanoseconds since the epoch is an instant: on a
    time-zone-aware column it is compared as such, in any zone."""

    @pytest.mark.parametrize("zone", ["UTC", "Europe/Paris", "America/New_York"])
    def test_bounds_compare_as_instants(self, zone):
        times = pd.date_range("2024-03-01", periods=5, freq="6h", tz=zone)
        df = pd.DataFrame({"t": times, "v": range(5)})
        bound = times[2].value
        pd.testing.assert_frame_equal(lib.filter_greater_than(df, "t", bound), df[df["t"] > times[2]])
        pd.testing.assert_frame_equal(lib.filter_less_than(df, "t", bound), df[df["t"] < times[2]])
        pd.testing.assert_frame_equal(
            lib.filter_in_range(df, "t", times[1].value, times[3].value), df.iloc[1:4]
        )
