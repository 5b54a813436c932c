"""flatten_json and its helpers: layouts, column names, and the records path
that must give exactly the frame of pandas.json_normalize(records, sep="_")."""

import copy
import datetime as dt
import gc
import json
import math
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from vantorel import library as L


def assert_same_frame(actual, expected):
    """Equal values, dtypes and labels, and in object columns the very same kind
    of missing value (None stays None, a gap is NaN)."""
    pd.testing.assert_frame_equal(actual, expected, check_exact=True)
    assert list(actual.columns) == list(expected.columns)
    assert [type(c) for c in actual.columns] == [type(c) for c in expected.columns]
    for name in expected.columns[expected.dtypes == object]:
        def kinds(series):
            return [(type(v), v is None, isinstance(v, float) and math.isnan(v)) for v in series]
        assert kinds(actual[name]) == kinds(expected[name]), name


def normalized(records):
    return pd.json_normalize(records, sep="_")


# A small key alphabet makes columns shared, colliding ("a_b" against a -> b)
# and empty ("" keys) often.
keys = st.sampled_from(["a", "b", "c", "a_b", "", "_x"])
scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(min_value=-(2**70), max_value=2**70),
    st.integers(min_value=-5, max_value=5),
    st.floats(allow_nan=True, allow_infinity=True),
    st.text(max_size=3),
    st.lists(st.integers(), max_size=2),
)
unusual = st.one_of(
    st.tuples(st.integers()),
    st.builds(np.int64, st.integers(min_value=-100, max_value=100)),
    st.builds(np.float64, st.floats(allow_nan=False)),
    st.just(dt.datetime(2024, 1, 2, 3, 4, 5)),
)
values = st.recursive(
    st.one_of(scalars, unusual),
    lambda children: st.dictionaries(keys, children, max_size=4),
    max_leaves=12,
)
records_lists = st.tuples(
    st.dictionaries(keys, values, max_size=5),
    st.lists(st.one_of(st.dictionaries(keys, values, max_size=5), st.none(), st.integers()), max_size=8),
).map(lambda t: [t[0], *t[1]])


class TestRecordsMatchPandas:
    @pytest.mark.slow(3)
    @given(records_lists)
    @settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
    def test_random_records(self, records):
        assert_same_frame(L._flatten_list(records), normalized(records))

    @pytest.mark.parametrize(
        "records",
        [
            pytest.param([{"a": 1}, {"a": 2}], id="ints"),
            pytest.param([{"a": 1}, {"b": 2}], id="gap makes float"),
            pytest.param([{"a": 1}, {"a": None}], id="None makes float"),
            pytest.param([{"a": None}, {"b": 1}], id="None and gap is float"),
            pytest.param([{"a": None}, {"a": None}], id="only None stays object"),
            pytest.param([{"a": True}, {"a": False}], id="bools"),
            pytest.param([{"a": True}, {"b": 1}], id="bool with gap is object"),
            pytest.param([{"a": True}, {"a": 1}], id="bool and int is object"),
            pytest.param([{"a": "x"}, {"b": 1}], id="text with gap"),
            pytest.param([{"a": [1, 2]}, {"a": [3]}], id="lists stay whole"),
            pytest.param([{"a": 2**63}, {"a": 1}], id="uint64"),
            pytest.param([{"a": -(2**70)}], id="beyond int64"),
            pytest.param([{"a": np.int64(3)}, {"a": 4}], id="numpy scalar"),
            pytest.param([{"a": dt.datetime(2024, 1, 1)}, {"a": dt.datetime(2024, 1, 2)}], id="datetimes"),
            pytest.param([{"a": {"b": {"c": 1}}, "d": 2}], id="scalars before nested"),
            pytest.param([{"a_b": 1, "a": {"b": "x"}}], id="nested overwrites same name"),
            pytest.param([{"a_b": "x", "a": {"b": 1}}, {"a_b": 2}], id="replaced text leaves ints"),
            pytest.param([{"a_b": 1.5, "a": {"b": True}}, {"a_b": False}], id="replaced float leaves bools"),
            pytest.param([{"": {"": 1, "x": {"": 2}}}], id="empty keys"),
            pytest.param([{"a": {}}, {"b": 1}], id="empty nested dict"),
            pytest.param([{}, {}], id="no columns"),
            pytest.param([{"a": 1}, None, 7, "text"], id="scalar rows are empty"),
            pytest.param([{1: "x", "b": 2}], id="non-text top-level key"),
        ],
    )
    def test_cases(self, records):
        assert_same_frame(L._flatten_list(records), normalized(records))

    @pytest.mark.parametrize(
        "records",
        [
            pytest.param([{"a": 1}, [1, 2]], id="list row"),
            pytest.param([{"a": {1: "x"}}], id="non-text nested key"),
            pytest.param([{"a": 1}, type("D", (dict,), {})(b=2)], id="dict subclass"),
        ],
    )
    def test_what_pandas_handles(self, records):
        def reference():
            try:
                return normalized(records)
            except Exception:
                return pd.DataFrame(records)

        try:
            expected = reference()
        except Exception as error:
            with pytest.raises(type(error)):
                L._flatten_list(records)
        else:
            assert_same_frame(L._flatten_list(records), expected)

    def test_records_are_not_changed(self):
        records = [{"a": 1, "b": {"c": [1, 2], "d": {"e": None}}}, {"a": "x"}]
        before = copy.deepcopy(records)
        L.flatten_json(records, columns="p, q, r")
        assert records == before


def with_keys_of_their_own(value):
    """The same document with every dict key a new str object of the same
    text, as records parsed one by one have (one-character keys stay shared:
    the interpreter keeps one object for each)."""
    if isinstance(value, dict) and type(value) is dict:
        return {(k + ".")[:-1] if isinstance(k, str) else k: with_keys_of_their_own(v) for k, v in value.items()}
    return value


def wide_records():
    """Rows of 60 keys, each row without a different run of 20 of them and
    some in reverse order: the keys move further than a neighbouring position."""
    names = [f"k{i:02d}" for i in range(60)]
    rows = []
    for r in range(12):
        kept = [n for i, n in enumerate(names) if not (r * 5 <= i < r * 5 + 20)]
        if r % 3 == 2:
            kept.reverse()
        rows.append({n: (i if r % 2 else f"t{i}") for i, n in enumerate(kept)} | {"z": {n: r for n in kept[::7]}})
    return rows


class TestKeyPositions:
    """Keys are found by where they stood in earlier records; records whose
    keys move, come and go, or are other objects must give pandas' frame."""

    @pytest.mark.parametrize(
        "records",
        [
            pytest.param(
                [{"a": 1, "b": 2, "c": 3}, {"b": 4, "c": 5}, {"a": 6, "c": 7, "b": 8}, {"x": 0, "a": 1, "b": 2, "c": 3}],
                id="keys come, go and swap",
            ),
            pytest.param(
                [{"n": {"p": 1, "q": "x"}}, {"n": {"q": "y", "p": 2}}, {"n": {"q": "z"}}, {"n": {"r": 3, "p": 4}}],
                id="nested keys move",
            ),
            pytest.param(
                [{"a": {"b": 1}}, {"a": 2}, {"a": {"b": 3}, "a_b": 4}, {"a_b": 5, "a": {"b": 6}}],
                id="a key both a value and a dict",
            ),
            pytest.param(wide_records(), id="keys far from their place"),
        ],
    )
    def test_moving_keys(self, records):
        assert_same_frame(L.flatten_json(records), normalized(records))
        assert_same_frame(L.flatten_json(with_keys_of_their_own(records)), normalized(records))

    def test_records_parsed_one_by_one(self):
        records = [json.loads(json.dumps(r)) for r in wide_records() + [{"k00": None, "z": {"k00": 1.5}}]]
        assert records[0].keys().__iter__().__next__() is not records[1].keys().__iter__().__next__()
        assert_same_frame(L.flatten_json(records), normalized(records))

    @given(records_lists)
    @settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
    def test_random_records_with_keys_of_their_own(self, records):
        assert_same_frame(L._flatten_list(with_keys_of_their_own(records)), normalized(records))


class TestReferences:
    @pytest.mark.parametrize(
        "column_values",
        [
            pytest.param(["text", [1]], id="object column"),
            pytest.param([10**6 + 1, 10**6 + 2], id="int column"),
            pytest.param([1.5, 10**6 + 3], id="float column"),
            pytest.param([(1,), 2**70], id="converted column"),
            pytest.param([10**6 + 5, 2.5e300, "text"], id="numbers in an object column"),
        ],
    )
    def test_values_are_not_leaked(self, column_values):
        # Singletons such as None are left out: their counts move with unrelated work.
        records = [{"v": {"w": value}, "k": value} for value in column_values] + [{"gap": 1}]
        counts = [sys.getrefcount(value) for value in column_values]
        for _ in range(3):
            frame = L.flatten_json(records)
            del frame
        gc.collect()
        assert [sys.getrefcount(value) for value in column_values] == counts

    def test_replaced_values_are_released(self):
        # "a_b" is given twice in each record: the nested value replaces the first.
        replaced = [object(), "x" * 20, [1]]
        records = [{"a_b": value, "a": {"b": i}} for i, value in enumerate(replaced)]
        counts = [sys.getrefcount(value) for value in replaced]
        frame = L.flatten_json(records)
        assert frame["a_b"].tolist() == [0, 1, 2]
        del frame
        gc.collect()
        assert [sys.getrefcount(value) for value in replaced] == counts

    def test_object_columns_hold_the_callers_objects(self):
        records = [{"a": [1], "b": {"c": "t" * 30}}, {"a": "s" * 30, "b": {"c": None}}]
        frame = L.flatten_json(records)
        assert frame["a"][0] is records[0]["a"] and frame["a"][1] is records[1]["a"]
        assert frame["b_c"][0] is records[0]["b"]["c"] and frame["b_c"][1] is None

    def test_concurrent_calls_on_shared_records(self):
        records = [{"id": i, "name": f"n{i}", "nested": {"x": i * 0.5, "tags": [i]}} for i in range(2000)]
        expected = normalized(records)
        with ThreadPoolExecutor(4) as pool:
            for frame in pool.map(lambda _: L.flatten_json(records), range(16)):
                assert_same_frame(frame, expected)


class TestLayouts:
    def test_records_with_column_names(self):
        data = [{"a": 1, "b": {"c": 2}}, {"a": 3}]
        df = L.flatten_json(data)
        assert list(df.columns) == ["a", "b_c"] and len(df) == 2 and math.isnan(df["b_c"][1])
        assert list(L.flatten_json(data, columns="x, y").columns) == ["x", "y"]
        assert list(L.flatten_json(data, columns="x").columns) == ["a", "b_c"]

    @pytest.mark.parametrize(
        "data, expected",
        [
            ([[1, 2], [3, 4]], pd.DataFrame({"0": [1, 3], "1": [2, 4]})),
            ([1, 2, 3], pd.DataFrame({"value": [1, 2, 3]})),
            ({"a": [1, 2], "b": [3, 4]}, pd.DataFrame({"a": [1, 2], "b": [3, 4]})),
            (5, pd.DataFrame({"value": [5]})),
            ("text", pd.DataFrame({"value": ["text"]})),
            ({}, pd.DataFrame({"value": ["{}"]})),
            ({"a": {}}, pd.DataFrame({"value": ['{"a": {}}']})),
            ({"a": 1, "b": {"c": "x"}}, pd.DataFrame({"a": [1], "b_c": ["x"]})),
        ],
    )
    def test_layouts(self, data, expected):
        assert_same_frame(L.flatten_json(data), expected)

    def test_empty_list(self):
        assert_same_frame(L.flatten_json([], columns="a"), pd.DataFrame())
        assert_same_frame(L._flatten_dict_of_paired_arrays([], []), pd.DataFrame())

    def test_simple_arrays_ignore_column_names(self):
        assert list(L.flatten_json({"a": [1, 2], "b": [3, 4]}, columns="x,y").columns) == ["a", "b"]

    def test_unequal_simple_arrays_go_to_normalisation(self):
        data = {"a": [1, 2], "b": [3]}
        assert_same_frame(L.flatten_json(data), normalized(data))

    @pytest.mark.parametrize(
        "root_key, expected_columns",
        [("data.rows", ["x"]), ("data.missing", ["x"]), ("data", ["x"])],
    )
    def test_root_key(self, root_key, expected_columns):
        df = L.flatten_json({"data": {"rows": [{"x": 1}]}}, root_key=root_key)
        assert list(df.columns) == expected_columns and df["x"].tolist() == [1]

    def test_root_key_reaching_a_scalar(self):
        assert_same_frame(L.flatten_json({"a": 1}, root_key="a"), pd.DataFrame({"value": [1]}))

    def test_root_key_ignored_for_lists(self):
        assert list(L.flatten_json([{"x": 1}], root_key="x").columns) == ["x"]


class TestPairedArrays:
    def test_outer_merge_on_index(self):
        df = L.flatten_json({"t": [[0, 1.5], [1, 2.5]], "h": [[1, 40], [2, 41]]})
        expected = pd.DataFrame([[0, 1.5], [1, 2.5]], columns=["index", "t"]).merge(
            pd.DataFrame([[1, 40], [2, 41]], columns=["index", "h"]), on="index", how="outer"
        )
        assert_same_frame(df, expected)
        assert df["index"].tolist() == [0, 1, 2]

    def test_wide_rows_and_names(self):
        df = L.flatten_json({"p": [[0, 1, 2]], "q": [[0, 5]]}, columns="i, a, b, c")
        assert list(L.flatten_json({"p": [[0, 1, 2]], "q": [[0, 5]]}).columns) == ["index", "p_1", "p_2", "q"]
        assert list(df.columns) == ["i", "a", "b", "c"]

    def test_empty_keys_are_left_out(self):
        assert list(L._flatten_dict_of_paired_arrays(["a", "b"], [[], [[0, 1]]]).columns) == ["index", "b"]
        assert L._flatten_dict_of_paired_arrays(["a"], [[]]).shape == (0, 0)

    def test_longer_later_row_fails(self):
        with pytest.raises(ValueError):
            L._flatten_dict_of_paired_arrays(["a"], [[[0, 1], [1, 2, 3]]])


class TestColumnNames:
    @pytest.mark.parametrize(
        "columns, n, expected",
        [
            (" a , b ", 2, ["a", "b"]),
            ("a,,b", 3, ["a", "", "b"]),
            ("a,b", 3, ["c0", "c1", "c2"]),
            ("", 2, ["c0", "c1"]),
            (None, 2, ["c0", "c1"]),
        ],
    )
    def test_rename_only_on_matching_count(self, columns, n, expected):
        df = pd.DataFrame([list(range(n))], columns=[f"c{i}" for i in range(n)])
        out = L._apply_column_names(df, columns)
        assert out is df and list(df.columns) == expected

    def test_non_text_names_on_a_table(self):
        with pytest.raises(AttributeError):
            L._apply_column_names(pd.DataFrame({"a": [1]}), 5)
        # On the dict path the failure falls back to the one-row table.
        assert_same_frame(
            L.flatten_json({"a": 1, "b": 2}, columns=5), pd.DataFrame({"value": ['{"a": 1, "b": 2}']})
        )


@pytest.mark.parametrize(
    "value, expected",
    [(True, True), (0, True), (1.5, True), ("", True), (None, True), ([], False), ({}, False), ((1,), False),
     (np.int64(1), False), (np.float64(1.0), True)],
)
def test_is_primitive(value, expected):
    assert L._is_primitive(value) is expected


class TestDeepNesting:
    depth = 100_000

    def chain(self, leaf):
        doc = leaf
        for _ in range(self.depth):
            doc = {"a": doc}
        return doc

    def test_deep_record_flattens_to_one_long_column(self):
        df = L.flatten_json(self.chain(1))
        assert df.shape == (1, 1)
        assert df.columns[0] == "_".join(["a"] * self.depth) and df.iloc[0, 0] == 1

    def test_deep_records_in_a_list(self):
        df = L.flatten_json([self.chain("x"), {"b": 2}])
        assert df.shape == (2, 2) and df.iloc[0, 0] == "x"

    def test_deep_empty_chain_is_refused_clearly(self):
        with pytest.raises(ValueError, match="nested too deeply"):
            L.flatten_json(self.chain({}))

    def test_values_at_every_level_are_refused_clearly(self):
        doc = 1
        for _ in range(20_000):
            doc = {"v": 1, "a": doc}
        with pytest.raises(ValueError, match="nested too deeply"):
            L.flatten_json(doc)
