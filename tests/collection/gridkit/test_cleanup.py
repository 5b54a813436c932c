"""Parquet clean-up of a table and the per-table tidying through the chat model."""

import datetime
import sys

import numpy as np
import pandas as pd
import pandas.testing as tm
import pytest

from vantorel.collection import gridkit
from vantorel.collection.gridkit import _clean_dataframe_for_parquet, _clean_excel_df_with_tidying

FAILED_FEEDBACK = (
    "It seems that your excel file contains a table which was not in a tidy format, but the automatic "
    "tidying process failed. Please try to manually tidy your table (one column corresponds to one "
    "variable and one row corresponds to one observation) before uploading it again."
)


@pytest.mark.parametrize(
    "labels, names",
    [
        ([np.nan, "Name", " Name ", "", 2023, "Name"], ["Column_0", "Name", "Name_1", "Column_3", "2023", "Name_2"]),
        (["a", "a", "a_1"], ["a", "a_1", "a_1_1"]),
        (["a_1", "a", "a"], ["a_1", "a", "a_2"]),
        ([None, "Column_0", pd.NaT, "  "], ["Column_0", "Column_0_1", "Column_2", "Column_3"]),
    ],
)
def test_column_names_are_unique_text(labels, names):
    df = pd.DataFrame([list(range(len(labels)))], columns=labels)
    before = df.copy()
    cleaned = _clean_dataframe_for_parquet(df)
    assert list(cleaned.columns) == names
    tm.assert_frame_equal(df, before)
    assert cleaned.values.tolist() == before.values.tolist()


def test_object_columns_hold_text_or_none():
    df = pd.DataFrame(
        {
            "mixed": pd.Series([1, "x", np.nan, 2.5], dtype=object),
            "missing": pd.Series([None, pd.NA, pd.NaT, True], dtype=object),
            "lists": pd.Series([[1, 2], "a", None, 3], dtype=object),
            "floats": [1.0, np.nan, 2.0, 3.0],
            "when": pd.to_datetime(["2024-01-01", None, "2024-01-03", "2024-01-04"]),
        }
    )
    before = df.copy()
    cleaned = _clean_dataframe_for_parquet(df)
    assert cleaned["mixed"].tolist() == ["1", "x", None, "2.5"]
    assert cleaned["missing"].tolist() == [None, None, None, "True"]
    tm.assert_series_equal(cleaned["lists"], df["lists"])  # no single missing-value answer for a list
    tm.assert_series_equal(cleaned["floats"], df["floats"])
    tm.assert_series_equal(cleaned["when"], df["when"])
    tm.assert_frame_equal(df, before)


D1, D2 = datetime.datetime(2024, 1, 31, 8, 30), datetime.datetime(2023, 12, 1)


@pytest.mark.parametrize(
    "values, expected",
    [
        ([3, 1, 2], pd.Series([3, 1, 2])),
        ([3, None, 2], pd.Series([3.0, np.nan, 2.0])),
        ([1, 2.5, np.nan], pd.Series([1.0, 2.5, np.nan])),
        ([np.int64(4), 5], pd.Series([4, 5])),
        ([1, pd.NA, 3], pd.Series([1.0, np.nan, 3.0])),
        ([True, False, True], pd.Series([True, False, True])),
        ([True, None, False], pd.Series([True, None, False], dtype="boolean")),
        ([D1, None, D2], pd.Series([D1, None, D2], dtype="datetime64[ns]")),
        ([datetime.date(2024, 2, 29), None], pd.Series([datetime.datetime(2024, 2, 29), None], dtype="datetime64[ns]")),
        # Mixed kinds, and numbers or dates that no typed column holds exactly, become text.
        ([1, "x", None], pd.Series(["1", "x", None], dtype=object)),
        ([1, True], pd.Series(["1", "True"], dtype=object)),
        ([D1, 5], pd.Series([str(D1), "5"], dtype=object)),
        ([2**70, 1], pd.Series([str(2**70), "1"], dtype=object)),
        ([2**60 + 1, None], pd.Series([str(2**60 + 1), None], dtype=object)),
        ([datetime.datetime(9999, 12, 31), None], pd.Series(["9999-12-31 00:00:00", None], dtype=object)),
        ([datetime.time(8, 30), None], pd.Series(["08:30:00", None], dtype=object)),
        ([None, np.nan], pd.Series([None, None], dtype=object)),
    ],
)
def test_object_columns_of_one_kind_keep_their_type(values, expected):
    index = [5, 3, 9][: len(values)]
    df = pd.DataFrame({"c": pd.Series(values, dtype=object, index=index), "n": range(len(values))}, index=index)
    cleaned = _clean_dataframe_for_parquet(df)
    tm.assert_series_equal(cleaned["c"], expected.set_axis(df.index), check_names=False)
    assert df["c"].dtype == object  # the caller's frame is left as it was


def test_cleaned_table_is_storable_as_parquet(tmp_path):
    df = pd.DataFrame([[1, "a", 2.5, True, D1], ["b", None, 3.0, None, None]], columns=["x", "x", None, "ok", "when"],
                      dtype=object)
    cleaned = _clean_dataframe_for_parquet(df)
    cleaned.to_parquet(tmp_path / "t.parquet")
    tm.assert_frame_equal(pd.read_parquet(tmp_path / "t.parquet"), cleaned)


@pytest.mark.parametrize("df", [None, pd.DataFrame(columns=[" a ", " a "]), pd.DataFrame(index=range(3))])
def test_nothing_to_clean_is_returned_as_it_is(df):
    assert _clean_dataframe_for_parquet(df) is df


def test_only_frames_are_cleaned():
    with pytest.raises(TypeError):
        _clean_dataframe_for_parquet([[1]])


@pytest.fixture
def table():
    return pd.DataFrame({"Region": ["North", "South"], "2020": [10, 20]})


def test_tidying_builds_the_tidy_table(gemini, table, capsys):
    gemini.respond = lambda messages: {
        "table_structures": [
            {"column_name": "region", "data_range": "A2:A$"},
            {"column_name": "sales", "data_range": "B2:B$"},
        ],
        "column_names_index": "1",
    }
    tidy, feedback = _clean_excel_df_with_tidying(table)
    assert feedback == "" and tidy["sales"].tolist() == [10, 20] and list(tidy.columns) == ["region", "sales"]
    assert capsys.readouterr().out.startswith("[INFO] Usage metadata: ")


def test_already_tidy_table(gemini, table):
    result, feedback = _clean_excel_df_with_tidying(df=table)
    assert result is table and feedback == ""


def test_empty_answer(monkeypatch, table):
    monkeypatch.setattr(gridkit, "get_table_structure", lambda df: None)
    result, feedback = _clean_excel_df_with_tidying(table)
    assert result is table and feedback == ""


@pytest.mark.parametrize(
    "respond",
    [
        lambda messages: TimeoutError("deadline exceeded"),
        lambda messages: {"table_structures": [{"column_name": "x"}], "column_names_index": "1"},
        lambda messages: {"table_structures": [{"column_name": "x", "data_range": "??"}], "column_names_index": "1"},
        lambda messages: {
            "table_structures": [{"column_name": "a", "data_range": "A2:A3"}, {"column_name": "b", "data_range": "B2:B2"}],
            "column_names_index": "1",
        },
    ],
)
def test_failed_tidying_gives_the_table_back(gemini, table, respond):
    gemini.respond = respond
    result, feedback = _clean_excel_df_with_tidying(table)
    assert result is table and feedback == FAILED_FEEDBACK


def test_tidying_without_langchain(monkeypatch, table):
    monkeypatch.setitem(sys.modules, "langchain_google_genai", None)
    result, feedback = _clean_excel_df_with_tidying(table)
    assert result is table and feedback.startswith("Tidying not available: ")


def test_interrupts_are_not_feedback(monkeypatch, table):
    def interrupted(df):
        raise KeyboardInterrupt

    monkeypatch.setattr(gridkit, "get_table_structure", interrupted)
    with pytest.raises(KeyboardInterrupt):
        _clean_excel_df_with_tidying(table)
