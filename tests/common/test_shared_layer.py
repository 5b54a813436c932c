"""What every module takes from the shared helper layer, seen through the
modules: loops that call Python code read items that no Python code can take
away; getattr with a default swallows only AttributeError; `from module import
name` fails as Python's does; numpy memory is read only as the item type it
holds.

Cases that once ended the interpreter run in a fresh one."""

import inspect
import textwrap
from pathlib import Path
from types import SimpleNamespace

import pytest

from hostile import Emptier, empty_lists_holding, run_fresh
from vantorel import fetcher

# The shared emptying cell, and a name that does the same from its hash and
# comparisons: gc.get_referrers lets their own code reach any list that holds
# them, even one that a C++ function made for itself.
PRELUDE = (
    "import gc\nimport pandas as pd\n\n"
    + inspect.getsource(empty_lists_holding)
    + "\n"
    + inspect.getsource(Emptier)
    + """
class EmptyingName(str):
    def __hash__(self):
        empty_lists_holding(self)
        return str.__hash__(self)
    def __eq__(self, other):
        empty_lists_holding(self)
        return str.__eq__(self, other)

def cells():
    return pd.DataFrame({"a": pd.Series([Emptier(), "b", "c", "d"], dtype=object), "n": [1, 2, 3, 4]})
"""
)


def run_isolated(code, **options):
    return run_fresh(PRELUDE + textwrap.dedent(code), **options)


@pytest.mark.parametrize(
    "code, expected",
    [
        pytest.param(
            """
            from vantorel import colsense
            frame = colsense.infer_dtypes(cells())
            print([str(v) for v in frame["a"]], frame["a"].dtype)
            """,
            ["['e', 'b', 'c', 'd'] object"],
            id="null tokens read cell by cell",
        ),
        pytest.param(
            """
            from vantorel.collection.excel.sheetflow import TidyEngine
            engine = TidyEngine(pd.DataFrame([[Emptier(), "b", "c"], [1, 2, 3]], dtype=object))
            print(list(engine.promote_header(0).df.columns))
            """,
            ["['e', 'b', 'c']"],
            id="header cells named one by one",
        ),
        pytest.param(
            """
            from vantorel.collection.excel.sheetflow import TidyEngine
            names = [EmptyingName("a"), EmptyingName("b")]
            engine = TidyEngine(pd.DataFrame([[" x ", " y "]], columns=names))
            print(engine.clean_text(list(names), ["strip"]).df.values.tolist())
            """,
            ["[['x', ' y ']]"],  # the caller's own list of names is emptied at the first name
            id="columns to clean checked one by one",
        ),
        pytest.param(
            """
            from vantorel.collection.excel import sheetflow
            step = sheetflow.TransformationStep(function_name="no_such_operation", arguments={})
            frame = pd.DataFrame([[1, 2]], columns=[Emptier(), "b"])
            result = sheetflow.execute_pipeline(sheetflow.TransformationPipeline(steps=[step]), frame)
            print(result["status"], result["failed_step"])
            """,
            ["retry 0"],
            id="failure report samples columns one by one",
        ),
        pytest.param(
            """
            from vantorel.collection import gridkit
            print(gridkit._clean_dataframe_for_parquet(cells())["a"].tolist())
            """,
            ["['e', 'b', 'c', 'd']"],
            id="parquet clean-up writes cells as text",
        ),
        pytest.param(
            """
            from vantorel.collection import gridkit
            print(gridkit.df_to_markdown(cells()).splitlines())
            """,
            ["['| a | n |', '| e | 1 |', '| b | 2 |', '| c | 3 |', '| d | 4 |']"],
            id="markdown sample writes cells as text",
        ),
        pytest.param(
            """
            from vantorel.library import hierarchical_rollup
            df = pd.DataFrame({"a": ["x", "x", "y"], "b": ["p", "q", "p"]})
            try:  # pandas' own lists of the names are emptied too: any ordinary outcome will do
                hierarchical_rollup(df, [EmptyingName("a"), "b"])
            except Exception as error:
                assert not isinstance(error, SystemError), repr(error)
            print("done")
            """,
            ["done"],
            id="roll-up path names hashed one by one",
        ),
    ],
)
def test_python_code_run_by_a_loop_cannot_empty_what_it_reads(code, expected):
    assert run_isolated(code) == expected


class IsRedirectFails:
    @property
    def is_redirect(self):
        raise RuntimeError("is_redirect failed")


def test_an_attribute_default_covers_a_missing_attribute_only():
    # A response without the attribute is no redirect ...
    assert fetcher._check_redirect(SimpleNamespace()) is None
    # ... but one whose attribute fails must not pass the redirect check as if it had none.
    with pytest.raises(RuntimeError, match="is_redirect failed"):
        fetcher._check_redirect(IsRedirectFails())


def test_a_node_module_missing_from_a_collection_fails_the_load_as_an_import():
    lines = run_isolated(
        """
        import vantorel.collection.geo as geo
        del geo.geocode_location
        try:
            import vantorel.library
        except ImportError as error:  # the loader's own, with the module's error behind it
            print(type(error.__cause__).__name__, error.__cause__)
        """,
        interpreter_start=True,
    )
    assert lines == ["ImportError cannot import name 'geocode_location' from 'vantorel.collection.geo'"]


def test_sheet_values_of_another_item_type_are_refused_not_read_as_cells():
    lines = run_isolated(
        """
        import numpy as np
        from vantorel.collection import gridkit

        class Sheet(pd.DataFrame):
            def to_numpy(self, *args, **kwargs):
                return np.zeros(self.shape)  # floats where object cells are expected

        sheet = Sheet({"a": pd.Series(["x", None], dtype=object), "b": pd.Series(["y", "z"], dtype=object)})
        try:
            gridkit._find_tables_flood_fill(sheet)
        except TypeError as error:
            print("TypeError", error)
        """
    )
    assert lines == ["TypeError expected an object array, got a buffer of format 'd' with 8-byte items"]


# Python code that C++ loops run and that empties the lists only C code holds,
# found through any element they hold: a logging handler, the str() of a cell
# and a profiler. Each once ended the interpreter or gave a wrong result.
NATIVE_LIST_CASES = [
    pytest.param(
        """
        from vantorel.collection.excel import sheetflow
        logging.getLogger().addHandler(EmptyingLogHandler())
        logging.getLogger().setLevel(logging.DEBUG)
        frame = pd.DataFrame({"Unnamed: 1": [None, None], "x": [None, None], "y": [1, 2]})
        result = sheetflow.execute_pipeline(sheetflow.TransformationPipeline(steps=[]), frame)
        print(result["status"], result["warnings"])
        """,
        ["success [\"Unnamed columns remain: ['Unnamed: 1']\", \"All-NaN columns: ['Unnamed: 1', 'x']\"]"],
        id="executor warnings while a handler logs them",
    ),
    pytest.param(
        """
        from vantorel.collection.excel.sheetflow import TidyEngine
        cells = pd.Series(["x", ListEmptier(), None, None], dtype=object)
        engine = TidyEngine(pd.DataFrame({"a": cells, "b": ["p", None, None, None], "c": [1, 2, None, None]}))
        print(engine.drop_trailing_summary_rows(["a", "b", "c"]).df.shape)
        """,
        ["(2, 3)"],
        id="identity-column positions while cells are read as text",
    ),
    pytest.param(
        """
        from vantorel.library import hierarchical_rollup

        def profile(frame, event, arg):  # empties the lists that hold a level table while its len() runs
            if event == "call" and frame.f_code.co_name == "__len__":
                table = frame.f_locals.get("self")
                if isinstance(table, pd.DataFrame) and "target" in table.columns:
                    empty_native_lists(table)

        df = pd.DataFrame({"a": ["x", "x", "y"], "b": ["p", "q", "p"], "v": [1, 2, 3]})
        sys.setprofile(profile)
        result = hierarchical_rollup(df, "a, b")
        sys.setprofile(None)
        print(result["target"].tolist(), result["count"].tolist())
        """,
        ["['Total', 'x', 'y', 'x/p', 'x/q', 'y/p'] [3, 2, 1, 1, 1, 1]"],
        id="roll-up level tables while their length is read",
    ),
]


@pytest.mark.parametrize("code, expected", NATIVE_LIST_CASES)
def test_python_code_cannot_empty_a_list_only_cpp_holds(code, expected):
    tests = Path(__file__).resolve().parents[1]
    prelude = (f"import sys, logging\nsys.path.insert(0, {str(tests)!r})\nimport pandas as pd\n"
               "from hostile import EmptyingLogHandler, ListEmptier, empty_native_lists\n")
    assert run_fresh(prelude + textwrap.dedent(code)) == expected
