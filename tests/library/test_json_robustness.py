"""Documents and arguments that once brought the interpreter down or gave a
frame that was not the document's. Crash-prone cases run in a fresh
interpreter, so that a crash fails its own test instead of ending the run."""

import math
import textwrap

import pandas as pd
import pytest

from hostile import run_fresh
from vantorel import library as L


class TestCallerObjects:
    def test_split_returning_a_tuple(self):
        class Names:
            def __bool__(self):
                return True

            def split(self, sep):
                return ("p", " q ")

        df = L.flatten_json([{"x": 1, "y": 2}], columns=Names())
        assert list(df.columns) == ["p", "q"]

    @pytest.mark.parametrize(
        "code, expected",
        [
            pytest.param(
                """
                class D(dict):
                    keys = lambda self: []
                L.analyse_json(D(a=1))
                """,
                "IndexError",
                id="analyse: keys() shorter than len()",
            ),
            pytest.param(
                """
                class D(dict):
                    values = lambda self: []
                L.flatten_json(D(a=[1]))
                """,
                "IndexError",
                id="flatten: values() empty",
            ),
            pytest.param(
                """
                class D(dict):
                    values = lambda self: [[{"b": 1}]]
                print(L.flatten_json(D(a=[1], c=[2])).to_dict("list"))
                """,
                "{'a': [[1]], 'c': [[2]]}",
                id="flatten: values() shorter than keys()",
            ),
        ],
    )
    def test_dict_subclass_whose_views_disagree(self, code, expected):
        out = run_fresh(
            "from vantorel import library as L\ntry:\n"
            + textwrap.indent(textwrap.dedent(code), "    ")
            + "\nexcept Exception as e:\n    print(type(e).__name__)\n"
        )
        assert out == [expected]

    @pytest.mark.slow(5)
    def test_finalizer_that_changes_the_records_while_they_are_flattened(self):
        # A cycle with a finalizer: every allocation may collect it, and its
        # __del__ empties a nested dict that the walk is reading.
        out = run_fresh(
            """
            import gc
            from vantorel import library as L

            class Saboteur:
                def __init__(self, target):
                    self.target, self.me = target, self
                def __del__(self):
                    self.target.clear()
                    self.target["planted"] = "x" * 50

            names, values = set(), set()
            for attempt in range(300):
                records = [{"id": i, "nested": {f"k{j}": f"v{i}_{j}" for j in range(8)}} for i in range(30)]
                gc.collect()
                holder = [Saboteur(r["nested"]) for r in records]
                if attempt % 3:
                    gc.collect(attempt % 3 - 1)  # the saboteurs move up a generation
                del holder
                # Collections now come at many different points of the walk.
                gc.set_threshold(1, 1 + attempt % 2, 1 + attempt % 3)
                df = L.flatten_json(records)
                gc.set_threshold(700, 10, 10)
                names.update(df.columns)
                values.update(v for col in df.columns for v in df[col] if isinstance(v, str))
            allowed_names = {"id", "nested_planted"} | {f"nested_k{j}" for j in range(8)}
            allowed_values = {"x" * 50} | {f"v{i}_{j}" for i in range(30) for j in range(8)}
            print(names <= allowed_names, values <= allowed_values)
            """
        )
        assert out == ["True True"]


    def test_collection_that_empties_the_records_while_they_are_flattened(self):
        # A collector callback empties every record at the k-th collection of
        # the call, a later one each attempt, so that in turn each point of the
        # walk that allocates sees the records emptied under it: a record's
        # nested dicts are walked after its other values, one after the other,
        # and must stay alive until they are. Each record adds a column and
        # nested key paths of its own, so that allocations come all along the
        # list.
        out = run_fresh(
            """
            import gc
            from vantorel import library as L

            names, values, first_emptied = set(), set(), set()
            for attempt in range(200):
                records = [
                    {**{f"s{j}": f"v{i}_{j}" for j in range(3)}, "n": {f"p{i}": {"k": f"w{i}"}},
                     f"u{i}": f"w{i}", "m": {"q": f"w{i}", f"r{i}": {"k": f"w{i}"}},
                     **{f"s{j}": f"v{i}_{j}" for j in range(3, 6)}}
                    for i in range(30)
                ]
                collections = []

                def empty_records(phase, info, when=1 + attempt % 100):
                    if phase != "start":
                        return
                    collections.append(None)
                    if len(collections) == when:
                        for record in records:
                            record.clear()
                            record["planted!!!"] = {"deep": "y" * 40}

                gc.collect()
                gc.callbacks.append(empty_records)
                gc.set_threshold(1, 1000, 1000)
                try:
                    df = L.flatten_json(records)
                finally:
                    gc.set_threshold(700, 10, 10)
                    gc.callbacks.remove(empty_records)
                names.update(df.columns)
                values.update(v for col in df.columns for v in df[col] if isinstance(v, str))
                if "planted!!!_deep" in df:
                    first_emptied.add(int(df["planted!!!_deep"].notna().to_numpy().argmax()))
            allowed_names = ({f"s{j}" for j in range(6)} | {f"u{i}" for i in range(30)}
                             | {f"n_p{i}_k" for i in range(30)} | {f"m_r{i}_k" for i in range(30)}
                             | {"m_q", "planted!!!_deep"})
            allowed_values = ({"y" * 40} | {f"w{i}" for i in range(30)}
                              | {f"v{i}_{j}" for i in range(30) for j in range(6)})
            print(names <= allowed_names, values <= allowed_values, len(first_emptied) > 10)
            """
        )
        assert out == ["True True True"]


class TestSelfContainingDocuments:
    @staticmethod
    def documents():
        d = {"x": 1}
        d["a"] = d
        deep = {"x": 1, "a": {"b": {"c": {}}}}
        deep["a"]["b"]["c"]["back"] = deep["a"]
        record = {"x": 1}
        record["me"] = record
        return [d, deep, [record, {"x": 2}], {"rows": [{"x": 1}], "meta": d}]

    @pytest.mark.parametrize("function", [L.flatten_json, L.analyse_json], ids=["flatten", "analyse"])
    @pytest.mark.parametrize("index", range(4))
    def test_refused_with_a_clear_error(self, function, index):
        document = self.documents()[index]
        with pytest.raises(ValueError, match="contains itself"):
            function(document)

    def test_shared_but_acyclic_dicts_are_flattened(self):
        shared = {"v": 1}
        df = L.flatten_json([{"a": shared, "b": shared}])
        pd.testing.assert_frame_equal(df, pd.json_normalize([{"a": shared, "b": shared}], sep="_"))


class TestNamesAndKeys:
    def test_one_very_long_key_is_flattened_as_pandas_does(self):
        key = "x" * 2**26
        df = L.flatten_json([{"a": {key: 1}}])
        assert df.shape == (1, 1) and df.columns[0] == "a_" + key and df.iloc[0, 0] == 1

    def test_many_long_keys_give_every_column(self):
        # 7,000 names of 10,000 characters: large in total, but no deep nesting.
        records = [{f"k{i}": {(f"{i:05d}" * 2000): i}} for i in range(7000)]
        df = L.flatten_json(records)
        assert df.shape == (7000, 7000) and df.columns[6999].startswith("k6999_06999")

    def test_deep_values_at_every_level_still_refused(self):
        doc = 1
        for _ in range(20_000):
            doc = {"v": 1, "a": doc}
        try:
            raise KeyError("handled while flattening")
        except KeyError:
            with pytest.raises(ValueError, match="nested too deeply"):
                L.flatten_json(doc)

    def test_refusal_chains_the_recursion_error_not_the_handled_one(self):
        doc = {}
        for _ in range(100_000):
            doc = {"a": doc}
        try:
            raise KeyError("outer")
        except KeyError:
            with pytest.raises(ValueError, match="nested too deeply") as info:
                L.flatten_json(doc)
        assert isinstance(info.value.__cause__, RecursionError)
        assert info.value.__context__ is info.value.__cause__

    @pytest.mark.parametrize(
        "records",
        [
            [{math.nan: 2.5}],
            [{math.nan: 1}, {math.nan: 2}],
            [{1: "a"}, {True: "b"}, {1.0: "c"}],
            [{None: 1, "a": {"b": 2}}],
        ],
        ids=["nan key", "two nan keys", "equal numbers", "none key"],
    )
    def test_non_text_keys_match_pandas(self, records):
        pd.testing.assert_frame_equal(L.flatten_json(records), pd.json_normalize(records, sep="_"))

    @pytest.mark.parametrize(
        "function, base, expected",
        [
            ("flatten_json", "str", "['a', 'b_c']"),
            ("analyse_json", "str", "['a', 'b_c']"),
            ("flatten_json", "object", "TypeError: JSON keys must be texts or numbers, not 'Key'"),
            # The analysis falls back to the first record's own keys when pandas cannot have them.
            ("analyse_json", "object", "['<Key>', 'b']"),
        ],
        ids=["flatten, text key", "analyse, text key", "flatten, other key", "analyse, other key"],
    )
    def test_keys_whose_hash_empties_lists_never_reach_pandas(self, function, base, expected):
        # pandas hashes record keys in loops over lists that such a key empties
        # (it crashes on these records by itself): it gets the keys' plain
        # texts, and a key that is no text is refused.
        out = run_fresh(
            f"""
            import gc
            from vantorel import library as L

            class Key({base}):
                def __hash__(self):
                    for holder in gc.get_referrers(self):
                        if isinstance(holder, list):
                            holder.clear()
                    return 1
                def __eq__(self, other):
                    return isinstance(other, str) and str.__eq__(self, other)
                def __repr__(self):
                    return "<Key>"

            records = [{{Key("a") if {base} is str else Key(): 1, "b": {{"c": 2}}}}] * 2
            try:
                result = L.{function}(records)
                print([str(c) if isinstance(c, str) else repr(c) for c in
                       (result.columns if hasattr(result, "columns") else result["columns"])])
            except TypeError as error:
                print(f"TypeError: {{error}}")
            """
        )
        assert out == [expected]

    def test_text_subclass_keys_give_the_plain_keys_frame(self):
        class Name(str):
            pass

        records = [{Name("a"): 1, "b": {Name("c"): 2.5}}, {Name("a"): 3, "b": {Name("c"): None}}]
        plain = [{"a": 1, "b": {"c": 2.5}}, {"a": 3, "b": {"c": None}}]
        result = L.flatten_json(records)
        pd.testing.assert_frame_equal(result, pd.json_normalize(plain, sep="_"))
        assert all(type(name) is str for name in result.columns)

    @pytest.mark.parametrize("key", [("a", object()), frozenset({"a"}), object()],
                             ids=["tuple holding an object", "frozenset", "object"])
    def test_keys_that_are_neither_texts_nor_numbers_are_refused(self, key):
        with pytest.raises(TypeError, match="JSON keys must be texts or numbers"):
            L.flatten_json([{key: 1}])
