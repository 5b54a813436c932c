"""The user-code node of vantorel.library: _validate_code_safety and
execute_code, their checks, messages and results. Texts written to escape
run in interpreters of their own: test_user_code_escapes.py."""

import collections
import decimal
import threading

import numpy as np
import pandas as pd
import pandas.testing as tm
import pytest

from vantorel import library as lib


@pytest.fixture
def df():
    return pd.DataFrame({"x": [1, 6, 9], "g": ["a", "b", "a"]})


# --- the listed sets ---------------------------------------------------------------


def test_listed_sets():
    assert len(lib.BLOCKED_MODULES) == 29 and {"os", "io", "glob", "builtins"} <= lib.BLOCKED_MODULES
    assert len(lib.BLOCKED_NAMES) == 15 and {"exec", "open", "quit", "__import__"} <= lib.BLOCKED_NAMES
    assert lib.BLOCKED_ATTRS == {
        "__builtins__", "__import__", "__class__", "__subclasses__", "__globals__", "__code__", "__func__"
    }


# --- checks and messages -----------------------------------------------------------


@pytest.mark.parametrize(
    "code, message",
    [
        ("import os.path", "Import of 'os.path' is not allowed"),
        ("import pandas, os", "Import of 'os' is not allowed"),
        ("from os import path", "Import from 'os' is not allowed"),
        ("from os.path import join", "Import from 'os.path' is not allowed"),
        ("from .os import x", "Import from 'os' is not allowed"),
        ("open('f')", "Call to 'open' is not allowed"),
        ("x = exec('1')", "Call to 'exec' is not allowed"),
        ("y = df.__class__", "Access to '__class__' is not allowed"),
        ("del df.__code__", "Access to '__code__' is not allowed"),
        ("df.to_xml(stylesheet=s)", "Use of 'stylesheet' is not allowed"),
        ("df.plot(backend='m')", "Use of 'backend' is not allowed"),
        ("f = df.agg", "Access to 'agg' is not allowed"),
        ("f = pd.pivot_table", "Access to 'pivot_table' is not allowed"),
        ("super = print", "Binding 'super' is not allowed"),
        ("def f(super):\n    pass", "Binding 'super' is not allowed"),
        ("class A:\n    def __getattr__(self, n):\n        return 1", "Defining '__getattr__' is not allowed"),
        ("class A:\n    def __array_interface__(self):\n        return {}", "Defining '__array_interface__' is not allowed"),
        ("import math, yaml", "Import of 'yaml' is not allowed"),
        ("import scipy.stats", "Import of 'scipy.stats' is not allowed"),
        ("import pandas.core.frame", "Import of 'pandas.core.frame' is not allowed"),
        ("from pandas.core import frame", "Import from 'pandas.core' is not allowed"),
        ("df.query('@df.agg(\"sum\")')", "Call to 'agg' is not allowed in an expression"),
        ("df.eval('@f(**k)')", "Call with ** arguments is not allowed in an expression"),
    ],
)
def test_refusals_with_their_messages(code, message):
    with pytest.raises(ValueError) as info:
        lib._validate_code_safety(code)
    assert str(info.value) == message


def test_length_limit_counts_characters():
    assert lib._validate_code_safety("x = 'é" + "é" * 3991 + "'") is None  # 4000 characters
    with pytest.raises(ValueError) as info:
        lib._validate_code_safety("(" * 4001)
    assert str(info.value) == "Code exceeds maximum length (4000 chars, got 4001)"


def test_syntax_error_keeps_the_parsers_text():
    with pytest.raises(ValueError) as info:
        lib._validate_code_safety("result = (df")
    text = str(info.value)
    assert text.startswith("Invalid Python syntax: ") and "line 1" in text
    assert isinstance(info.value.__context__, SyntaxError)
    assert info.value.__cause__ is None and not info.value.__suppress_context__


def test_code_without_a_length_is_the_interpreters_type_error():
    with pytest.raises(TypeError):
        lib.execute_code(None)


@pytest.mark.parametrize(
    "code",
    [
        "import numpy as numpy_alias",
        "from collections import Counter",
        "result = df.eval('x * 2')",
        "for _ in range(2):\n    pass",
        "result = df.eval('y = x * 2')",
        "result = df.eval('y = x * 2\\nz = y + `a b`')",
        "result = df.query('x > @lim')",
        "from typing import List\nimport numpy.linalg\nfrom pandas.api.extensions import no_default",
        "class A(B):\n    def f(self):\n        return super().f()",
    ],
)
def test_accepted_texts(code):
    assert lib._validate_code_safety(code) is None


# --- running -----------------------------------------------------------------------


def test_example_of_the_message_and_inputs_are_copies(df):
    before = df.copy()
    result = lib.execute_code("df['y'] = 0\nresult = df[df['x'] > 5]", df=df)
    assert result["x"].tolist() == [6, 9]
    tm.assert_frame_equal(df, before)


@pytest.mark.parametrize(
    "code, expected",
    [
        ("result = df['x']", pd.DataFrame({"x": [1, 6, 9]})),
        ("result = pd.Series([1, 2])", pd.DataFrame({0: [1, 2]})),
        ("result = pd.DataFrame({'t': [true, false], 'n': [null, 1]})", pd.DataFrame({"t": [True, False], "n": [None, 1]})),
    ],
)
def test_result_forms(df, code, expected):
    tm.assert_frame_equal(lib.execute_code(code, df=df), expected)


def test_the_result_frame_itself_is_returned():
    holder = {}
    lib.execute_code("holder['frame'] = pd.DataFrame()\nresult = holder['frame']", holder=holder)
    assert lib.execute_code("result = holder['frame']", holder=holder) is holder["frame"]


@pytest.mark.parametrize(
    "code, error, message",
    [
        ("x = 1", ValueError, "Code must assign output to a variable named 'result'. Example: result = df[df['x'] > 5]"),
        ("result = None", ValueError, "Code must assign output to a variable named 'result'. Example: result = df[df['x'] > 5]"),
        ("result = 5", TypeError, "'result' must be a DataFrame, got int"),
        ("result = np.arange(3)", TypeError, "'result' must be a DataFrame, got ndarray"),
        ("result = 1 / 0", ZeroDivisionError, "division by zero"),
    ],
)
def test_result_errors(df, code, error, message):
    with pytest.raises(error) as info:
        lib.execute_code(code, df=df)
    assert str(info.value) == message


def test_other_inputs_are_the_callers_objects():
    items, mapping = [1], {"k": 1}
    lib.execute_code("items.append(2)\nmapping['k'] = 2\nresult = pd.DataFrame()", items=items, mapping=mapping)
    assert items == [1, 2] and mapping == {"k": 2}


def test_an_input_replaces_a_fixed_name():
    assert lib.execute_code("result = pd", pd=pd.DataFrame({"a": [1]}))["a"].tolist() == [1]


@pytest.mark.parametrize(
    "code",
    [
        "result = df[df.x > 2].groupby('g', as_index=False).sum()",
        "import math\nresult = df.assign(r=[math.sqrt(v) for v in df.x])",
        "import statistics, re, datetime\nresult = df.assign(m=statistics.mean(df.x))",
        "from collections import Counter\nresult = pd.DataFrame(Counter(df.g).items())",
        "result = df.query('x > @limit and g == \"a\"')",
        "result = df.assign(t=pd.to_datetime(['2024-01-01'] * 3).tz_localize('Europe/Paris'))",
        "result = pd.DataFrame([r.x for r in df.itertuples()])",
        "class Row:\n    def __init__(self, v):\n        self.v = v\nresult = pd.DataFrame({'v': [Row(1).v]})",
        "def twice(v):\n    return v * 2\nresult = df.assign(y=df.x.map(lambda v: twice(v)))",
        "try:\n    int('x')\nexcept ValueError as e:\n    msg = str(e)\nresult = pd.DataFrame({'m': [msg]})",
        "text = df.to_csv()\nresult = pd.DataFrame({'n': [len(text.splitlines())]})",
        "result = pd.DataFrame(np.where(df.x.to_numpy() > 2, 1, 0))",
        "result = df.sort_values('x', key=lambda s: -s).head(2)",
    ],
)
def test_ordinary_pandas_code_runs(df, code):
    assert isinstance(lib.execute_code(code, df=df, limit=2), pd.DataFrame)


def test_a_caller_cannot_hand_in_the_real_builtins(df, tmp_path):
    import builtins

    target = tmp_path / "escaped"
    with pytest.raises(ValueError):
        lib.execute_code(f"open({str(target)!r}, 'w')\nresult = df", df=df, __builtins__=builtins)
    # Even unchecked, the text sees only the curated builtins.
    with pytest.raises(NameError):
        lib.execute_code("f = globals\nresult = df".replace("globals", "compile_"), df=df)
    assert not target.exists()


def test_imports_inside_pandas_still_work_while_the_text_runs(df):
    # A pandas module loaded for the first time inside the text is imported by
    # pandas itself, with its own builtins.
    code = "result = pd.DataFrame({'s': [df.to_html()[:6]]})"
    assert lib.execute_code(code, df=df)["s"][0] == "<table"


def test_counter_is_the_real_one():
    # Names the text imports are the modules themselves, not stand-ins.
    out = lib.execute_code("from collections import Counter\nresult = pd.DataFrame({'c': [Counter]})")
    assert out["c"][0] is collections.Counter


def test_the_guard_holds_only_while_the_text_runs(df, tmp_path):
    with pytest.raises(PermissionError):
        lib.execute_code("name = 'to_' + 'csv'\ndf.x.agg(name, 0, p)\nresult = df", df=df, p=str(tmp_path / "a"))
    assert not (tmp_path / "a").exists()
    target = tmp_path / "after.csv"
    df.to_csv(target)
    assert target.exists()


def test_functions_of_the_text_do_not_run_after_the_call(df):
    holder = []
    lib.execute_code("holder.append(lambda: df.sum())\nresult = df", df=df, holder=holder)
    with pytest.raises(PermissionError) as info:
        holder[0]()
    assert str(info.value) == "User code cannot run outside execute_code"


def test_the_text_sees_the_callers_context_and_does_not_change_it():
    # numpy's error state and decimal's context are per context, as on the calling thread.
    with np.errstate(divide="raise"):
        with pytest.raises(FloatingPointError):
            lib.execute_code("result = pd.DataFrame({'v': np.array([1.0]) / 0})")
    with decimal.localcontext() as context:
        context.prec = 4
        out = lib.execute_code(
            "import decimal\nv = str(decimal.Decimal(1) / 3)\ndecimal.setcontext(decimal.Context(prec=2))\n"
            "result = pd.DataFrame({'v': [v]})"
        )
        assert out["v"][0] == "0.3333"
        assert decimal.getcontext() is context


def test_calls_from_several_threads_each_get_their_own_result(df):
    results, errors = {}, []

    def call(i):
        try:
            results[i] = lib.execute_code(f"result = df.assign(k={i})", df=df)
        except BaseException as error:
            errors.append(error)

    threads = [threading.Thread(target=call, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert {i: r["k"].tolist() for i, r in results.items()} == {i: [i] * 3 for i in range(6)}
