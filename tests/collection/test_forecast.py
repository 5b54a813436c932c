"""The random-forest forecaster of vantorel.collection.chronokit: compared with the
same steps done in plain pandas, numpy and scikit-learn (with numpy's global
generator seeded alike), the regular grid it builds for daily, business-day and
other spacings, the backtest, the error texts and their order, and a missing
scikit-learn."""

import sys

import numpy as np
import pandas as pd
import pandas.testing as tm
import pytest

from vantorel.collection.chronokit import forecast_time_series

sys.path.insert(0, str(__import__("pathlib").Path(__file__).parent))
import reference  # noqa: E402

from friendly import assert_friendly  # noqa: E402


def series(n, freq="D", start="2024-01-01", zeros=False):
    dates = pd.date_range(start, periods=n, freq=freq)
    rng = np.random.default_rng(n)
    values = 100 + np.cumsum(rng.normal(0, 1, n))
    if zeros:
        values[5:8] = 0.0  # a change from zero and from zero to zero
    return pd.DataFrame({"when": dates, "amount": values})


def business_days(n):
    return series(n, freq="B")


def with_gaps(df, rows):
    return df.drop(index=rows).reset_index(drop=True)


CASES = {
    "daily": lambda: series(90, zeros=True),
    "daily with weekday gaps": lambda: with_gaps(series(90), [10, 11, 40]),
    "business days with one missing weekday": lambda: with_gaps(business_days(80), [30]),
    "every two days": lambda: series(60, freq="2D"),
    "hourly": lambda: series(100, freq="h"),
    "weekly": lambda: series(60, freq="W"),
    "monthly": lambda: series(60, freq="MS"),
}


@pytest.mark.parametrize("case", list(CASES))
def test_forecast_matches_the_plain_steps(case):
    df = CASES[case]()
    np.random.seed(3)
    expected = reference.forecast_time_series(df, "when", "amount", horizon=6)
    np.random.seed(3)
    result = forecast_time_series(df, "when", "amount", horizon=6)
    tm.assert_frame_equal(result, expected)


@pytest.mark.parametrize("case", ["daily", "hourly"])
def test_backtest_matches_the_plain_steps(case):
    df = CASES[case]()
    expected = reference.forecast_time_series(df, "when", "amount", perform_split_test=True)
    tm.assert_frame_equal(forecast_time_series(df, "when", "amount", perform_split_test=True), expected)


def test_forecast_layout_and_band():
    df = series(60)
    before = df.copy()
    result = forecast_time_series(df, "when", "amount", horizon="7")
    tm.assert_frame_equal(df, before)
    assert list(result.columns) == ["Date", "amount", "Forecast_Lower", "Forecast_Upper", "Is_Forecast"]
    assert len(result) == 60 - 20 + 7 and result.index.equals(pd.RangeIndex(len(result)))
    history, forecast = result[~result.Is_Forecast], result[result.Is_Forecast]
    assert len(forecast) == 7 and list(result.Is_Forecast[:40]) == [False] * 40
    assert history[["Forecast_Lower", "Forecast_Upper"]].isna().all().all()
    tm.assert_series_equal(history.Date, df.when[20:].reset_index(drop=True), check_names=False)
    assert (forecast.Forecast_Lower <= forecast.amount).all() and (forecast.amount <= forecast.Forecast_Upper).all()
    assert list(forecast.Date) == list(pd.date_range("2024-03-01", periods=7, freq="D"))


def test_business_day_data_stays_on_business_days():
    df = with_gaps(business_days(60), [25])  # a missing Wednesday among missing weekends
    result = forecast_time_series(df, "when", "amount", horizon=5)
    assert (result.Date.dt.weekday < 5).all()
    gap = pd.Timestamp(df.when[24]) + pd.offsets.BDay(1)
    filled = result.loc[result.Date == gap, "amount"]
    assert filled.item() == df.amount[24]  # the previous business day's value


def test_gaps_in_daily_data_are_interpolated_by_calendar_day():
    df = with_gaps(series(60), [30])
    result = forecast_time_series(df, "when", "amount", perform_split_test=True)
    missing_day = df.when[29] + pd.Timedelta(days=1)
    value = result.loc[result.Date == missing_day, "Actual"].item()
    assert value == pytest.approx((df.amount[29] + df.amount[30]) / 2)


def test_texts_are_read_day_first_and_iso_texts_as_iso():
    df = series(40)
    day_first = df.assign(when=df.when.dt.strftime("%d/%m/%Y"))
    iso = df.assign(when=df.when.dt.strftime("%Y-%m-%d"))
    expected = forecast_time_series(df, "when", "amount", perform_split_test=True)
    tm.assert_frame_equal(forecast_time_series(day_first, "when", "amount", perform_split_test=True), expected)
    tm.assert_frame_equal(forecast_time_series(iso, "when", "amount", perform_split_test=True), expected)


def test_rows_without_a_number_or_date_are_dropped_and_rows_are_sorted():
    df = series(45)
    noisy = pd.concat([df, pd.DataFrame({"when": [pd.NaT, df.when[3]], "amount": [1.0, "n/a"]})]).iloc[::-1]
    result = forecast_time_series(noisy.reset_index(drop=True), "when", "amount", perform_split_test=True)
    tm.assert_frame_equal(result, forecast_time_series(df, "when", "amount", perform_split_test=True))


def test_repeated_timestamps_are_averaged():
    df = series(45)
    doubled = pd.concat([df, df.assign(amount=df.amount + 2.0)], ignore_index=True)
    result = forecast_time_series(doubled, "when", "amount", perform_split_test=True)
    expected = forecast_time_series(df.assign(amount=df.amount + 1.0), "when", "amount", perform_split_test=True)
    tm.assert_frame_equal(result, expected)


def test_backtest_layout_with_45_rows():
    result = forecast_time_series(series(45), "when", "amount", perform_split_test=True)
    assert list(result.columns) == ["Date", "Actual", "Predicted"] and len(result) == 25
    assert result.Predicted[:20].isna().all() and result.Predicted[20:].notna().all()


def test_only_the_latest_5000_rows_are_used():
    df = series(5100, freq="h")
    result = forecast_time_series(df, "when", "amount", horizon=1)
    assert len(result) == 5000 - 20 + 1
    assert result.Date.iloc[0] == df.when.iloc[100 + 20]


@pytest.mark.parametrize("df", [None, pd.DataFrame()])
def test_none_or_empty_frame(df):
    tm.assert_frame_equal(forecast_time_series(df, "x", "y", horizon=0), pd.DataFrame())


@pytest.mark.parametrize(
    "df, args, message",
    [
        (series(30), ("day", "amount"), "Column 'day' not found in DataFrame"),
        (series(30), ("when", "value"), "Column 'value' not found in DataFrame"),
        (series(30), ("when", "amount", 0), "horizon must be >= 1"),
        (series(30), ("when", "amount", "-3"), "horizon must be >= 1"),
        (series(1), ("when", "amount"), "Not enough data points to infer frequency"),
        (series(3).assign(amount=["a", 1.0, "b"]), ("when", "amount"), "Not enough data points to infer frequency"),
        (series(24), ("when", "amount"), "Insufficient data: need at least 25 rows after sanitization, got 24"),
    ],
)
def test_errors(df, args, message):
    with pytest.raises(ValueError) as info:
        forecast_time_series(df, *args)
    assert str(info.value) == message


@pytest.mark.parametrize("horizon, error", [("soon", ValueError), (None, TypeError), (2**80, OverflowError)])
def test_horizon_that_is_no_integer(horizon, error):
    with pytest.raises(error):
        forecast_time_series(series(30), "when", "amount", horizon)


def test_missing_scikit_learn(hide_module):
    hide_module("sklearn")
    with pytest.raises(ValueError, match="Insufficient data"):
        forecast_time_series(series(24), "when", "amount")
    with pytest.raises(ImportError) as info:
        forecast_time_series(series(30), "when", "amount")
    assert_friendly(info.value, "sklearn")


def test_unparseable_dates_raise_the_parsing_error():
    df = series(30).assign(when=lambda d: d.when.dt.strftime("%Y-%m-%d"))
    df.loc[4, "when"] = "not a date"
    with pytest.raises(ValueError) as info:
        forecast_time_series(df, "when", "amount")
    assert "not a date" in str(info.value)
