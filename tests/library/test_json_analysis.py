"""JSON analysis of vantorel.library.

Covers `analyse_json` (the seven layouts with their exact records, the one-key
unwrap, dotted root keys, row counts against the `max_sample` sample, the
fallbacks when a table cannot be built), the type words of `_json_type` and
`_fields_from_sample_df`, the data-list search of `_find_data_array`, and
documents nested far deeper than the interpreter's recursion limit.
"""

import copy
import enum
import inspect
import math
from collections import OrderedDict

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from vantorel.library import _fields_from_sample_df, _find_data_array, _json_type, analyse_json

RECORD_KEYS = ["pattern", "fields", "row_count", "root_key", "columns"]


def analysis(pattern, fields=(), row_count=0, root_key=None, columns=...):
    """The expected record; `fields` as (name, dtype) pairs, `columns` by default
    the field names (None when there are no fields)."""
    if columns is ...:
        columns = [name for name, _ in fields] if fields else None
    return {
        "pattern": pattern,
        "fields": [{"name": name, "dtype": dtype} for name, dtype in fields],
        "row_count": row_count,
        "root_key": root_key,
        "columns": columns,
    }


def assert_analysis(got, expected):
    assert got == expected
    assert list(got) == RECORD_KEYS
    assert [list(field) for field in got["fields"]] == [["name", "dtype"]] * len(got["fields"])


def chain(depth, leaf, key="k"):
    """{key: {key: ... leaf}} `depth` levels deep, built without recursion."""
    doc = leaf
    for _ in range(depth):
        doc = {key: doc}
    return doc


class UnprintableKey:
    """A dict key whose str() fails, so no column name can be made from it."""

    def __str__(self):
        raise ValueError("no text for this key")

    __repr__ = object.__repr__


# ---------------------------------------------------------------------------
# analyse_json: the layouts


@pytest.mark.parametrize("doc", [None, [], {}, 42, 1.5, True, "text", [(1, 2)], [b"x", 1]])
def test_documents_without_rows_are_empty(doc):
    assert_analysis(analyse_json(doc), analysis("empty"))


def test_every_call_returns_a_new_record():
    first = analyse_json(None)
    first["fields"].append({"name": "x", "dtype": "STRING"})
    first["pattern"] = "changed"
    assert_analysis(analyse_json(None), analysis("empty"))


LIST_CASES = [
    # a list whose first element is a scalar: one "value" column typed by that element
    ([1, 2, 3], analysis("array_of_primitives", [("value", "INTEGER")], 3)),
    ([True, 1], analysis("array_of_primitives", [("value", "BOOLEAN")], 2)),
    ([None, 1], analysis("array_of_primitives", [("value", "STRING")], 2)),
    ([1.5, "x"], analysis("array_of_primitives", [("value", "FLOAT")], 2)),
    (["x", {"a": 1}], analysis("array_of_primitives", [("value", "STRING")], 2)),
    # a list of records: the columns of json_normalize with "_"
    ([{"a": 1, "b": {"c": 2.5}}], analysis("array_of_objects", [("a", "INTEGER"), ("b_c", "FLOAT")], 1)),
    ([{"a": 1}, {"b": {"c": True}}], analysis("array_of_objects", [("a", "FLOAT"), ("b_c", "BOOLEAN")], 2)),
    ([{"a": None}, {"a": "x"}], analysis("array_of_objects", [("a", "STRING")], 2)),
    ([{"a": None}, {"a": 1}], analysis("array_of_objects", [("a", "FLOAT")], 2)),
    ([{"a": True}, {}], analysis("array_of_objects", [("a", "BOOLEAN")], 2)),
    ([{"a": 1}, {"a": True}], analysis("array_of_objects", [("a", "INTEGER")], 2)),
    ([{"a": [1]}, {"a": "x"}], analysis("array_of_objects", [("a", "ARRAY")], 2)),
    ([{"a": {"b": None}}], analysis("array_of_objects", [("a_b", "STRING")], 1)),
    ([{"x": {"y": 1}, "k": None}], analysis("array_of_objects", [("k", "STRING"), ("x_y", "INTEGER")], 1)),
    ([{"a": 1}, 5, "x"], analysis("array_of_objects", [("a", "FLOAT")], 3)),
    ([{}], analysis("array_of_objects", [], 1, columns=[])),
    ([{"when": pd.Timestamp("2024-01-01")}], analysis("array_of_objects", [("when", "DATETIME")], 1)),
    # a list of rows: columns "0", "1", ... of the DataFrame built from the rows
    ([[1, "x"], [2, "y"]], analysis("array_of_objects", [("0", "INTEGER"), ("1", "STRING")], 2)),
    ([[1, None], [2, True]], analysis("array_of_objects", [("0", "INTEGER"), ("1", "BOOLEAN")], 2)),
    ([[1], [2, 3.5]], analysis("array_of_objects", [("0", "INTEGER"), ("1", "FLOAT")], 2)),
    ([[]], analysis("array_of_objects", [], 1, columns=[])),
]

DICT_CASES = [
    # one key holding records or rows: unwrapped, the key becomes the root key
    ({"items": [{"a": 1}]}, analysis("array_of_objects", [("a", "INTEGER")], 1, "items")),
    ({"p": [[0, 1], [1, 2]]}, analysis("array_of_objects", [("0", "INTEGER"), ("1", "INTEGER")], 2, "p")),
    ({"items": [[]]}, analysis("array_of_objects", [], 1, "items", columns=[])),
    # one key holding anything else
    ({"items": [1, 2]}, analysis("dict_of_simple_arrays", [("items", "INTEGER")], 2)),
    ({"items": [None, 2]}, analysis("dict_of_simple_arrays", [("items", "STRING")], 2)),
    ({"items": []}, analysis("single_key_list", [], 0, "items")),
    ({"items": [1, {"a": 1}]}, analysis("single_key_list", [("value", "INTEGER")], 2, "items")),
    ({"items": [(1, 2)]}, analysis("single_key_list", [], 1, "items")),
    # paired arrays: "index" typed by the first row of the first key, then one
    # column per key (width 2) or per position (wider); row count of the first key
    (
        {"t": [[0, 1.5], [1, 2.5]], "h": [[0, 40], [1, 41]]},
        analysis("dict_of_paired_arrays", [("index", "INTEGER"), ("t", "FLOAT"), ("h", "INTEGER")], 2),
    ),
    (
        {"p": [[0, 1, 2]], "q": [[0, 5]]},
        analysis(
            "dict_of_paired_arrays",
            [("index", "INTEGER"), ("p_1", "INTEGER"), ("p_2", "INTEGER"), ("q", "INTEGER")],
            1,
        ),
    ),
    (
        {"p": [["t0", True]], "q": [[1.5, "x", None]]},
        analysis(
            "dict_of_paired_arrays",
            [("index", "STRING"), ("p", "BOOLEAN"), ("q_1", "STRING"), ("q_2", "STRING")],
            1,
        ),
    ),
    (
        {"p": [[]], "q": [[1]]},
        analysis("dict_of_paired_arrays", [("index", "STRING"), ("p", "STRING"), ("q", "STRING")], 1),
    ),
    (
        {"a": [[0, 1]], "b": [[0, 1], [1, 2], [2, 3]]},
        analysis("dict_of_paired_arrays", [("index", "INTEGER"), ("a", "INTEGER"), ("b", "INTEGER")], 1),
    ),
    (
        {"a": [[0, 1], [1, 2]], "b": [[0, 1.5, "x"], [1, 2, 3, 4]]},
        analysis(
            "dict_of_paired_arrays",
            [("index", "INTEGER"), ("a", "INTEGER"), ("b_1", "FLOAT"), ("b_2", "STRING")],
            2,
        ),
    ),
    # simple arrays of one common length, typed by their first elements
    (
        {"a": [1, 2], "b": ["x", None]},
        analysis("dict_of_simple_arrays", [("a", "INTEGER"), ("b", "STRING")], 2),
    ),
    (
        {"a": [True, 1], "b": [1.5, 2]},
        analysis("dict_of_simple_arrays", [("a", "BOOLEAN"), ("b", "FLOAT")], 2),
    ),
    ({"a": [1, 2], "b": [3]}, analysis("nested_dict", [("a", "ARRAY"), ("b", "ARRAY")], 1)),
    # a list of records further down: analysed there, its dotted path as root key
    (
        {"meta": {"n": 1}, "data": {"rows": [{"x": 1}, {"x": 2}]}},
        analysis("array_of_objects", [("x", "INTEGER")], 2, "data.rows"),
    ),
    ({"x": 1, "rows": [{"a": 1}, {"a": 2}]}, analysis("array_of_objects", [("a", "INTEGER")], 2, "rows")),
    ({"items": {"rows": [{"a": 1}]}}, analysis("array_of_objects", [("a", "INTEGER")], 1, "items.rows")),
    (
        {"meta": 1, "a": {"b": {"c": [[1, 2.5]]}}},
        analysis("array_of_objects", [("0", "INTEGER"), ("1", "FLOAT")], 1, "a.b.c"),
    ),
    ({"a": [1, 2, 3], "b": [{"x": 1}]}, analysis("array_of_objects", [("x", "INTEGER")], 1, "b")),
    ({"a": [[0, 1]], "b": [1]}, analysis("array_of_objects", [("0", "INTEGER"), ("1", "INTEGER")], 1, "a")),
    # no list of records anywhere: the whole dict normalised into one row
    ({"a": 1, "b": {"c": [1, 2, 3]}}, analysis("nested_dict", [("a", "INTEGER"), ("b_c", "ARRAY")], 1)),
    (
        {"a": 1, "b": {"c": "x", "d": {"e": 2.5}}},
        analysis("nested_dict", [("a", "INTEGER"), ("b_c", "STRING"), ("b_d_e", "FLOAT")], 1),
    ),
    ({"x": {"y": 1}, "k": None}, analysis("nested_dict", [("k", "STRING"), ("x_y", "INTEGER")], 1)),
    ({"a": None, "b": True}, analysis("nested_dict", [("a", "STRING"), ("b", "BOOLEAN")], 1)),
    ({"a": {}}, analysis("nested_dict", [], 1, columns=[])),
]


@pytest.mark.parametrize("doc, expected", LIST_CASES + DICT_CASES)
def test_layouts(doc, expected):
    before = copy.deepcopy(doc)
    assert_analysis(analyse_json(doc), expected)
    assert doc == before


def test_dict_subclasses_are_dicts():
    doc = OrderedDict(meta=OrderedDict(n=1), data=OrderedDict(rows=[OrderedDict(x=1, y="a")]))
    assert_analysis(
        analyse_json(doc), analysis("array_of_objects", [("x", "INTEGER"), ("y", "STRING")], 1, "data.rows")
    )


# ---------------------------------------------------------------------------
# analyse_json: row counts and the sample

# 1000 records; from the 101st on, "a" turns float and a column "late" appears.
RECORDS = [{"a": 1}] * 100 + [{"a": 1.5, "late": "x"}] * 900


@pytest.mark.parametrize(
    "max_sample, fields",
    [
        (100, [("a", "INTEGER")]),
        (None, [("a", "FLOAT"), ("late", "STRING")]),
        (100_000, [("a", "FLOAT"), ("late", "STRING")]),
        (1, [("a", "INTEGER")]),
        (-900, [("a", "INTEGER")]),
        (-899, [("a", "FLOAT"), ("late", "STRING")]),
    ],
)
@pytest.mark.parametrize(
    "wrap, root_key",
    [
        (lambda rows: rows, None),
        (lambda rows: {"data": rows}, "data"),
        (lambda rows: {"meta": {"n": 1}, "d": {"rows": rows}}, "d.rows"),
    ],
    ids=["list", "one key", "nested"],
)
def test_fields_come_from_the_sample_and_rows_from_all(wrap, root_key, max_sample, fields):
    expected = analysis("array_of_objects", fields, 1000, root_key)
    assert_analysis(analyse_json(wrap(RECORDS), max_sample), expected)
    assert_analysis(analyse_json(wrap(RECORDS), max_sample=max_sample), expected)


def test_default_sample_is_the_first_hundred():
    assert analyse_json(RECORDS) == analyse_json(RECORDS, 100)
    assert analyse_json(RECORDS[:101])["columns"] == ["a"]


def test_an_empty_sample_gives_no_fields():
    assert_analysis(analyse_json([{"a": 1}, {"a": 2}], 0), analysis("array_of_objects", [], 2, columns=[]))


def test_rows_are_sampled_too():
    rows = [[1, "x"]] * 100 + [[2.5, "y", True]] * 5
    assert_analysis(
        analyse_json(rows), analysis("array_of_objects", [("0", "INTEGER"), ("1", "STRING")], 105)
    )
    assert_analysis(
        analyse_json(rows, None),
        analysis("array_of_objects", [("0", "FLOAT"), ("1", "STRING"), ("2", "BOOLEAN")], 105),
    )


@pytest.mark.parametrize("max_sample", ["3", 2.0, [1]])
def test_a_bad_sample_size_fails_for_records(max_sample):
    with pytest.raises(TypeError, match="slice indices must be integers"):
        analyse_json([{"a": 1}], max_sample)
    with pytest.raises(TypeError, match="slice indices must be integers"):
        analyse_json({"meta": 1, "d": {"rows": [{"a": 1}]}}, max_sample=max_sample)


@pytest.mark.parametrize("max_sample", ["3", 2.0])
def test_a_bad_sample_size_is_ignored_or_absorbed_elsewhere(max_sample):
    # rows: the table cannot be built, only pattern and row count are known
    assert_analysis(analyse_json([[1, "x"], [2, "y"]], max_sample), analysis("array_of_objects", [], 2))
    # scalars and dict layouts take no sample at all
    assert_analysis(
        analyse_json([1, 2], max_sample), analysis("array_of_primitives", [("value", "INTEGER")], 2)
    )
    assert_analysis(
        analyse_json({"items": [1, {"a": 1}]}, max_sample),
        analysis("single_key_list", [("value", "INTEGER")], 2, "items"),
    )
    assert_analysis(
        analyse_json({"a": 1, "b": {"c": 2}}, max_sample),
        analysis("nested_dict", [("a", "INTEGER"), ("b_c", "INTEGER")], 1),
    )


class ValuesOnly(dict):
    """One key whose records only values() shows, so the one-key unwrap does not
    take them and they reach the single-key records branch."""

    def __getitem__(self, key):
        return []


@pytest.mark.parametrize(
    "max_sample, fields",
    [
        (100, [("a_b", "FLOAT"), ("c", "FLOAT")]),
        (1, [("a_b", "INTEGER")]),
        ("x", [("a", "OBJECT")]),  # the sample cannot be taken: fields of the first record
    ],
)
def test_single_key_records_are_sampled(max_sample, fields):
    doc = ValuesOnly(items=[{"a": {"b": 1}}, {"a": {"b": 2.5}, "c": 1}])
    assert_analysis(analyse_json(doc, max_sample), analysis("single_key_list", fields, 2, "items"))


# ---------------------------------------------------------------------------
# analyse_json: when the table cannot be built


def test_records_that_cannot_be_normalised_are_typed_from_the_first():
    # the second row is a list, which json_normalize refuses among records
    doc = [{"a": 1, "b": {"c": 2}, "d": None}, [1, 2]]
    assert_analysis(
        analyse_json(doc),
        analysis("array_of_objects", [("a", "INTEGER"), ("b", "OBJECT"), ("d", "STRING")], 2),
    )


def test_duplicated_column_labels_fall_back_to_the_first_record():
    # two distinct NaN keys make two columns with the same label
    nan_a, nan_b = float("nan"), float("nan")
    got = analyse_json([{nan_a: 1, nan_b: "x"}])
    assert_analysis(got, analysis("array_of_objects", [(nan_a, "INTEGER"), (nan_b, "STRING")], 1))
    assert got["columns"][0] is nan_a and got["columns"][1] is nan_b


def test_nested_dict_that_cannot_be_normalised_has_one_field_per_key():
    doc = {"a": 1, "b": {UnprintableKey(): 1}, "c": [1, 2], "d": None}
    assert_analysis(
        analyse_json(doc),
        analysis("nested_dict", [("a", "INTEGER"), ("b", "OBJECT"), ("c", "ARRAY"), ("d", "STRING")], 1),
    )


class Interrupt(BaseException):
    pass


class InterruptingKey:
    def __str__(self):
        raise Interrupt()

    __repr__ = object.__repr__


@pytest.mark.parametrize(
    "doc",
    [{"a": 1, "b": {InterruptingKey(): 1}}, [{"a": 1, "b": {InterruptingKey(): 1}}]],
    ids=["nested dict", "records"],
)
def test_only_exceptions_lead_to_the_fallback(doc):
    with pytest.raises(Interrupt):
        analyse_json(doc)


# ---------------------------------------------------------------------------
# analyse_json against pandas' own json_normalize

SCALARS = st.one_of(st.none(), st.booleans(), st.integers(), st.floats(), st.text(max_size=3))
KEYS = st.sampled_from(["a", "b", "c", "a_b", ""])
VALUES = st.recursive(
    SCALARS,
    lambda inner: st.one_of(st.dictionaries(KEYS, inner, max_size=3), st.lists(inner, max_size=2)),
    max_leaves=8,
)
RECORD_LISTS = st.lists(st.dictionaries(KEYS, VALUES, max_size=4), min_size=1, max_size=8)
NESTED = st.recursive(SCALARS, lambda inner: st.dictionaries(KEYS, inner, max_size=3), max_leaves=8)


@pytest.mark.slow(3)
@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(RECORD_LISTS, st.sampled_from([None, 1, 3]))
def test_records_match_pandas(records, max_sample):
    sample_df = pd.json_normalize(records[:max_sample], sep="_")
    got = analyse_json(records, max_sample)
    assert got["pattern"] == "array_of_objects"
    assert got["row_count"] == len(records)
    assert got["columns"] == list(sample_df.columns)
    assert got["fields"] == _fields_from_sample_df(sample_df)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.dictionaries(KEYS, NESTED, min_size=2, max_size=4))
def test_nested_dicts_match_pandas(doc):
    df = pd.json_normalize(doc, sep="_")
    got = analyse_json(doc)
    assert got["pattern"] == "nested_dict"
    assert got["row_count"] == len(df) == 1
    assert got["columns"] == list(df.columns)
    assert got["fields"] == _fields_from_sample_df(df)


# ---------------------------------------------------------------------------
# _json_type


class Level(enum.IntEnum):
    LOW = 1


class Rows(list):
    pass


@pytest.mark.parametrize(
    "value, word",
    [
        (True, "BOOLEAN"),
        (False, "BOOLEAN"),
        (0, "INTEGER"),
        (2**70, "INTEGER"),
        (Level.LOW, "INTEGER"),
        (1.5, "FLOAT"),
        (math.nan, "FLOAT"),
        (np.float64(1.5), "FLOAT"),
        ("", "STRING"),
        (np.str_("x"), "STRING"),
        (None, "STRING"),
        ([], "ARRAY"),
        (Rows([1]), "ARRAY"),
        ({}, "OBJECT"),
        (OrderedDict(a=1), "OBJECT"),
        ((1, 2), "OBJECT"),
        (np.int64(1), "OBJECT"),
        (np.bool_(True), "OBJECT"),
        (pd.Timestamp("2024-01-01"), "OBJECT"),
        (b"x", "OBJECT"),
    ],
)
def test_json_type(value, word):
    assert _json_type(value) == word
    assert _json_type(value=value) == word


# ---------------------------------------------------------------------------
# _fields_from_sample_df


def column(values, dtype=None):
    return pd.Series(values, dtype=dtype)


@pytest.mark.parametrize(
    "series, word",
    [
        *[
            (column([1], dtype), "INTEGER")
            for dtype in ["int64", "int32", "int16", "int8", "Int64", "Int32", "Int16", "Int8"]
        ],
        (column([1], "uint8"), "INTEGER"),
        (column([1, None], "UInt16"), "INTEGER"),
        *[
            (column([1.5], dtype), "FLOAT")
            for dtype in ["float64", "float32", "Float64", "Float32", "float16"]
        ],
        (column([True]), "BOOLEAN"),
        (column([True, None], "boolean"), "BOOLEAN"),
        (column(pd.to_datetime(["2024-01-01"])), "DATETIME"),
        (column(pd.to_datetime(["2024-01-01"], utc=True)), "DATETIME"),
        (column(["2024-01-01"], "datetime64[s]"), "DATETIME"),
        (column(["x"], "category"), "STRING"),
        (column([1], "category"), "STRING"),
        (column(["x"], "string"), "STRING"),
        (column(pd.to_timedelta(["1s"])), "STRING"),
        (column([1j]), "STRING"),
        (column(pd.period_range("2024-01", periods=1, freq="M")), "STRING"),
        # object columns: the first value that is not missing decides
        (column([None, "x"], object), "STRING"),
        (column([np.nan, 1], object), "INTEGER"),
        (column([None, 2.5], object), "FLOAT"),
        (column([None, True, 1], object), "BOOLEAN"),
        (column([pd.NA, [1]], object), "ARRAY"),
        (column([None, {"a": 1}], object), "OBJECT"),
        (column([(1, 2)], object), "OBJECT"),
        (column([None, np.int64(1)], object), "OBJECT"),
        (column([None, None], object), "STRING"),
        (column([], object), "STRING"),
    ],
    ids=lambda p: str(p.dtype) if isinstance(p, pd.Series) else p,
)
def test_dtype_words(series, word):
    assert _fields_from_sample_df(pd.DataFrame({"col": series})) == [{"name": "col", "dtype": word}]


def test_fields_follow_the_columns_and_name_them_as_text():
    df = pd.DataFrame({0: [1], "b": ["x"], 2.5: [True]})
    fields = _fields_from_sample_df(df=df)
    assert fields == [
        {"name": "0", "dtype": "INTEGER"},
        {"name": "b", "dtype": "STRING"},
        {"name": "2.5", "dtype": "BOOLEAN"},
    ]
    assert [list(field) for field in fields] == [["name", "dtype"]] * 3
    assert _fields_from_sample_df(pd.DataFrame()) == []


def test_duplicated_column_labels_raise():
    with pytest.raises(AttributeError):
        _fields_from_sample_df(pd.DataFrame([[1, "x"]], columns=["a", "a"]))


# ---------------------------------------------------------------------------
# _find_data_array

FIND_CASES = [
    # (document, path argument, expected path, keys leading to the expected list or None)
    ({"a": [{"x": 1}], "b": [{"y": 2}]}, "", "a", ("a",)),
    ({"a": [{"x": 1}], "b": {"c": [{"y": 1}, {"y": 2}]}}, "", "b.c", ("b", "c")),
    # equally long: the one met first in dict order, however deep
    ({"a": [{"x": 1}, {"x": 2}], "b": {"c": [{"y": 1}, {"y": 2}]}}, "", "a", ("a",)),
    ({"b": {"c": [{"y": 1}, {"y": 2}]}, "a": [{"x": 1}, {"x": 2}]}, "", "b.c", ("b", "c")),
    # longer anywhere beats shorter near the top
    ({"a": [{}], "b": {"c": {"d": [{}, {}, {}]}}, "e": [{}, {}]}, "", "b.c.d", ("b", "c", "d")),
    ({"a": [[1, 2]]}, "", "a", ("a",)),
    ({"a": [1, 2, 3], "b": [{"x": 1}]}, "", "b", ("b",)),
    ({"a": [{"b": [{}, {}, {}]}]}, "", "a", ("a",)),
    ({"a": {1: [{"x": 1}]}}, "", "a.1", ("a", 1)),
    ({"c": [{}]}, "a.b", "a.b.c", ("c",)),
    ({"a": {"c": [{}]}}, "top", "top.a.c", ("a", "c")),
    ([{"x": 1}], "", None, ()),
    ([[1]], "rows", "rows", ()),
    # nothing qualifies; lists are never searched inside
    ({"a": [1, [{"x": 1}]]}, "", None, None),
    ({"a": 1, "b": {"c": [1, 2, 3]}}, "", None, None),
    ({"a": [], "b": {}}, "", None, None),
    ({}, "", None, None),
    ([], "", None, None),
    ([1, {"x": 1}], "p", None, None),
    ([(1, 2)], "", None, None),
    (5, "p", None, None),
    (None, "", None, None),
    ("text", "", None, None),
]


@pytest.mark.parametrize("doc, path, expected_path, location", FIND_CASES)
def test_find_data_array(doc, path, expected_path, location):
    before = copy.deepcopy(doc)
    found = _find_data_array(doc, path)
    assert isinstance(found, tuple) and len(found) == 2
    assert found[0] == expected_path
    if location is None:
        assert found[1] is None
    else:
        expected_list = doc
        for key in location:
            expected_list = expected_list[key]
        assert found[1] is expected_list
    assert doc == before


def test_find_data_array_default_path():
    rows = [{"x": 1}]
    assert _find_data_array(rows) == (None, rows)
    assert _find_data_array(data={"d": rows}) == ("d", rows)


# ---------------------------------------------------------------------------
# Deep documents

DEPTH = 100_000


def test_deep_dict_without_rows():
    doc = chain(DEPTH, 1)
    assert _find_data_array(doc) == (None, None)
    got = analyse_json(doc)
    assert got["pattern"] == "nested_dict"
    assert got["row_count"] == 1
    assert got["columns"] == [field["name"] for field in got["fields"]]


def test_deep_dict_with_rows_at_the_bottom():
    rows = [{"x": 1}, {"x": 2.5}]
    doc = chain(DEPTH, rows)
    path = ".".join(["k"] * DEPTH)
    found_path, found = _find_data_array(doc)
    assert found_path == path and found is rows
    assert_analysis(analyse_json(doc), analysis("array_of_objects", [("x", "FLOAT")], 2, path))


@pytest.mark.parametrize("leaf", [1, {1: "int key"}, []], ids=["scalar", "int key", "empty list"])
def test_deep_dict_inside_records(leaf):
    got = analyse_json([chain(DEPTH, leaf), {"other": 2}])
    assert got["pattern"] == "array_of_objects"
    assert got["row_count"] == 2
    assert got["columns"] == [field["name"] for field in got["fields"]]


def test_deep_dict_with_values_at_every_level():
    # far too deep to flatten: the one row comes from the top-level keys
    doc = {"v": 0}
    for level in range(1, DEPTH):
        doc = {"v": level, "next": doc}
    assert_analysis(analyse_json(doc), analysis("nested_dict", [("v", "INTEGER"), ("next", "OBJECT")], 1))
    doc["next"]["rows"] = [{"x": 1}]
    assert_analysis(analyse_json(doc), analysis("array_of_objects", [("x", "INTEGER")], 1, "next.rows"))


# ---------------------------------------------------------------------------
# Call conventions


@pytest.mark.parametrize(
    "function, signature, annotations",
    [
        (analyse_json, "(data, max_sample=100)", {}),
        (_json_type, "(value) -> 'str'", {"return": "str"}),
        (_fields_from_sample_df, "(df: 'pd.DataFrame') -> 'list'", {"df": "pd.DataFrame", "return": "list"}),
        (_find_data_array, "(data, path='')", {}),
    ],
)
def test_signatures(function, signature, annotations):
    assert str(inspect.signature(function)) == signature
    assert function.__annotations__ == annotations


@pytest.mark.parametrize(
    "call",
    [
        lambda: analyse_json(),
        lambda: analyse_json([1], 1, 2),
        lambda: analyse_json([1], sample=1),
        lambda: _find_data_array({}, "", 1),
        lambda: _json_type(),
        lambda: _fields_from_sample_df(frame=pd.DataFrame()),
    ],
)
def test_bad_calls_raise_type_error(call):
    with pytest.raises(TypeError):
        call()
