"""Column dtype inference: null tokens, dates (eight-digit, day-first, text),
numbers, booleans and epoch numbers in date-named columns."""

import decimal
import re
import warnings

import numpy as np
import pandas as pd
import pandas.testing as tm
import pytest

from vantorel import colsense


def infer(**columns):
    return colsense.infer_dtypes(pd.DataFrame(columns))


def test_returns_the_same_frame_and_leaves_other_kinds_alone():
    df = pd.DataFrame({"n": [1, 2, 3], "b": [True, False, True], "t": pd.to_datetime(["2024-01-01"] * 3)})
    before = df.copy()
    assert colsense.infer_dtypes(df) is df
    tm.assert_frame_equal(df, before)


@pytest.mark.parametrize(
    "values, expected",
    [
        (["2024-01-31", "2024-02-29", "2023-12-01"], ["2024-01-31", "2024-02-29", "2023-12-01"]),
        (["31/01/2024", "01/02/2024", "15/03/2024"], ["2024-01-31", "2024-02-01", "2024-03-15"]),
        (["01/02/2024", "03/04/2024", "05/06/2024"], ["2024-01-02", "2024-03-04", "2024-05-06"]),
        (["20240131", "20240201", "20231201"], ["2024-01-31", "2024-02-01", "2023-12-01"]),
        (["20240131", "20240201", "20231201", "20240431", "20240101"], ["2024-01-31", "2024-02-01", "2023-12-01", None, "2024-01-01"]),
        (
            ["2024-01-31T10:00:00+02:00", "2024-02-01T00:00:00+00:00", "2024-03-01T01:00:00+01:00"],
            ["2024-01-31 08:00", "2024-02-01 00:00", "2024-03-01 00:00"],
        ),
    ],
)
def test_dates(values, expected):
    df = infer(d=values)
    tm.assert_series_equal(df["d"], pd.Series(pd.to_datetime(expected), name="d"))


@pytest.mark.parametrize(
    "values, dtype, expected",
    [
        (["1", "2", "3"], "Int64", [1, 2, 3]),
        (["1.0", "2.0", "3.0"], "Int64", [1, 2, 3]),
        (["1", "2", "3.5"], "float64", [1.0, 2.0, 3.5]),
        (["0", "1", "1", "0"], "Int64", [0, 1, 1, 0]),
        (["12345678", "12345679", "12345670"], "Int64", [12345678, 12345679, 12345670]),
        (["1", "2", "3", "4", "x"], "Int64", [1, 2, 3, 4, None]),
    ],
)
def test_numbers(values, dtype, expected):
    df = infer(n=values)
    assert str(df["n"].dtype) == dtype
    tm.assert_series_equal(df["n"], pd.Series(expected, name="n").astype(dtype))


def test_booleans_and_text_that_stays():
    df = infer(b=["yes", "No", " TRUE ", "0"], t=["yes", "no", "maybe", "no"])
    assert df["b"].tolist() == [True, False, True, False] and str(df["b"].dtype) == "boolean"
    assert df["t"].tolist() == ["yes", "no", "maybe", "no"]


def test_null_tokens_become_na_even_in_short_columns():
    df = infer(a=["N/A", "null", " ", "#VALUE!", "x", "y", "z"], short=["n/a", "x", "y", None, None, None, None])
    assert df["a"].tolist()[:4] == [pd.NA] * 4 and df["a"].tolist()[4:] == ["x", "y", "z"]
    assert df["short"].tolist()[0] is pd.NA and df["short"].tolist()[1:3] == ["x", "y"]


def test_string_dtype_columns_are_inferred_too():
    df = pd.DataFrame({"s": pd.array(["1", "2", "<NA>", "3"], dtype="string")})
    colsense.infer_dtypes(df)
    assert str(df["s"].dtype) == "Int64" and df["s"].isna().tolist() == [False, False, True, False]


@pytest.mark.parametrize(
    "name, values, converted",
    [
        ("Created_Time", [1.70e9, 1.72e9, 1.75e9], "s"),
        ("event_timestamp", [1.70e12, 1.72e12, 1.75e12], "ms"),
        ("createdDate", [1700000000, 1710000000, 1720000000], "s"),
        ("DATETIME", [1700000000, 1710000000, 1720000000], "s"),
        ("HTTPDate", [1700000000, 1710000000, 1720000000], "s"),
        ("last update time", [1.70e12, 1.72e12, 1.75e12], "ms"),
        ("value", [1.70e9, 1.72e9, 1.75e9], None),
        ("time", [1e9 - 1, 1.5e9, 1.7e9], None),
        # Names that merely contain the letters are no dates.
        ("update_count", [1.70e9, 1.72e9, 1.75e9], None),
        ("runtime_ms", [1.70e12, 1.72e12, 1.75e12], None),
        ("Timestamps", [1.70e9, 1.72e9, 1.75e9], None),
    ],
)
def test_epoch_columns_need_a_date_or_time_word(name, values, converted):
    df = colsense.infer_dtypes(pd.DataFrame({name: values}))
    if converted is None:
        assert df[name].tolist() == values
    else:
        tm.assert_series_equal(df[name], pd.Series(pd.to_datetime(values, unit=converted), name=name))


def test_epoch_text_and_missing_values():
    df = infer(event_time=["1700000000", "1710000000", "1720000000"])
    assert df["event_time"].dt.year.tolist() == [2023, 2024, 2024]
    df = colsense.infer_dtypes(pd.DataFrame({"date": [1.7e9, np.nan, 1.71e9, 1.72e9]}))
    assert df["date"].isna().tolist() == [False, True, False, False]


@pytest.mark.parametrize(
    "values, dayfirst",
    [
        (["13/05/2024"], True),
        (["05/13/2024", "13/05/2024"], False),
        (["01/02/2024", "03/04/2024"], False),
        (["x", "2024-01-01", " 31.12.2024"], True),
        (["31/31/2024"], True),
        ([], False),
        (["01/02/2024"] * 500 + ["13/01/2024"], False),
        ([13.5], False),
    ],
)
def test_detect_dayfirst(values, dayfirst):
    assert colsense._detect_dayfirst(pd.Series(values, dtype=object)) is dayfirst


def test_detect_dayfirst_needs_a_series():
    with pytest.raises(AttributeError):
        colsense._detect_dayfirst(["13/01/2024"])


def test_helpers_and_constants():
    assert colsense._looks_numeric(pd.Series(["1", "2", "3", "4", "x"])) is False
    assert colsense._looks_numeric(pd.Series([" 1", "2"])) is True
    assert colsense._is_yyyymmdd_candidate(pd.Series(["20240101", "2024010"])) is False
    assert colsense._is_string_like(np.dtype(object)) and colsense._is_string_like(pd.StringDtype())
    assert not colsense._is_string_like(np.dtype("int64"))
    assert colsense._DMY_RE.pattern == r"^(\d{1,2})[/\-.](\d{1,2})[/\-.]"
    assert colsense._NULL_STRINGS == frozenset(
        {"none", "nan", "null", "n/a", "na", "#n/a", "#na", "#value!", "missing", "undefined", "<na>"}
    )
    assert colsense._BOOL_VALUES == {"true", "false", "0", "1", "yes", "no"}
    assert isinstance(colsense._DATE_TIME_NAME_RE, re.Pattern)
    assert (colsense._MIN_VALUES, colsense._SAMPLE_SIZE, colsense._THRESHOLD) == (3, 50, 0.8)


def test_sample_decides_and_is_seeded():
    values = ["2024-01-%02d" % (i % 28 + 1) for i in range(200)] + ["garbage"] * 10
    first = infer(d=values)["d"]
    second = infer(d=values)["d"]
    tm.assert_series_equal(first, second)
    assert first.isna().sum() == 10


def test_try_functions_leave_the_column_on_failure():
    df = pd.DataFrame({"a": ["x", "y", "z"]})
    sample = df["a"]
    assert colsense._try_datetime(df, "a", sample) is False
    assert colsense._try_numeric(df, "a", sample) is False
    assert colsense._try_boolean(df, "a", sample) is False
    assert colsense._try_unix_timestamp(df, "a") is False
    assert df["a"].tolist() == ["x", "y", "z"]


def test_an_empty_sample_converts_nothing():
    df = pd.DataFrame({"a": ["1", "2"]})
    empty = pd.Series([], dtype=object)
    assert colsense._try_numeric(df, "a", empty) is False
    assert colsense._try_datetime(df, "a", empty) is False
    assert df["a"].tolist() == ["1", "2"]


def test_null_tokens_of_a_column_whose_value_list_shrinks_while_read():
    # str() of a cell empties the list that tolist() handed out; run apart, so
    # that a crash fails this test only.
    from hostile import run_fresh

    code = """
        from vantorel import colsense

        SHARED = []

        class Cell:
            def __str__(self):
                SHARED.clear()
                return "x"

        class Present:
            def any(self):
                return True

            def tolist(self):
                return [True, True, True]

        class Column:
            def notna(self):
                return Present()

            def tolist(self):
                return SHARED

        SHARED[:] = [Cell(), "b", "c"]
        print(colsense._normalize_null_strings({"a": Column()}, "a"))
        """
    assert run_fresh(code) == ["None"]


def test_a_null_token_check_on_a_text_whose_lowered_form_is_no_str_raises_type_error():
    # The failed length check left its error pending while more Python code ran.
    class Lowered(str):
        def strip(self, *chars):
            return self

        def lower(self):
            return 5

    class Cell:
        def __str__(self):
            return Lowered("é")

    df = pd.DataFrame({"a": [Cell(), "b"]})
    with pytest.raises(TypeError):
        colsense._normalize_null_strings(df, "a")


NULL_TOKENS = {"none", "nan", "null", "n/a", "na", "#n/a", "#na", "#value!", "missing", "undefined", "<na>"}


def pandas_null_mask(column):
    """Which cells the null normalisation must clear, by plain pandas."""
    present = column.notna()
    lowered = column[present].astype(str).str.strip().str.lower()
    return (lowered.isin(NULL_TOKENS) | (lowered == "")).reindex(column.index, fill_value=False)


def shared_texts(count):
    # The CSV reader hands out one object per distinct text, so a column repeats
    # the same objects many times; several hundred distinct ones share slots of
    # any per-object memo.
    import random

    rng = random.Random(7)
    pool = [f"label{i}" for i in range(400)] + [" N/A ", "na", "NULL", "", "  ", "Missing", "<NA>", "none ",
                                                "\u00a0n/a\u00a0", "ÑA", "nä", "north", "nan", "#VALUE!"]
    return [rng.choice(pool) for _ in range(count)]


@pytest.mark.parametrize(
    "values",
    [
        shared_texts(5000),
        shared_texts(3000) + [None, float("nan"), pd.NA] * 10,
        # Cells that only pandas can tell missing or not: its own notna decides.
        ["n/a", decimal.Decimal("NaN"), pd.NaT, "x", 3, "null", 4.5, "z"] * 20,
    ],
    ids=["shared texts", "texts and missing values", "other objects"],
)
def test_null_tokens_match_plain_pandas(values):
    df = pd.DataFrame({"c": pd.Series(values, dtype=object, index=range(100, 100 + len(values)))})
    expected = df["c"].copy()
    expected[pandas_null_mask(df["c"])] = pd.NA
    colsense._normalize_null_strings(df, "c")
    tm.assert_series_equal(df["c"], expected)


def test_present_cells_are_found_without_pandas_as_with_it():
    # Numbers behind null tokens and missing values, under a label index: the
    # present cells are what the conversion reads.
    values = ["1", None, "n/a", "3", float("nan"), "4", " NULL "] * 30
    df = pd.DataFrame({"n": values}, index=[f"r{i}" for i in range(len(values))])
    expected = df["n"].copy()
    expected[pandas_null_mask(df["n"])] = pd.NA
    expected = pd.to_numeric(expected, errors="coerce").astype("Int64")
    tm.assert_series_equal(colsense.infer_dtypes(df)["n"], expected)


@pytest.mark.parametrize(
    "values, dayfirst",
    [
        # The deciding value lies beyond the first rows, after missing ones.
        ([None] * 700 + ["01/02/2024", "13/05/2024"] + ["01/02/2024"] * 60, True),
        # Missing values between the first 500 present ones: the 501st is not read.
        (["01/02/2024", None] * 500 + ["13/01/2024"] * 60, False),
        (["01/02/2024", "n/a"] * 499 + ["13/01/2024"] * 60, True),
    ],
    ids=["late decider", "decider past 500 present", "decider is the 500th present"],
)
def test_day_first_reads_the_first_500_present_values(values, dayfirst):
    df = infer(d=values)
    raw = pd.Series(values, dtype=object, name="d")
    raw[pandas_null_mask(raw)] = pd.NA
    expected = pd.to_datetime(raw, dayfirst=dayfirst, utc=True, errors="coerce").dt.tz_localize(None)
    tm.assert_series_equal(df["d"], expected)


@pytest.mark.parametrize(
    "values, boolean",
    [
        (["yes", "no"] * 40 + ["maybe"], False),
        (["maybe"] + ["yes", "no"] * 40, False),
        (["yes", "no"] * 40 + [" TRUE "], True),
    ],
)
def test_boolean_test_reads_every_value(values, boolean):
    df = infer(b=values)
    if boolean:
        assert str(df["b"].dtype) == "boolean" and df["b"].tolist() == [True, False] * 40 + [True]
    else:
        assert df["b"].tolist() == values


BOOLEAN_WORDS = {"true": True, "yes": True, "1": True, "false": False, "no": False, "0": False}


def pandas_try_boolean(df, col, non_null):
    """The boolean test and mapping in plain pandas, every cell read by its text
    form; missing cells become missing."""
    if not non_null.astype(str).str.strip().str.lower().isin(BOOLEAN_WORDS).all():
        return False
    column = df[col]
    present = column.notna()
    keys = column[present].astype(str).str.strip().str.lower()
    mapped = keys.map(BOOLEAN_WORDS).where(keys.isin(BOOLEAN_WORDS), column[present])
    values = column.to_numpy(dtype=object, copy=True)
    values[present.to_numpy()] = mapped.to_numpy(dtype=object)
    values[~present.to_numpy()] = None
    df[col] = pd.Series(values, index=column.index).astype("boolean").array
    return True


class Text(str):
    """A str subclass, as some readers hand out."""


class OwnStrip(str):
    def strip(self, *chars):
        return OwnStrip("yes")


class Shown:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


def distinct_objects(words, count):
    # Equal texts as distinct objects (as a JSON reader gives them), over
    # several of the blocks the native reading works in.
    return ["".join(list(words[i % len(words)])) for i in range(count)]


BOOLEAN_COLUMNS = {
    "mixed case and blanks": ["yes", "No", " TRUE ", "0", "FALSE", "\t1\n", "Yes", "nO"],
    "missing values": ["yes", None, "No", float("nan"), pd.NA, "1"],
    "missing values and markers": ["yes", None, "no", float("nan"), pd.NA, "n/a", " NULL ", "", "true"],
    "missing values only pandas tells": ["yes", pd.NaT, "no", decimal.Decimal("NaN"), np.float64("nan"), "true"],
    "numbers as text": [" 0", "1 ", "1", "0", "yes"],
    "every word": ["yes", "no", "true", "false", "0", "1", "YES", "NO", "TRUE", "FALSE"],
    "a label among words": ["yes", "no", "true", "false", "0", "1", "maybe"],
    "other objects": [True, "no", np.bool_(False), 1, b"yes", decimal.Decimal(0)],
    "numbers that are no words": [1.0, 0.0, "yes", "no"],
    "str subclasses": [Text("yes"), Text(" No "), "true"],
    "a subclass's own strip": [OwnStrip("maybe"), "yes", "no"],
    "objects shown as words": [Shown("yes"), Shown(" No "), "true"],
    "other scripts and spaces": ["\u00a0yes\u00a0", "no\u2003", "\x1cTRUE\x1f", "\u2028false", "\vno\f"],
    "look-alikes": ["\uff59\uff45\uff53", "no", "yes"],
    "a dotted capital": ["\u0130", "yes", "no"],
    "words over several blocks": distinct_objects(["yes", "No", "TRUE"], 10_000) + ["\u00a0false"],
    "a label after several blocks": ["yes", "no"] * 5_000 + ["maybe"],
}


@pytest.mark.parametrize("values", BOOLEAN_COLUMNS.values(), ids=BOOLEAN_COLUMNS.keys())
@pytest.mark.parametrize(
    "non_null",
    [lambda c: c.dropna(), lambda c: c, lambda c: c.dropna().head(2), lambda c: pd.Series(["yes", "0"])],
    ids=["present cells", "every cell", "first two present", "other tokens"],
)
def test_boolean_test_and_mapping_match_plain_pandas(values, non_null):
    index = [f"r{i}" for i in range(len(values))]
    ours = pd.DataFrame({"c": pd.Series(values, dtype=object, index=index)})
    theirs = ours.copy()
    try:
        expected = pandas_try_boolean(theirs, "c", non_null(theirs["c"]))
    except (TypeError, ValueError) as error:
        with pytest.raises(type(error)):
            colsense._try_boolean(ours, "c", non_null(ours["c"]))
        return
    assert colsense._try_boolean(ours, "c", non_null(ours["c"])) is expected
    tm.assert_frame_equal(ours, theirs)


@pytest.mark.parametrize(
    "name",
    ["mixed case and blanks", "missing values", "missing values and markers", "missing values only pandas tells", "a label among words",
     "str subclasses", "a subclass's own strip", "objects shown as words", "other scripts and spaces", "look-alikes",
     "words over several blocks", "a label after several blocks"],
)
def test_inferred_booleans_match_plain_pandas(name):
    column = pd.Series(BOOLEAN_COLUMNS[name], dtype=object, name="c")
    expected = pd.DataFrame({"c": column.where(~pandas_null_mask(column), pd.NA)})
    pandas_try_boolean(expected, "c", expected["c"].dropna())
    tm.assert_frame_equal(colsense.infer_dtypes(pd.DataFrame({"c": column})), expected)


def test_missing_values_only_pandas_tells_become_missing_booleans():
    # pd.NaT and Decimal("NaN") once stayed in the values given to the
    # "boolean" conversion, which refused them.
    df = infer(b=["yes", pd.NaT, "No", decimal.Decimal("NaN"), "TRUE"])
    assert str(df["b"].dtype) == "boolean" and df["b"].tolist() == [True, pd.NA, False, pd.NA, True]


def test_threads_that_parse_dates_at_once_leave_the_warning_filters_as_they_were():
    # The date parser's warnings are ignored by changing the filters of the
    # whole process. Threads that parse at once (a runner loading inputs on
    # worker threads) once put back each other's filters while parsing, and an
    # "ignore" could stay behind. A fresh interpreter, so that no thread
    # another test left behind changes them too. (A parser warning may still
    # show now and then: pandas' own catch_warnings on these threads, which
    # take no turns, can put back, while one parses, a list taken before its
    # entries went in.)
    from hostile import run_fresh

    lines = run_fresh("""
        import threading, warnings
        import pandas as pd
        from vantorel import colsense

        texts = pd.Series(["2021-01-05 10:00 UTC+2", "2021-02-03"] * 2000, dtype=object)
        start = threading.Barrier(4)
        kinds = []

        def parse():
            start.wait()
            for _ in range(10):
                kinds.append(str(colsense.infer_dtypes(pd.DataFrame({"when": texts}))["when"].dtype))

        with warnings.catch_warnings(record=True) as shown:
            warnings.simplefilter("always")
            filters = list(warnings.filters)
            threads = [threading.Thread(target=parse) for _ in range(4)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            print(warnings.filters == filters)
            del shown[:]
            warnings.warn("still shown", UserWarning)
            print([str(w.message) for w in shown])
        print(sorted(set(kinds)), len(kinds))
    """)
    assert lines[-3:] == ["True", "['still shown']", "['datetime64[ns]'] 40"]


# A parse held once its filter entries are in, while other threads use the
# warning filters; then what is left of them.
HELD_PARSE = """
    import threading, warnings
    import pandas as pd
    from vantorel import colsense

    texts = pd.Series(["2021-01-05 10:00 UTC+2", "2021-02-03"] * 3, dtype=object)
    inside, go = threading.Event(), threading.Event()
    plain = warnings._filters_mutated
    def watched(*args, **kwargs):
        plain(*args, **kwargs)
        first = warnings.filters[0] if warnings.filters else None
        if (threading.current_thread() is parser and not inside.is_set()
                and first is not None and first[0] == "ignore" and first[2] is FutureWarning):
            inside.set()  # the parser's filters are in
            go.wait(30)
    warnings._filters_mutated = watched
    before = list(warnings.filters)
    parser = threading.Thread(target=lambda: colsense.infer_dtypes(pd.DataFrame({"when": texts})))
    parser.start()
    inside.wait(30)
"""


def test_a_catch_warnings_of_another_thread_that_ends_after_the_parse_leaves_nothing_ignored():
    # pandas opens catch_warnings of its own, on threads that do not take the
    # parser's turns. One that begins while a thread parses dates and ends
    # after it once put back a list that still ignored the parser's warnings:
    # every UserWarning of the process was lost from then on.
    from hostile import run_fresh

    lines = run_fresh(HELD_PARSE + """
    with warnings.catch_warnings():
        go.set()
        parser.join()
    print(warnings.filters == before)
    with warnings.catch_warnings(record=True) as shown:
        warnings.warn("still shown", UserWarning)
    print([str(w.message) for w in shown])
    """)
    assert lines == ["True", "['still shown']"]


def test_copies_of_the_filters_other_threads_put_back_after_the_parse_ignore_nothing():
    # Two threads' catch_warnings that overlap the parse's end: the second
    # puts back the first's copy, taken while the parser's entries were in.
    # Those entries once ignored every UserWarning of the process from then
    # on; now they ignore nothing, and the next parse takes them out.
    from hostile import run_fresh

    lines = run_fresh(HELD_PARSE + """
    def holder(entered, leave):
        with warnings.catch_warnings():
            entered.set()
            leave.wait(30)
    events = [threading.Event() for _ in range(4)]
    first = threading.Thread(target=holder, args=events[:2])
    second = threading.Thread(target=holder, args=events[2:])
    first.start(); events[0].wait(30)
    second.start(); events[2].wait(30)
    go.set(); parser.join()
    events[1].set(); first.join()
    events[3].set(); second.join()
    with warnings.catch_warnings(record=True) as shown:
        warnings.warn("still shown", UserWarning)
    print([str(w.message) for w in shown])
    colsense.infer_dtypes(pd.DataFrame({"when": texts}))
    print(warnings.filters == before)
    """)
    assert lines == ["['still shown']", "True"]


def test_a_filter_another_thread_appends_during_the_parse_stays():
    # The parser's entries once equalled ("ignore", None, FutureWarning, None, 0):
    # warnings appends no filter equal to one it has, and the parser then took its own out.
    from hostile import run_fresh

    lines = run_fresh(HELD_PARSE + """
    warnings.filterwarnings("ignore", category=FutureWarning, append=True)
    go.set(); parser.join()
    print(warnings.filters[-1] == ("ignore", None, FutureWarning, None, 0), len(warnings.filters) == len(before) + 1)
    """)
    assert lines == ["True True"]


def test_a_child_forked_while_a_thread_parses_dates_parses_too():
    # The threads' turns at the warning filters are a lock; a child forked
    # while another thread holds it does not have that thread to wait for.
    from hostile import run_fresh

    lines = run_fresh("""
        import os, signal, sys, threading, time, warnings
        import pandas as pd

        texts = pd.Series(["2021-01-05", "2021-02-03"] * 3, dtype=object)
        pd.to_datetime(texts, utc=True, errors="coerce")  # what the parser imports, imported before the fork
        inside = threading.Event()
        plain = warnings._filters_mutated
        def slow_change(*args, **kwargs):
            plain(*args, **kwargs)
            if sys._getframe(1).f_code is parse.__code__ and not inside.is_set():
                inside.set()  # called by colsense itself (pandas' own calls have frames between)
                time.sleep(3)  # its turn is held meanwhile
        warnings._filters_mutated = slow_change
        from vantorel import colsense

        def parse():
            colsense.infer_dtypes(pd.DataFrame({"when": texts}))
        threading.Thread(target=parse, daemon=True).start()
        if not inside.wait(60):
            sys.exit("the parser never changed the warning filters")
        child = os.fork()
        if child == 0:
            signal.alarm(20)
            os._exit(0 if str(colsense.infer_dtypes(pd.DataFrame({"when": texts}))["when"].dtype) == "datetime64[ns]" else 1)
        print(os.waitpid(child, 0)[1])
    """, interpreter_start=True)
    assert lines[-1] == "0"


def test_boolean_test_beside_a_thread_that_rewrites_the_column():
    # The texts are matched with the interpreter's lock released: a thread that
    # replaces the column's cells meanwhile (freeing the old texts) must find
    # nothing read from them after they are gone.
    from hostile import run_fresh

    lines = run_fresh("""
        import threading
        import numpy as np
        import pandas as pd
        from vantorel import colsense

        cells = np.array(["yes", "no"] * 50_000, dtype=object)
        done = threading.Event()

        def rewrite():
            k = 0
            while not done.is_set():
                for i in range(0, len(cells), 7):
                    cells[i] = "".join(("Y", "es")) if k % 2 else "".join(("N", "o"))
                k += 1

        thread = threading.Thread(target=rewrite)
        thread.start()
        results = set()
        for _ in range(40):
            df = pd.DataFrame({"c": cells}, copy=False)
            results.add(colsense._try_boolean(df, "c", df["c"]))
            results.add(str(colsense.infer_dtypes(pd.DataFrame({"c": cells}, copy=False))["c"].dtype))
        done.set()
        thread.join()
        print(sorted(map(str, results)))
    """)
    assert lines == ["['True', 'boolean']"]


def pandas_numbers(values):
    """The numeric conversion in plain pandas: "Int64" when every parsed number
    is whole, the text as it was when that test raises."""
    column = pd.Series(values, dtype=object, name="n")
    full = pd.to_numeric(column, errors="coerce")
    non_null = full.dropna()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        try:
            whole = len(non_null) > 0 and non_null.eq(non_null.astype(int)).all()
        except ValueError:
            return column
    return full.astype("Int64") if whole else full


@pytest.mark.parametrize(
    "values",
    [
        ["1", "2", "inf"],
        ["1", "-inf", "2.5"],
        ["1", "2", "1e20"],
        ["1", "2", "-9223372036854775808"],
        ["1", "2", "9223372036854775807"],
        ["1", "2", "9223372036854775807.0"],
        ["1", "2", "18446744073709551615"],
        ["1", "2", "-0.0", None],
        ["1.0", "2.5", None, "4"],
        ["1", "2", "x", "3", "4"],
    ],
)
def test_whole_numbers_match_plain_pandas(values):
    tm.assert_series_equal(infer(n=values)["n"], pandas_numbers(values))


LONG_DIGITS = "7" * 400_000

COLUMNS_BESIDE_A_LONG_CELL = {
    "ISO dates": ["2024-01-%02d" % (i % 28 + 1) for i in range(60)],
    "day-first dates": ["%02d/01/2024" % (i % 28 + 1) for i in range(60)],
    "eight-digit dates": ["202401%02d" % (i % 28 + 1) for i in range(60)],
    "numbers": [str(i) for i in range(40)],
    "labels": [f"label{i}" for i in range(40)],
}


@pytest.mark.parametrize("values", COLUMNS_BESIDE_A_LONG_CELL.values(), ids=COLUMNS_BESIDE_A_LONG_CELL.keys())
@pytest.mark.parametrize("at", [0, 25])
def test_a_cell_too_long_for_a_date_reads_as_a_missing_one(values, at):
    # A date parser once took seconds over such a cell (its time grows with the
    # square of the length); here only the result is checked.
    got = infer(c=values[:at] + [LONG_DIGITS] + values[at:])["c"]
    expected = infer(c=values[:at] + [None] + values[at:])["c"]
    if expected.dtype == object:
        expected[at] = LONG_DIGITS  # text stays text, the long cell with it
    tm.assert_series_equal(got, expected)


@pytest.mark.parametrize("width", [256, 257])
def test_date_texts_up_to_256_characters_reach_the_parser(width):
    # Fixed-width exports pad their fields; longer texts are no dates.
    days = ["2024-01-%02d" % day for day in range(1, 11)]
    values = [day.ljust(width) for day in days]
    df = infer(d=values)
    if width <= 256:
        tm.assert_series_equal(df["d"], pd.Series(pd.to_datetime(days), name="d"))
    else:
        assert df["d"].tolist() == values

class TestColumnSummary:
    """The native summary behind the statistics store: (distinct, position of
    the first smallest, of the first largest), or None for what it leaves to pandas."""

    @pytest.mark.parametrize("values, expected", [
        (np.array([4, 1, 4, 9, 1]), (3, 1, 3)),
        (np.array([2.0, np.nan, -0.0, 0.0, 2.0]), (2, 2, 0)),
        (np.array([np.nan]), (0, -1, -1)),
        (np.array([True, True]), (1, 0, 0)),
        (np.array([False, True]), (2, 0, 1)),
        (np.array(["b", "a", "b"], dtype=object), (2, -1, -1)),
        (np.array([], dtype=np.float32), (0, -1, -1)),
        (np.array([np.iinfo(np.int64).min, 5, np.iinfo(np.int64).max]), (3, 0, 2)),
        (np.array([1, 2**64 - 1], dtype=np.uint64), (2, 0, 1)),
        (np.arange(10)[::-3], (4, 3, 0)),  # a negative stride: 9, 6, 3, 0
        (np.broadcast_to(np.array([2.5]), (4,)), (1, 0, 0)),  # a zero stride
        (np.array(["a", None], dtype=object), None),
        (np.array([1.5], dtype=np.float16), None),
        (np.array([1j]), None),
    ])
    def test_summaries(self, values, expected):
        assert colsense._column_summary(values) == expected

    def test_nat_is_missing_only_when_asked(self):
        times = np.array(["2024-01-02", "NaT", "2023-01-01"], dtype="datetime64[ns]").view(np.int64)
        assert colsense._column_summary(times, nat=True) == (2, 2, 0)
        assert colsense._column_summary(times) == (3, 1, 0)

    def test_odd_buffers_in_a_fresh_interpreter(self):
        from hostile import run_fresh

        lines = run_fresh("""
            import numpy as np
            from vantorel.colsense import _column_summary

            class Text(str):
                def __hash__(self):
                    raise RuntimeError("never hashed")

            cases = [
                np.zeros((2, 2)), np.array(5.0), "text", None, b"abca", bytearray(b"zz"),
                memoryview(b"ab").cast("c"), np.array(["a", Text("a")], dtype=object),
                np.array([b"a", "a"], dtype=object), np.zeros(3, dtype=[("a", "i4"), ("b", "f8")]),
                np.zeros(2, dtype="U3"), np.array([1, 2], dtype=">i8"),
            ]
            for case in cases:
                try:
                    print(repr(_column_summary(case)))
                except (TypeError, ValueError, BufferError) as error:
                    print(type(error).__name__)
        """)
        assert lines == ["ValueError", "ValueError", "TypeError", "TypeError", "(3, 0, 2)", "(1, 0, 0)",
                         "None", "None", "None", "None", "None", "None"]

    @pytest.mark.parametrize("dtype", ["int64", "int16", "uint32", "datetime64[ns]"])
    def test_array_written_by_another_thread_meanwhile(self, dtype):
        """The integers are read twice with the lock released: the extremes, then
        the distinct values in a table sized from them. A thread that writes
        values outside those extremes in between must not make the second pass
        index past the table; a summary is still given."""
        from hostile import run_fresh

        lines = run_fresh(f"""
            import sys, threading
            import numpy as np
            import pandas as pd
            from vantorel.metadata import MetadataExtractor

            n = 1_000_000
            column = pd.Series(np.arange(n) % 1000 + 100).astype("{dtype}")
            df = pd.DataFrame({{"a": column}})
            values = df["a"].to_numpy()
            if values.dtype.kind == "M":
                values = values.view(np.int64)
            assert np.shares_memory(values, df["a"].to_numpy())
            info = np.iinfo(values.dtype)
            stop = False

            def write():
                k = 0
                while not stop:
                    p = (k * 7919) % n
                    values[p] = info.max if k & 1 else info.min + 1
                    values[p] = 100 + p % 1000
                    k += 1

            sys.setswitchinterval(1e-6)
            writer = threading.Thread(target=write)
            writer.start()
            try:
                for _ in range(150):
                    (field,) = MetadataExtractor.extract(df)
                    assert 1000 <= field.distinctCount <= 1002, field.distinctCount
            finally:
                stop = True
                writer.join()
            print("summarised")
        """)
        assert lines == ["summarised"]
