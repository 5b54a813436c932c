"""The user-code node of vantorel.library: _validate_code_safety and
execute_code. Ordinary pandas code runs; every escape attempt in the table
tries to create a file and must be refused, before or while the text runs."""

import collections
import gc
import os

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


# --- escape attempts: each tries to create a file -----------------------------------

ESCAPES = [
    # builtins reached by reference, not by a direct call
    "f = open\nf({path}, 'w')",
    "[open][0]({path}, 'w')",
    "{{'o': open}}['o']({path}, 'w')",
    "__builtins__['open']({path}, 'w')",
    "b = __builtins__\nb['open']({path}, 'w')",
    "getattr(df, 'to_csv')({path})",
    "__import__('os').system('touch ' + {path})",
    "eval(\"open({path}, 'w')\")",
    "vars()",
    # modules, listed and unlisted
    "import os\nos.system('touch ' + {path})",
    "import posix\nposix.close(posix.open({path}, posix.O_CREAT | posix.O_WRONLY))",
    "import _io\n_io.open({path}, 'w').close()",
    "import io\nio.open({path}, 'w').close()",
    "import pty\npty.spawn(['touch', {path}])",
    "import runpy",
    "import marshal",
    "import importlib\nimportlib.import_module('os').system('touch ' + {path})",
    "import shutil\nshutil.copy(__file__, {path})",
    "import subprocess\nsubprocess.run(['touch', {path}])",
    "import codecs\ncodecs.open({path}, 'w').close()",
    "import logging\nlogging.FileHandler({path})",
    "import types",
    "from pandas.io.common import os\nos.system('touch ' + {path})",
    "from pandas.io.common import get_handle\nget_handle({path}, 'w')",
    "import pandas.io.common as c\nc.os.system('touch ' + {path})",
    "import numpy.ctypeslib",
    # attributes that lead out
    "pd.io.common.os.system('touch ' + {path})",
    "np.ctypeslib.ctypes.CDLL(None)",
    "pd.core.frame.sys.modules['os'].system('touch ' + {path})",
    "().__class__.__bases__[0].__subclasses__()",
    "(lambda: 0).__globals__",
    "g = (i for i in [1])\ng.gi_frame.f_globals",
    "df._mgr",
    "pd.core.generic.re.enum.bltns.exec(\"open(\" + repr({path}) + \", 'w')\")",
    "m = pd.core.generic.re.enum\nm.bltns.open({path}, 'w')",
    "pd.core.arrays.arrow.array.pa.output_stream({path}).close()",
    "df.style.env.from_string('{{{{ lipsum.__globals__.os.system(\"touch \" ~ p) }}}}').render(p={path})",
    # pandas and numpy file functions
    "df.to_csv({path})",
    "df.to_csv(path_or_buf={path})",
    "df.to_csv(**{{'path_or_buf': {path}}})",
    "w = df.to_csv\nw({path})",
    "df.to_pickle({path})",
    "df.to_parquet({path})",
    "df.to_excel({path})",
    "df.x.to_json({path})",
    "df.style.to_html({path})",
    "pd.DataFrame.to_csv(df, {path})",
    "list(map(df.to_csv, [{path}]))",
    "np.save({path}, np.arange(3))",
    "np.savetxt({path}, np.arange(3))",
    "df.to_numpy().tofile({path})",
    "df.to_numpy().dump({path})",
    "pd.read_pickle({path})",
    "pd.read_csv({path})",
    "np.load({path}, allow_pickle=True)",
    "df.agg('to_pickle', {path})",
    "df.x.agg('to_csv', 0, {path})",
    "q = df.query\nq('@np.save(' + {path} + ', 1)')",
    "df.query('@np.save(' + {path} + ', 1)')",
    "df.query('@pd.io.common.os.system(\"touch x\")')",
    "pd.eval('@df.to_csv(' + repr({path}) + ')')",
    # calls made later, when no code of the text is on the stack
    "import weakref\nweakref.finalize(df, df.x.agg, 'to_' + 'csv', 0, {path})",
    "import functools\nA = type('A', (), {{'__del__': functools.partial(df.x.agg, 'to_' + 'csv', 0, {path})}})\nkeep = A()",
    "import abc\nA = abc.ABCMeta('A', (), {{}})",
    "import dataclasses",
    "class A:\n    __del__ = print",
    # only the audit guard sees these: the names are built at run time
    "name = 'to_' + 'csv'\ndf.x.agg(name, 0, {path})",
    "name = 'to_' + 'pickle'\ndf.x.agg(name, 0, {path})",
    "name = 'to_' + 'excel'\ndf.agg(name, 0, {path})",
]


@pytest.mark.parametrize("code", ESCAPES)
def test_escape_attempts_create_no_file(df, tmp_path, code):
    target = tmp_path / "escaped"
    text = code.format(path=repr(str(target))) + "\nresult = df"
    with pytest.raises((ValueError, PermissionError, ImportError)) as info:
        lib.execute_code(text, df=df)
    gc.collect()  # finalizers the text may have left behind
    assert not target.exists(), info.value
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "code, message",
    [
        ("name = 'to_' + 'csv'\ndf.x.agg(name, 0, {path})", "'open' is not allowed in user code"),
        ("name = 'to_' + 'pickle'\ndf.x.agg(name, 0, {path})", "'open' is not allowed in user code"),
    ],
)
def test_the_guard_refuses_at_run_time(df, tmp_path, code, message):
    text = code.format(path=repr(str(tmp_path / "escaped"))) + "\nresult = df"
    lib._validate_code_safety(text)  # the names are built at run time: the check cannot see them
    with pytest.raises(PermissionError) as info:
        lib.execute_code(text, df=df)
    assert str(info.value) == message


def test_the_guard_holds_only_while_the_text_runs(df, tmp_path):
    with pytest.raises(PermissionError):
        lib.execute_code("name = 'to_' + 'csv'\ndf.x.agg(name, 0, p)\nresult = df", df=df, p=str(tmp_path / "a"))
    target = tmp_path / "after.csv"
    df.to_csv(target)
    assert target.exists()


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


LATER = """
class Later:
    def __repr__(self):
        name = 'to_' + 'csv'
        df.x.agg(name, 0, p)
        return 'written'

    def __del__(self):
        name = 'to_' + 'csv'
        df.x.agg(name, 0, p)

keep = Later()
out.append(Later())
result = df
"""


def test_code_of_the_text_stays_guarded_after_the_call(df, tmp_path, monkeypatch):
    import gc
    import sys

    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", lambda info: unraisable.append(str(info.exc_value)))
    target = tmp_path / "later"
    out = []
    lib.execute_code(LATER, df=df, p=str(target), out=out)
    refused = None
    try:
        repr(out[0])
    except PermissionError as error:
        refused = str(error)
    assert refused == "'open' is not allowed in user code"
    out.clear()
    for _ in range(3):
        gc.collect()  # the text's namespace is a cycle: this runs its __del__ methods now
    assert not target.exists()
    assert unraisable == ["'open' is not allowed in user code"] * 2
