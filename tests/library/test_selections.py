"""Top and bottom selections of vantorel.library: get_top_n, get_bottom_n,
get_top_percentage and get_bottom_percentage, compared with what pandas'
nlargest / nsmallest select, their counts, errors, missing values, repeated
index labels and the mask result."""

import math
import warnings

import numpy as np
import pandas as pd
import pandas.testing as tm
import pytest

from vantorel import library as lib

TOP = [lib.get_top_n, lib.get_top_percentage]
BOTTOM = [lib.get_bottom_n, lib.get_bottom_percentage]
ALL = TOP + BOTTOM


@pytest.fixture
def df():
    # Index labels out of order show that the result keeps them.
    return pd.DataFrame(
        {"v": [5.0, 1.0, 9.0, np.nan, 7.0, 1.0], "name": list("abcdef")},
        index=[50, 10, 30, 60, 20, 40],
    )


def by_labels(df, series):
    return df.loc[series.index]


@pytest.mark.parametrize(
    "func, n, expected",
    [
        (lib.get_top_n, 3, [9.0, 7.0, 5.0]),
        (lib.get_bottom_n, 2, [1.0, 1.0]),
        (lib.get_top_n, 2.9, [9.0, 7.0]),
        (lib.get_top_n, "3", [9.0, 7.0, 5.0]),
        (lib.get_bottom_n, True, [1.0]),
    ],
)
def test_count_selection(df, func, n, expected):
    result = func(df, "v", n)
    assert result["v"].tolist() == expected
    method = "nlargest" if func is lib.get_top_n else "nsmallest"
    tm.assert_frame_equal(result, by_labels(df, getattr(df["v"], method)(int(float(n)))))


def test_ties_at_the_cut_go_to_the_row_that_comes_first(df):
    # Rows 10 and 40 both hold 1.0; 10 comes first in the frame.
    assert lib.get_bottom_n(df, "v", 1).index.tolist() == [10]
    assert lib.get_bottom_n(df, "v", 2).index.tolist() == [10, 40]


@pytest.mark.parametrize("func", [lib.get_top_n, lib.get_bottom_n])
@pytest.mark.parametrize("n", [0, -1, -100])
def test_no_rows_for_zero_or_negative_count(df, func, n):
    result = func(df, "v", n)
    assert result.empty
    assert list(result.columns) == list(df.columns)


@pytest.mark.parametrize("func, order", [(lib.get_top_n, [9.0, 7.0, 5.0, 1.0, 1.0]), (lib.get_bottom_n, [1.0, 1.0, 5.0, 7.0, 9.0])])
@pytest.mark.parametrize("n", [5, 6, 7, 1000, 2**70])
def test_count_beyond_the_values_never_selects_missing_rows(df, func, order, n):
    # pandas' own nlargest pads with the missing row once n reaches the row count.
    result = func(df, "v", n)
    assert result["v"].tolist() == order
    assert 60 not in result.index


@pytest.mark.parametrize(
    "rows, fraction, count",
    [
        (10, 0.25, 2),
        (10, 0.05, 1),
        (10, 0.15, 1),
        (10, 1, 10),
        (10, 1.5, 10),
        (10, 0, 0),
        (10, -0.5, 0),
        (10, math.nan, 0),
        (10, "0.3", 3),
        (100, 0.29, 28),
        (0, 0.5, 0),
    ],
)
@pytest.mark.parametrize("func", [lib.get_top_percentage, lib.get_bottom_percentage])
def test_share_counts(func, rows, fraction, count):
    frame = pd.DataFrame({"v": np.arange(rows, dtype=float)})
    assert len(func(frame, "v", fraction)) == count


def test_share_selects_like_the_count(df):
    # 0.5 of 6 rows is 3.
    tm.assert_frame_equal(lib.get_top_percentage(df, "v", 0.5), lib.get_top_n(df, "v", 3))
    tm.assert_frame_equal(lib.get_bottom_percentage(df, "v", 0.5), lib.get_bottom_n(df, "v", 3))


# --- errors ------------------------------------------------------------------------


@pytest.mark.parametrize("func", ALL)
@pytest.mark.parametrize("column, shown", [("zz", "zz"), (None, "None"), (1, "1")])
def test_missing_column(df, func, column, shown):
    with pytest.raises(ValueError) as info:
        func(df, column, "not read")
    assert str(info.value) == f"Column '{shown}' not found in DataFrame."


@pytest.mark.parametrize(
    "func, amount, error",
    [
        (lib.get_top_n, None, TypeError),
        (lib.get_bottom_n, "2.5", ValueError),
        (lib.get_top_n, [1], TypeError),
        (lib.get_top_percentage, "10%", ValueError),
        (lib.get_bottom_percentage, None, TypeError),
        (lib.get_top_percentage, math.inf, OverflowError),
    ],
)
def test_unreadable_amount_raises_the_conversion_error(df, func, amount, error):
    with pytest.raises(error):
        func(df, "v", amount)


@pytest.mark.parametrize("func", ALL)
def test_text_column_raises_pandas_error(df, func):
    with pytest.raises(TypeError, match="Cannot use method"):
        func(df, "name", 1)


def test_infinite_share_of_an_empty_frame_is_one_row_of_nothing():
    assert lib.get_top_percentage(pd.DataFrame({"v": []}), "v", math.inf).empty


# --- repeated index labels ---------------------------------------------------------


def nlargest_by_position(frame, column, n, largest):
    """What pandas' nlargest / nsmallest select, missing values left out, with
    the positions of the selected rows: labels cannot tell repeated rows apart."""
    keyed = frame.assign(__position__=np.arange(len(frame))).dropna(subset=[column])
    picked = getattr(keyed, "nlargest" if largest else "nsmallest")(n, column)
    return picked.drop(columns="__position__"), picked["__position__"].tolist()


def _union_made():
    first = pd.DataFrame({"v": [4.0, 9.0], "k": ["a", "b"]})
    second = pd.DataFrame({"v": [9.0, 1.0, np.nan], "k": ["c", "d", "e"]})
    return lib.union([first, second], ignore_index=False)


REPEATED = {
    "pairs": lambda: pd.DataFrame({"v": [6, 5, 4, 3, 2, 1]}, index=[0, 0, 1, 1, 2, 2]),
    "unordered": lambda: pd.DataFrame({"v": [3.0, 8.0, 5.0, np.nan, 8.0, 0.5]}, index=list("babcab")),
    "union": _union_made,
    "one label": lambda: pd.DataFrame({"v": [2.0, np.nan, 7.0, 2.0]}, index=[7, 7, 7, 7]),
}


@pytest.mark.parametrize("make", REPEATED.values(), ids=REPEATED.keys())
@pytest.mark.parametrize("func", ALL)
@pytest.mark.parametrize("amount", [1, 2, 3, 10])
def test_repeated_labels_select_rows_by_position(make, func, amount):
    frame = make()
    before = frame.copy()
    largest = func in TOP
    if func in (lib.get_top_percentage, lib.get_bottom_percentage):
        amount = amount / len(frame)
        count = max(1, int(amount * len(frame)))
    else:
        count = amount
    expected, positions = nlargest_by_position(frame, "v", count, largest)
    tm.assert_frame_equal(func(frame, "v", amount), expected)
    out = func(frame, "v", amount, return_mask=True)
    tm.assert_frame_equal(out["result"], expected)
    marks = np.zeros(len(frame), dtype=bool)
    marks[positions] = True
    tm.assert_frame_equal(out["mask"], pd.Series(marks, index=frame.index).to_frame())
    tm.assert_frame_equal(frame, before)


def test_repeated_labels_from_the_report():
    frame = pd.DataFrame({"v": [6, 5, 4, 3, 2, 1]}, index=[0, 0, 1, 1, 2, 2])
    assert lib.get_top_n(frame, "v", 2)["v"].tolist() == [6, 5]
    out = lib.get_top_n(frame, "v", 2, return_mask=True)
    assert out["mask"][0].tolist() == [True, True, False, False, False, False]
    assert len(lib.get_top_n(_union_made(), "v", 1)) == 1


# --- mask result -------------------------------------------------------------------


@pytest.mark.parametrize("func", ALL)
@pytest.mark.parametrize("return_mask", [True, "false", 1])
def test_mask_result(df, func, return_mask):
    amount = 2 if func in (lib.get_top_n, lib.get_bottom_n) else 0.4
    out = func(df, "v", amount, return_mask)
    assert list(out) == ["result", "mask"]
    tm.assert_frame_equal(out["result"], func(df, "v", amount))
    mask = out["mask"]
    assert list(mask.columns) == [0]
    assert mask[0].dtype == bool
    tm.assert_index_equal(mask.index, df.index)
    assert set(mask.index[mask[0]]) == set(out["result"].index)
    assert not mask.loc[60, 0]


@pytest.mark.parametrize("return_mask", [False, "", 0, None])
def test_false_return_mask_gives_the_frame(df, return_mask):
    assert isinstance(lib.get_top_n(df, "v", 1, return_mask), pd.DataFrame)


# --- the caller's frame ------------------------------------------------------------


@pytest.mark.parametrize("func", ALL)
@pytest.mark.parametrize("amount", [2, 100])
def test_result_is_a_frame_of_its_own(df, func, amount, assert_independent):
    amount = amount if func in (lib.get_top_n, lib.get_bottom_n) else amount / 10
    result = func(df, "v", amount)
    assert_independent(result, df)


def test_selection_on_datetime_and_integer_columns():
    frame = pd.DataFrame({"t": pd.to_datetime(["2020-01-02", None, "2019-05-01"]), "i": [3, 1, 2]})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert lib.get_top_n(frame, "t", 5).index.tolist() == [0, 2]
        assert lib.get_bottom_n(frame, "i", 2)["i"].tolist() == [1, 2]


# --- missing values, every count ---------------------------------------------------

MISSING = {
    "report": lambda: pd.DataFrame({"v": [3.0, np.nan, np.nan, 1.0]}),
    "leading and trailing": lambda: pd.DataFrame({"v": [np.nan, 2.0, 8.0, 2.0, 5.0, np.nan]},
                                                 index=[9, 3, 7, 1, 5, 0]),
    "repeated labels": lambda: pd.DataFrame({"v": [np.nan, 4.0, 4.0, np.nan, 1.0, 6.0]}, index=list("bababa")),
    "only missing": lambda: pd.DataFrame({"v": [np.nan, np.nan, np.nan]}, index=[2, 2, 0]),
    "nullable integers": lambda: pd.DataFrame({"v": pd.array([5, None, 2, None, 9], dtype="Int64")},
                                              index=[4, 1, 1, 0, 3]),
    "dates": lambda: pd.DataFrame({"v": pd.to_datetime(["2021-03-01", None, "2020-01-01", None])},
                                  index=[1, 0, 1, 0]),
}


@pytest.mark.parametrize("make", MISSING.values(), ids=MISSING.keys())
@pytest.mark.parametrize("func", ALL, ids=lambda f: f.__name__)
def test_missing_values_are_never_selected_for_any_count(make, func):
    frame = make()
    before = frame.copy()
    largest = func in TOP
    for count in range(1, len(frame) + 1):
        # A share just above the count's, so that the rounding down gives the count.
        amount = count if func in (lib.get_top_n, lib.get_bottom_n) else (count + 0.5) / len(frame)
        expected, positions = nlargest_by_position(frame, "v", count, largest)
        result = func(frame, "v", amount)
        tm.assert_frame_equal(result, expected, obj=f"count {count}")
        assert not result["v"].isna().any()
        out = func(frame, "v", amount, return_mask=True)
        tm.assert_frame_equal(out["result"], expected)
        marks = np.zeros(len(frame), dtype=bool)
        marks[positions] = True
        tm.assert_frame_equal(out["mask"], pd.Series(marks, index=frame.index).to_frame())
        # More rows asked for never gives fewer.
        assert len(result) == min(count, int(frame["v"].notna().sum()))
    tm.assert_frame_equal(frame, before)


def test_missing_values_from_the_report():
    frame = pd.DataFrame({"a": [3.0, np.nan, np.nan, 1.0]})
    assert lib.get_top_n(frame, "a", 3)["a"].tolist() == [3.0, 1.0]
    assert lib.get_top_n(frame, "a", 4)["a"].tolist() == [3.0, 1.0]
    assert lib.get_bottom_percentage(frame, "a", 0.75)["a"].tolist() == [1.0, 3.0]
    assert lib.get_top_n(frame, "a", 3, return_mask=True)["mask"][0].tolist() == [True, False, False, True]
