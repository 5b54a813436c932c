"""The tidy engine's operations: state and log, cleaning, reshaping, typing and
row filters, each compared with what plain pandas gives for the same rule."""

import logging

import numpy as np
import pandas as pd
import pandas.testing as tm
import pytest

from vantorel.collection.excel.sheetflow import TidyEngine

LOGGER = "vantorel.collection.excel.sheetflow"


@pytest.fixture
def frame():
    return pd.DataFrame({"a": [" Ab ", "x", None], "b": [1, 2, 3], "c": [np.nan, "u", "v"]}, index=[10, 20, 30])


# --- state, copy semantics and the log ----------------------------------------------


def test_engine_works_on_a_copy_and_logs_every_operation(frame):
    before = frame.copy()
    engine = TidyEngine(frame)
    assert engine.execution_log == [] and engine.get_execution_log() is engine.execution_log
    result = engine.select_columns(["b", "a", "zz"]).clip_rows(2)
    assert result is engine
    tm.assert_frame_equal(frame, before)
    log = engine.get_execution_log()
    assert [(e["step"], e["function"]) for e in log] == [(1, "select_columns"), (2, "clip_rows")]
    assert log[0]["args"] == {"names": ["b", "a", "zz"]}
    assert list(log[0]) == ["step", "function", "args", "columns_after", "shape_after"]
    assert log[1]["columns_after"] == ["b", "a"] and type(log[1]["columns_after"]) is list
    assert log[1]["shape_after"] == (2, 2) and isinstance(log[1]["shape_after"], tuple)
    assert engine.get_result() is engine.df


def test_select_columns_without_known_names_keeps_all_and_still_logs(frame):
    engine = TidyEngine(frame).select_columns(["zz"])
    assert list(engine.df.columns) == ["a", "b", "c"]
    assert len(engine.execution_log) == 1


def test_wrong_calls_raise_type_error(frame):
    engine = TidyEngine(frame)
    with pytest.raises(TypeError, match="unexpected keyword argument 'row'"):
        engine.promote_header(row=1)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'max_rows'"):
        engine.clip_rows()
    assert engine.execution_log == []


def test_failing_operation_appends_no_entry(frame):
    engine = TidyEngine(frame)
    with pytest.raises(IndexError):
        engine.promote_header(99)
    assert engine.execution_log == []


# --- drop_empty_rows, clip_rows --------------------------------------------------------


@pytest.mark.parametrize(
    "threshold, n_cols, required",
    [
        (0.9, 1, 1), (0.9, 20, 1), (0.9, 21, 2), (0.9, 30, 2), (0.9, 31, 3), (0.9, 100, 9),
        (0.8, 10, 1), (0.8, 11, 2), (0.8, 20, 3), (0.8, 30, 5),
        (0.5, 10, 5), (0.5, 11, 5), (1, 50, 1), (2, 50, 1), (0, 7, 7),
    ],
)
def test_drop_empty_rows_requires_the_truncated_count(threshold, n_cols, required):
    # Row i holds i filled cells, so the first kept row shows the required count.
    rows = [[1.0] * i + [np.nan] * (n_cols - i) for i in range(n_cols + 1)]
    engine = TidyEngine(pd.DataFrame(rows)).drop_empty_rows(threshold)
    assert engine.df.index[0] == required
    assert engine.execution_log[0]["args"] == {"threshold": threshold}


def test_drop_empty_rows_keeps_empty_strings_and_index_and_defaults_to_0_9():
    df = pd.DataFrame({"a": ["", None, "x"], "b": [None, pd.NaT, None]}, index=[5, 6, 7])
    engine = TidyEngine(df).drop_empty_rows()
    assert list(engine.df.index) == [5, 7]
    assert engine.execution_log[0]["args"] == {"threshold": 0.9}
    assert TidyEngine(pd.DataFrame(index=[0, 1])).drop_empty_rows().df.empty


@pytest.mark.parametrize(
    "max_rows, index",
    [(3, [10, 20, 30]), (5, [10, 20, 30]), (2, [0, 1]), (0, []), (-1, [0, 1])],
)
def test_clip_rows(frame, max_rows, index):
    engine = TidyEngine(frame).clip_rows(max_rows)
    assert list(engine.df.index) == index
    assert list(engine.df.columns) == ["a", "b", "c"]


# --- clean_text, replace_values ----------------------------------------------------------


@pytest.mark.parametrize(
    "value, ops, expected",
    [
        (" Ab ", ["lower", "strip"], "ab"),
        ("  a \t b ", ["remove_extra_spaces"], " a b "),
        (" Ab ", ["STRIP"], " Ab "),
        (np.nan, ["lower"], "nan"),
        (12, ["strip"], "12"),
    ],
)
def test_clean_text_ops(value, ops, expected):
    engine = TidyEngine(pd.DataFrame({"a": [value]})).clean_text(["a", "zz"], ops)
    assert engine.df["a"].iloc[0] == expected
    assert engine.execution_log[0]["args"] == {"columns": ["a"], "ops": ops}


def test_clean_text_skips_duplicate_labels_with_a_warning(caplog):
    df = pd.DataFrame([[" x ", " y "]], columns=["a", "a"])
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        engine = TidyEngine(df).clean_text(["a"], ["strip"])
    assert engine.df.iloc[0].tolist() == [" x ", " y "]
    records = [r for r in caplog.records if r.name == LOGGER]
    assert [(r.msg, r.args) for r in records] == [("clean_text: skipping duplicate column '%s'", ("a",))]


def test_clean_text_changes_an_earlier_result_in_place(frame):
    engine = TidyEngine(frame)
    earlier = engine.get_result()
    engine.clean_text(["a"], ["strip"])
    assert earlier["a"].iloc[0] == "Ab"


def test_replace_values(frame):
    engine = TidyEngine(frame).replace_values("b", 2, 20).replace_values("zz", 1, 2)
    assert engine.df["b"].tolist() == [1, 20, 3]
    assert engine.execution_log[1]["args"] == {"column": "zz", "old": 1, "new": 2}
    assert TidyEngine(frame).replace_values("b", [1, 3], 0).df["b"].tolist() == [0, 2, 0]


# --- promote_header, flatten_header and unique labels ------------------------------------


def test_promote_header_names_cells_and_makes_them_unique():
    df = pd.DataFrame([[np.nan, " Name ", "", "NaN", "Name", 2020, " nan "], list(range(7))], index=[4, 9])
    engine = TidyEngine(df).promote_header()
    names = ["__col_0__", "Name", "__col_2__", "__col_3__", "Name_1", "2020", "nan"]
    assert list(engine.df.columns) == names
    assert list(engine.df.index) == [0]
    assert engine.execution_log[0]["args"] == {"row_index": 0, "cleaned_columns": names}


@pytest.mark.parametrize(
    "header, expected",
    [
        (["a", "a", "a"], ["a", "a_1", "a_2"]),
        # A generated name never takes a label the header already has.
        (["a", "a_1", "a"], ["a", "a_1", "a_2"]),
        (["a", "a", "a_1"], ["a", "a_2", "a_1"]),
        (["b", "a", "b", "b_1", "b"], ["b", "a", "b_2", "b_1", "b_3"]),
    ],
)
def test_header_labels_are_always_unique(header, expected):
    engine = TidyEngine(pd.DataFrame([["t"] * len(header), ["u"] * len(header), header, [1] * len(header)]))
    engine.promote_header(2)
    assert list(engine.df.columns) == expected
    assert engine.df.index.tolist() == [0]


def test_flatten_header_fills_down_not_across():
    df = pd.DataFrame(
        [["Region", np.nan, "2020", np.nan], [np.nan, "City", "Q1", "Q2"], ["N", "Lyon", 1, 2]], index=[7, 8, 9]
    )
    engine = TidyEngine(df).flatten_header(0, 1)
    assert list(engine.df.columns) == ["Region", "City", "2020 Q1", "Q2"]
    assert engine.df.index.tolist() == [0]
    assert engine.execution_log[0]["args"] == {"start_row": 0, "end_row": 1, "new_columns": ["Region", "City", "2020 Q1"]}
    assert list(TidyEngine(df).flatten_header(0, 1, "_").df.columns)[2] == "2020_Q1"


@pytest.mark.parametrize(
    "column, label",
    [
        (["Total", "Total"], "Total"),
        (["A", "B", "A"], "A B A"),
        (["", "nan", "None", "Unnamed: 3"], "col_0"),
        ([None, "NaN", " x ", None], "x"),
        ([2020, 2020.0, "2020"], "2020 2020.0 2020"),
    ],
)
def test_flatten_header_label_rules(column, label):
    df = pd.DataFrame({"h": column + ["data"]})
    engine = TidyEngine(df).flatten_header(0, len(column) - 1)
    assert list(engine.df.columns) == [label]
    assert engine.df.iloc[:, 0].tolist() == ["data"]


def test_flatten_header_past_the_end_and_repeated_labels():
    df = pd.DataFrame([["Q1", "Q1"], [1, 2], [3, 4], [5, 6]])
    assert list(TidyEngine(df).flatten_header(0, 0).df.columns) == ["Q1", "Q1_1"]
    engine = TidyEngine(df).flatten_header(2, 3)
    assert engine.df.empty and list(engine.df.columns) == ["3 5", "4 6"]
    engine = TidyEngine(df).flatten_header(10, 12)
    assert list(engine.df.columns) == ["col_0", "col_1"] and len(engine.df) == 0


# --- unpivot, transposes, fill, rename, constants --------------------------------------------


def test_unpivot_data_is_pandas_melt():
    df = pd.DataFrame({"id": [1, 2], "2019": [5, 6], "2020": [7, 8], "other": [0, 0]})
    engine = TidyEngine(df).unpivot_data(["id"], ["2019", "2020"], "year", "value")
    tm.assert_frame_equal(engine.df, df.melt(id_vars=["id"], value_vars=["2019", "2020"], var_name="year", value_name="value"))
    assert engine.df["year"].tolist() == ["2019", "2019", "2020", "2020"]
    with pytest.raises(KeyError):
        TidyEngine(df).unpivot_data(["zz"], ["2019"], "year", "value")


def test_transpose_table_drops_the_old_labels():
    engine = TidyEngine(pd.DataFrame({"k": ["a", "b"], "v": [1, 2]})).transpose_table()
    assert list(engine.df.columns) == [0, 1] and engine.df.index.tolist() == [0, 1]
    assert engine.df.iloc[0].tolist() == ["a", "b"]
    assert engine.execution_log[0]["args"] == {}


def test_transpose_grid():
    df = pd.DataFrame({"metric": ["a", "b", "a"], "2019": [1, 2, 3], "2020": [4, 5, 6]})
    engine = TidyEngine(df).transpose_grid()
    assert list(engine.df.columns) == ["observation", "a", "b", "a_1"]
    assert engine.df["observation"].tolist() == ["2019", "2020"]
    assert engine.df["a_1"].tolist() == [3, 6]
    assert engine.df.columns.name is None
    assert list(TidyEngine(df).transpose_grid("year").df.columns)[0] == "year"
    with pytest.raises(IndexError):
        TidyEngine(pd.DataFrame(index=[0])).transpose_grid()


def test_fill_forward_rename_and_constant():
    df = pd.DataFrame({"a": ["x", None, None], "b": [None, 1.0, None]})
    engine = TidyEngine(df).fill_forward(["a", "zz"])
    assert engine.df["a"].tolist() == ["x", "x", "x"] and engine.df["b"].isna().tolist() == [True, False, True]
    assert engine.execution_log[0]["args"] == {"columns": ["a"]}
    assert list(TidyEngine(df).rename_columns({"a": "b"}).df.columns) == ["b", "b"]
    engine = TidyEngine(df).add_constant("source", "sheet1").add_constant("a", 0)
    assert engine.df["source"].tolist() == ["sheet1"] * 3 and engine.df["a"].tolist() == [0, 0, 0]
    assert list(engine.df.columns) == ["a", "b", "source"]


# --- cast_types ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "values, word, expected",
    [
        (["12.5", 3, "n/a"], "float", [12.5, 3.0, np.nan]),
        ([1, "2", "x"], "int", [1.0, 2.0, np.nan]),
        ([True, np.nan], "boolean", ["True", "nan"]),
        ([1.5, None, "t"], "Float", ["1.5", "None", "t"]),
    ],
)
def test_cast_types_words(values, word, expected):
    engine = TidyEngine(pd.DataFrame({"a": values, "b": [1] * len(values)})).cast_types({"a": word, "zz": "int"})
    tm.assert_series_equal(engine.df["a"], pd.Series(expected, name="a"), check_dtype=False)
    assert engine.execution_log[0]["args"] == {"mapping": {"a": word, "zz": "int"}}


def test_cast_int_keeps_integers_only_when_all_are_whole():
    assert TidyEngine(pd.DataFrame({"a": [1, "2"]})).cast_types({"a": "int"}).df["a"].dtype == np.int64


@pytest.mark.parametrize(
    "values, expected",
    [
        (["13/02/2024", "01/03/2024"], ["2024-02-13", "2024-03-01"]),
        (["02/13/2024", "03/01/2024"], ["2024-02-13", "2024-03-01"]),
        (["01/02/2024"], ["2024-01-02"]),
        (["13/02/2024", "garbage"], ["2024-02-13", None]),
    ],
)
def test_cast_dates_detect_day_first(values, expected):
    engine = TidyEngine(pd.DataFrame({"day": values})).cast_types({"day": "date"})
    tm.assert_series_equal(engine.df["day"], pd.Series(pd.to_datetime(expected), name="day"))


def test_cast_skips_duplicate_labels():
    df = pd.DataFrame([["1", "2"]], columns=["a", "a"])
    assert TidyEngine(df).cast_types({"a": "float"}).df.iloc[0].tolist() == ["1", "2"]


def test_failed_conversion_warns_and_later_pairs_run(monkeypatch, caplog):
    import vantorel.colsense

    monkeypatch.delattr(vantorel.colsense, "_detect_dayfirst")
    df = pd.DataFrame({"day": ["13/02/2024"], "n": ["4"]})
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        engine = TidyEngine(df).cast_types({"day": "date", "n": "float"})
    assert engine.df["day"].tolist() == ["13/02/2024"] and engine.df["n"].tolist() == [4.0]
    (record,) = [r for r in caplog.records if r.name == LOGGER]
    assert record.msg == "Could not cast %s to %s: %s" and record.args[:2] == ("day", "date")
    # `from vantorel.colsense import _detect_dayfirst` without the name: an ImportError, as in Python.
    assert isinstance(record.args[2], ImportError)
    assert str(record.args[2]) == "cannot import name '_detect_dayfirst' from 'vantorel.colsense'"


def test_cast_types_with_none_mapping_raises_before_logging():
    engine = TidyEngine(pd.DataFrame({"a": [1]}))
    with pytest.raises(AttributeError):
        engine.cast_types(None)
    assert engine.execution_log == []


# --- filter_by_keyword, drop_trailing_summary_rows ------------------------------------------


@pytest.fixture
def labelled():
    return pd.DataFrame({"label": ["North", "Total", "South", "Grand TOTAL", None, "subtotals"], "v": range(6)})


@pytest.mark.parametrize(
    "keywords, exclude, kept",
    [
        (["total"], True, [0, 2, 4]),
        (["total"], False, [1, 3, 5]),
        ([""], True, []),
        (["outh"], True, [0, 1, 3, 4, 5]),
        ([], True, [0, 1, 2, 3, 4, 5]),
        ([], False, []),
        (["nor", "sou"], True, [1, 3, 4, 5]),
    ],
)
def test_filter_by_keyword(labelled, keywords, exclude, kept):
    engine = TidyEngine(labelled).filter_by_keyword("label", keywords, exclude)
    assert engine.df.index.tolist() == kept
    assert engine.execution_log[0]["args"] == {"column": "label", "keywords": keywords, "exclude": exclude}


def test_filter_by_keyword_edge_cases(labelled):
    assert len(TidyEngine(labelled).filter_by_keyword("zz", ["total"]).df) == 6
    with pytest.raises(AttributeError):
        TidyEngine(labelled).filter_by_keyword("label", [3])
    # A keyword after one that already matched every row is never read.
    assert TidyEngine(labelled).filter_by_keyword("label", ["", 3]).df.empty


def test_drop_trailing_summary_rows(caplog):
    df = pd.DataFrame({"name": ["a", "b", np.nan, "  ", "nan"], "v": range(5)}, index=[5, 6, 7, 8, 9])
    with caplog.at_level(logging.INFO, logger=LOGGER):
        engine = TidyEngine(df).drop_trailing_summary_rows(["name"])
    assert engine.df["name"].tolist() == ["a", "b"] and engine.df.index.tolist() == [0, 1]
    assert [(r.msg, r.args) for r in caplog.records if r.name == LOGGER] == [
        ("drop_trailing_summary_rows: removed %d trailing row(s)", (3,))
    ]


@pytest.mark.parametrize(
    "names, identity, kept, logged",
    [
        (["a", " nan "], ["name"], 2, True),
        (["a", None], [], 2, False),
        (["a", None], ["zz"], 2, False),
        ([None, ""], ["name"], 0, True),
        ([None, "a", None], ["name", "v"], 3, True),
    ],
)
def test_drop_trailing_summary_rows_cases(names, identity, kept, logged):
    df = pd.DataFrame({"name": names, "v": range(len(names))})
    engine = TidyEngine(df).drop_trailing_summary_rows(identity)
    assert len(engine.df) == kept
    assert len(engine.execution_log) == int(logged)


_SHRINKING_HEADER = """
    from vantorel.collection.excel.sheetflow import TidyEngine

    SHARED = []

    class Cell:
        # str() of a header cell empties the list the table handed out.
        def __str__(self):
            SHARED.clear()
            return "x"

    class Flags:
        def __init__(self, flags):
            self.flags = flags

        def to_numpy(self, *args, **kwargs):
            return self

        def tolist(self):
            return self.flags

    class Sheet:
        columns = ["a", "b"]
        shape = (2, 2)

        def __init__(self):
            self.iloc = self

        def __getitem__(self, key):
            return self

        def copy(self):
            return self

        def reset_index(self, drop=False):
            return self

        def to_numpy(self, *args, **kwargs):
            return self

        def tolist(self):
            return SHARED

        def isna(self):
            return Flags(FLAGS)

    engine = TidyEngine(Sheet())
"""


@pytest.mark.parametrize(
    "setup, call",
    [
        pytest.param(
            'SHARED[:] = [[Cell(), "b"], ["c", "d"]]; FLAGS = [[False, False], [False, False]]',
            "engine.flatten_header(0, 1)",
            id="flatten_header",
        ),
        pytest.param(
            'SHARED[:] = [Cell(), "b"]; FLAGS = [False, False]',
            "engine.promote_header(0)",
            id="promote_header",
        ),
    ],
)
def test_header_cells_read_from_lists_that_shrink_while_read(setup, call):
    import textwrap

    from hostile import run_fresh

    code = textwrap.dedent(_SHRINKING_HEADER) + f"\n{setup}\n{call}\nprint(engine.get_execution_log()[-1]['function'])\n"
    assert run_fresh(code) == [call.split(".")[1].split("(")[0]]


class _StripsToNumber(str):
    def strip(self, *chars):
        return 5


class _HeaderLabel:
    def __str__(self):
        return _StripsToNumber("q")


def test_a_header_cell_whose_stripped_text_is_no_str_raises_type_error():
    # The failed length check left its error pending while more Python code ran.
    engine = TidyEngine(pd.DataFrame([[_HeaderLabel(), "b"], [1, 2]]))
    with pytest.raises(TypeError):
        engine.promote_header(0)
