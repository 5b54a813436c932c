"""The calendar, window, lag and offset nodes of vantorel.collection.chronokit:
the derived column they add, compared with plain pandas; option words in any
case; default and given output names; the error texts and the order of the
checks; and that the caller's frame is never changed."""

import inspect

import numpy as np
import pandas as pd
import pandas.testing as tm
import pytest

from hostile import run_fresh
from vantorel.collection import chronokit as ck


@pytest.fixture
def sales():
    # Non-default index labels show that results keep them.
    return pd.DataFrame(
        {
            "d": ["2024-01-31", "2024-02-29", None, "2024-12-31", "2023-06-15"],
            "v": [1.0, 2.0, 3.0, 4.0, 5.0],
            "region": ["n", "n", "s", "s", "s"],
            "store": ["a", "b", "a", "a", "a"],
        },
        index=[10, 30, 20, 50, 40],
    )


ALL_NODES = [
    (ck.extract_date_part, {"part": "YEAR"}),
    (ck.rolling_statistics, {"window_size": 2}),
    (ck.lag_lead, {}),
    (ck.offset_datetime, {"offset": 1, "unit": "DAYS"}),
]


@pytest.mark.parametrize(
    "func, text",
    [
        (ck.extract_date_part, "(df: 'pd.DataFrame', column: 'str', part: 'str', output_column: 'Optional[str]' = None) -> 'pd.DataFrame'"),
        (
            ck.rolling_statistics,
            "(df: 'pd.DataFrame', column: 'str', window_size: 'Optional[int]' = None, function: 'str' = 'MEAN', "
            "group_by: 'Optional[Union[str, list]]' = None, output_column: 'Optional[str]' = None) -> 'pd.DataFrame'",
        ),
        (ck.lag_lead, "(df: 'pd.DataFrame', column: 'str', periods: 'int' = 1, output_column: 'Optional[str]' = None) -> 'pd.DataFrame'"),
        (
            ck.offset_datetime,
            "(df: 'pd.DataFrame', column: 'str', offset: 'int', unit: 'str', output_column: 'Optional[str]' = None) -> 'pd.DataFrame'",
        ),
        (
            ck.forecast_time_series,
            "(df: 'pd.DataFrame', date_col: 'str', value_col: 'str', horizon: 'int' = 30, "
            "perform_split_test: 'bool' = False) -> 'pd.DataFrame'",
        ),
    ],
)
def test_signatures(func, text):
    assert str(inspect.signature(func)) == text


def test_module_holds_only_the_five_nodes():
    public = [n for n in dir(ck) if not n.startswith("_")]
    assert sorted(public) == sorted(
        ["extract_date_part", "rolling_statistics", "lag_lead", "offset_datetime", "forecast_time_series"]
    )


@pytest.mark.parametrize("func, options", ALL_NODES)
@pytest.mark.parametrize("df", [None, pd.DataFrame(), pd.DataFrame({"x": []})])
def test_none_or_empty_frame_gives_a_new_empty_frame_before_any_check(func, options, df):
    # Neither the missing column nor the invalid words are looked at.
    bad = {k: "nonsense" for k in options}
    result = func(df, "missing", **bad)
    tm.assert_frame_equal(result, pd.DataFrame())
    assert result is not df


@pytest.mark.parametrize("func, options", ALL_NODES)
def test_missing_column(sales, func, options):
    with pytest.raises(ValueError) as info:
        func(sales, "nope", **options)
    assert str(info.value) == "Column 'nope' not found in DataFrame"


@pytest.mark.parametrize("func, options", ALL_NODES)
def test_result_is_a_copy_with_one_column_appended(sales, func, options):
    before = sales.copy()
    column = "v" if func in (ck.rolling_statistics, ck.lag_lead) else "d"
    result = func(sales, column, **options)
    tm.assert_frame_equal(sales, before)
    assert list(result.columns[:-1]) == list(sales.columns)
    tm.assert_frame_equal(result[sales.columns], sales)


@pytest.mark.parametrize("func, options", ALL_NODES)
@pytest.mark.parametrize("target", ["v", "region"])
def test_existing_output_column_is_replaced_where_it_stands(sales, func, options, target):
    column = "v" if func in (ck.rolling_statistics, ck.lag_lead) else "d"
    result = func(sales, column, output_column=target, **options)
    assert list(result.columns) == list(sales.columns)


@pytest.mark.parametrize(
    "func, options, name",
    [
        (ck.extract_date_part, {"part": "Day_Of_Year"}, "d_day_of_year"),
        (ck.rolling_statistics, {"window_size": 2, "function": "Mean"}, "v_mean"),
        (ck.rolling_statistics, {"function": "cumsum"}, "v_cumsum"),
        (ck.lag_lead, {}, "v_lag_1"),
        (ck.lag_lead, {"periods": "-2"}, "v_lag_-2"),
        (ck.offset_datetime, {"offset": 1, "unit": "days"}, "d_offset"),
    ],
)
@pytest.mark.parametrize("output_column", [None, ""])
def test_default_output_names(sales, func, options, name, output_column):
    column = "v" if func in (ck.rolling_statistics, ck.lag_lead) else "d"
    result = func(sales, column, output_column=output_column, **options)
    assert result.columns[-1] == name


def test_default_name_formats_a_non_text_column_label():
    df = pd.DataFrame({7: [1, 2, 3]})
    assert ck.lag_lead(df, 7).columns[-1] == "7_lag_1"


# --- extract_date_part ----------------------------------------------------------


@pytest.mark.parametrize(
    "part, accessor", [("YEAR", "year"), ("month", "month"), ("Day", "day"), ("day_of_year", "day_of_year"), ("WeekDay", "weekday")]
)
def test_date_parts_match_pandas(sales, part, accessor):
    result = ck.extract_date_part(sales, "d", part)
    expected = getattr(pd.to_datetime(sales["d"]).dt, accessor)
    tm.assert_series_equal(result.iloc[:, -1], expected, check_names=False)
    assert np.isnan(result.iloc[2, -1])  # a missing date gives a missing part


@pytest.mark.parametrize(
    "text, part, value",
    [("01/02/2024", "MONTH", 1), ("01/02/2024", "DAY", 2), ("2024-12-31", "DAY_OF_YEAR", 366), ("2024-12-31", "WEEKDAY", 1)],
)
def test_date_texts_are_read_month_first(text, part, value):
    assert ck.extract_date_part(pd.DataFrame({"d": [text]}), "d", part).iloc[0, -1] == value


def test_unsupported_part():
    with pytest.raises(ValueError) as info:
        ck.extract_date_part(pd.DataFrame({"d": ["2024-01-01"]}), "d", "Quarter")
    assert str(info.value) == "Unsupported date part: Quarter. Choose from ['YEAR', 'MONTH', 'DAY', 'DAY_OF_YEAR', 'WEEKDAY']"


def test_unparseable_dates_fail_before_the_part_is_checked():
    with pytest.raises((ValueError, pd.errors.ParserError)) as info:
        ck.extract_date_part(pd.DataFrame({"d": ["not a date"]}), "d", "Quarter")
    assert "Unsupported" not in str(info.value)


# --- rolling_statistics ---------------------------------------------------------


@pytest.mark.parametrize(
    "function, window, expected",
    [
        ("MEAN", 3, [np.nan, 2.0, 3.0, 4.0, np.nan]),
        ("mean", 1, [1.0, 2.0, 3.0, 4.0, 5.0]),
        ("STD", 1, [np.nan] * 5),
        ("STD", "3", [np.nan, 1.0, 1.0, 1.0, np.nan]),
        ("min", 3.9, [np.nan, 1.0, 2.0, 3.0, np.nan]),
        ("Max", 2, [np.nan, 2.0, 3.0, 4.0, 5.0]),
        ("SUM", 3, [np.nan, 6.0, 9.0, 12.0, np.nan]),
        ("CUMSUM", None, [1.0, 3.0, 6.0, 10.0, 15.0]),
    ],
)
def test_rolling_values(function, window, expected):
    df = pd.DataFrame({"v": [1.0, 2.0, 3.0, 4.0, 5.0]})
    result = ck.rolling_statistics(df, "v", window, function)
    np.testing.assert_allclose(result.iloc[:, -1].to_numpy(dtype=float), expected)


@pytest.mark.parametrize("group_by", ["region", ["region"], ("region", "store"), ["region", "store"]])
def test_grouped_windows_and_running_totals_restart_per_group(sales, group_by):
    keys = [group_by] if isinstance(group_by, str) else list(group_by)
    grouped = sales.groupby(keys)["v"]
    cumsum = ck.rolling_statistics(sales, "v", function="CUMSUM", group_by=group_by)
    tm.assert_series_equal(cumsum["v_cumsum"], grouped.cumsum(), check_names=False)
    summed = ck.rolling_statistics(sales, "v", 2, "SUM", group_by=group_by)
    expected = grouped.transform(lambda s: s.rolling(window=2, center=True).sum())
    tm.assert_series_equal(summed["v_sum"], expected, check_names=False)
    assert list(summed.index) == list(sales.index)


def test_grouping_by_an_iterator_checks_and_uses_all_its_columns(sales):
    result = ck.rolling_statistics(sales, "v", function="CUMSUM", group_by=iter(["region"]))
    tm.assert_series_equal(result["v_cumsum"], sales.groupby("region")["v"].cumsum(), check_names=False)


def test_grouping_name_whose_hash_empties_the_list_holding_it():
    # The names are checked one by one while Python code runs; a name that
    # empties the list of names once brought the interpreter down: run it apart.
    code = """
import gc
import pandas as pd
from vantorel.collection import chronokit as ck

class Emptier(str):
    def __hash__(self):
        for holder in gc.get_referrers(self):
            if type(holder) is list:
                holder.clear()
        return str.__hash__(self)
    __eq__ = str.__eq__

df = pd.DataFrame({"g": ["a", "b", "a"], "h": [1, 1, 1], "v": [1.0, 2.0, 3.0]})
print(ck.rolling_statistics(df, "v", function="CUMSUM", group_by=[Emptier("g"), "h", "h"])["v_cumsum"].tolist())
"""
    run_fresh(code, timeout=300)


@pytest.mark.parametrize("group_by", ["", []])
def test_empty_grouping_means_none(sales, group_by):
    result = ck.rolling_statistics(sales, "v", function="CUMSUM", group_by=group_by)
    tm.assert_series_equal(result["v_cumsum"], sales["v"].cumsum(), check_names=False)


@pytest.mark.parametrize(
    "args, message",
    [
        (dict(group_by=["region", "shop"]), "Grouping column 'shop' not found in DataFrame"),
        (dict(), "window_size is required for function 'MEAN'"),
        (dict(function="median"), "window_size is required for function 'median'"),
        (dict(function="median", window_size=3), "Unsupported function: median. Choose from ['MEAN', 'STD', 'MIN', 'MAX', 'SUM', 'CUMSUM']"),
        # the grouping is checked before the window
        (dict(function="median", group_by="shop"), "Grouping column 'shop' not found in DataFrame"),
    ],
)
def test_rolling_errors(sales, args, message):
    with pytest.raises(ValueError) as info:
        ck.rolling_statistics(sales, "v", **args)
    assert str(info.value) == message


@pytest.mark.parametrize("window, error", [("three", ValueError), ([3], TypeError)])
def test_window_that_is_no_integer_propagates_the_conversion_error(sales, window, error):
    with pytest.raises(error):
        ck.rolling_statistics(sales, "v", window)


# --- lag_lead -------------------------------------------------------------------


@pytest.mark.parametrize("periods, expected", [(0, 0), (1, 1), ("2", 2), (-1, -1), (1.7, 1)])
def test_lag_and_lead_shift_by_position(sales, periods, expected):
    result = ck.lag_lead(sales, "v", periods)
    tm.assert_series_equal(result.iloc[:, -1], sales["v"].shift(expected), check_names=False)
    assert result.columns[-1] == f"v_lag_{expected}"


@pytest.mark.parametrize("periods, error", [("x", ValueError), (None, TypeError)])
def test_lag_periods_that_are_no_integer(sales, periods, error):
    with pytest.raises(error):
        ck.lag_lead(sales, "v", periods)


# --- offset_datetime ------------------------------------------------------------


@pytest.mark.parametrize(
    "date, offset, unit, expected",
    [
        ("2024-01-31", 1, "MONTHS", "2024-02-29"),
        ("2024-02-29", 1, "years", "2025-02-28"),
        ("2024-01-01", 2, "Weeks", "2024-01-15"),
        ("2024-01-01", 1.7, "DAYS", "2024-01-02"),
        ("2024-01-01", "-3", "hours", "2023-12-31 21:00"),
        ("2024-01-01", 90, "MINUTES", "2024-01-01 01:30"),
        ("2024-01-01", 5, "seconds", "2024-01-01 00:00:05"),
        ("2024-03-31", -1, "MONTHS", "2024-02-29"),
    ],
)
def test_offsets(date, offset, unit, expected):
    result = ck.offset_datetime(pd.DataFrame({"d": [date, None]}), "d", offset, unit)
    assert result["d_offset"][0] == pd.Timestamp(expected)
    assert pd.isna(result["d_offset"][1])


def test_unsupported_unit_lists_time_deltas_first():
    with pytest.raises(ValueError) as info:
        ck.offset_datetime(pd.DataFrame({"d": ["2024-01-01"]}), "d", 1, "day")
    assert str(info.value) == (
        "Unsupported unit: day. Choose from ['DAYS', 'HOURS', 'MINUTES', 'SECONDS', 'WEEKS', 'MONTHS', 'YEARS']"
    )


@pytest.mark.parametrize("func, options", [(ck.extract_date_part, {"part": 5}), (ck.offset_datetime, {"offset": 1, "unit": None})])
def test_option_word_that_is_no_text(sales, func, options):
    with pytest.raises(AttributeError):
        func(sales, "d", **options)
