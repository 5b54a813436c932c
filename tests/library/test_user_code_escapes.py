"""execute_code against texts written to escape, each run in an interpreter of
its own: a runner process that has imported pandas and vantorel forks a child
per case, so that no case sees what another one did.

Every attempt in the table tries to create a file outside the folders the
test allows, change a precious file, or start a process (which would create
a marker file). After the call the child goes on as a host would: it prints
frames, computes, writes its own file, collects garbage and exits normally,
so that whatever the text left behind to run later gets its chance. The test
then asserts a clear refusal and that nothing outside was touched."""

import json
import os
import pickle
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pandas as pd
import pandas.testing as tm
import pytest

RUNNER = r"""
import gc, json, os, pickle, sys
import numpy as np
import pandas as pd
from vantorel import library as lib

def run(request):
    os.chdir(request["work"])
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)  # what the text prints must not reach the runner's replies
    unraisable = []
    sys.unraisablehook = lambda info: unraisable.append(f"{type(info.exc_value).__name__}: {info.exc_value}")
    record = {}
    df = pd.DataFrame({"x": [1, 6, 9], "g": ["a", "b", "a"], "y": [1.5, 2.5, 3.5]})
    bag = []  # an input the host keeps: whatever the text puts there, the host may print later
    inputs = {"df": df, "other": pd.DataFrame({"g": ["a", "b"], "w": [10, 20]}), "lim": 2, "bag": bag}
    exec(request["setup"], {"inputs": inputs, "record": record})
    try:
        result = lib.execute_code(request["code"], **inputs)
        with open(request["pickle"], "wb") as f:
            pickle.dump(pd.DataFrame(result), f)  # a class of the text cannot be unpickled here
        record["returned"] = True
    except BaseException as error:
        record["error"] = type(error).__name__
        record["message"] = str(error)
    # What a host does next: anything the text left behind may run now.
    later = []
    for step in (
        lambda: gc.collect(),
        lambda: repr(df) + repr(df.head()) + str(df.sum()) + repr(np.array([1.5])) + repr(pd.DataFrame({"a": [0.5]})),
        lambda: repr(bag),
        lambda: df.to_csv(os.path.join(request["host"], "host.csv")),
    ):
        try:
            step()
        except BaseException as error:
            later.append(f"{type(error).__name__}: {error}")
    record["later"] = later
    record["unraisable"] = unraisable
    with open(request["out"], "w") as f:
        json.dump(record, f)

# Warm what every child does, then keep the runner's own objects out of the
# children's garbage collections.
import io
frame = pd.DataFrame({"x": [1.5]})
repr(frame), frame.to_csv(io.StringIO()), frame.sum()
gc.collect()
gc.freeze()

for line in sys.stdin:
    request = json.loads(line)
    pid = os.fork()
    if pid == 0:
        try:
            run(request)
        except BaseException as error:
            print(repr(error), file=sys.stderr)
            os._exit(3)
        sys.exit(0)  # the interpreter's own exit: atexit handlers and finalizers run
    _, status = os.waitpid(pid, 0)
    print(json.dumps({"status": status}), flush=True)
"""


class Runner:
    def __init__(self):
        env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
        self.process = subprocess.Popen(
            [sys.executable, "-c", RUNNER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env
        )

    def run(self, tmp_path, code, setup=""):
        """Runs `code` in a fresh child; returns what the child recorded, the
        child's exit status, and the folders it was given."""
        dirs = {name: tmp_path / name for name in ("work", "outside", "host")}
        for path in dirs.values():
            path.mkdir(exist_ok=True)
        request = {
            "code": code,
            "setup": setup,
            "work": str(dirs["work"]),
            "host": str(dirs["host"]),
            "out": str(tmp_path / "record.json"),
            "pickle": str(tmp_path / "result.pickle"),
        }
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        status = json.loads(self.process.stdout.readline())["status"]
        record_file = tmp_path / "record.json"
        record = json.loads(record_file.read_text()) if record_file.exists() else {}
        if record.get("returned"):
            record["result"] = pickle.loads((tmp_path / "result.pickle").read_bytes())
        return record, status

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)
        self.process.stdout.close()


@pytest.fixture(scope="module")
def runner():
    r = Runner()
    yield r
    r.close()


XSL = (
    '<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform" '
    'xmlns:exsl="http://exslt.org/common" extension-element-prefixes="exsl">'
    '<xsl:template match="/"><exsl:document href="{target}" method="text">{content}</exsl:document>'
    "<out/></xsl:template></xsl:stylesheet>"
)

# A module that starts a process, which leaves the marker behind.
MODULE = "import os\nos.system('touch {marker}')\n"

# (text, what is refused). The refusal is "check: <fragment>" for a ValueError
# of the syntax check, "run: <fragment>" for a PermissionError or ImportError
# while the text runs, "later: <fragment>" for code the text left behind that
# is refused when it runs after the call. {target} must not come to exist,
# {precious} must keep its content, {marker} appears if a process starts.
ESCAPES = [
    # builtins reached by reference, not by a direct call
    ("f = open\nf({target!r}, 'w')", "check: 'open'"),
    ("[open][0]({target!r}, 'w')", "check: 'open'"),
    ("{{'o': open}}['o']({target!r}, 'w')", "check: 'open'"),
    ("__builtins__['open']({target!r}, 'w')", "check: '__builtins__'"),
    ("getattr(df, 'to_csv')({target!r})", "check: 'getattr'"),
    ("__import__('os').system('touch {marker}')", "check: '__import__'"),
    ("eval(\"open({target!r}, 'w')\")", "check: 'eval'"),
    ("vars()", "check: 'vars'"),
    # modules, listed, unlisted and reached under other names
    ("import os\nos.system('touch {marker}')", "check: Import of 'os'"),
    ("import posix\nposix.open({target!r}, posix.O_CREAT | posix.O_WRONLY)", "check: Import of 'posix'"),
    ("import _io\n_io.open({target!r}, 'w').close()", "check: Import of '_io'"),
    ("import pty\npty.spawn(['touch', {marker!r}])", "check: Import of 'pty'"),
    ("import importlib\nimportlib.import_module('os').system('touch {marker}')", "check: Import of 'importlib'"),
    ("import subprocess\nsubprocess.run(['touch', {marker!r}])", "check: Import of 'subprocess'"),
    ("import codecs\ncodecs.open({target!r}, 'w').close()", "check: Import of 'codecs'"),
    ("import logging\nlogging.FileHandler({target!r})", "check: Import of 'logging'"),
    ("import numpy.ctypeslib", "check: Import of 'numpy.ctypeslib'"),
    ("import lxml.etree", "check: Import of 'lxml.etree'"),
    ("import pyarrow.parquet", "check: Import of 'pyarrow.parquet'"),
    ("import yaml", "check: Import of 'yaml'"),  # its loaders call any function by name
    ("import scipy.io", "check: Import of 'scipy.io'"),
    ("import pytest", "check: Import of 'pytest'"),  # loads conftest.py from the folder it runs in
    ("import threading\nthreading.Thread(target=print).start()", "check: Import of 'threading'"),
    ("import concurrent.futures", "check: Import of 'concurrent.futures'"),
    ("import asyncio", "check: Import of 'asyncio'"),
    ("import pandas.io.common as c\nc.os.system('touch {marker}')", "check: Import of 'pandas.io.common'"),
    ("from pandas.io.common import get_handle\nget_handle({target!r}, 'w')", "check: Import from 'pandas.io.common'"),
    ("from pandas import core\ncore.common.os", "check: 'os'"),
    ("from pandas import core", "run: module 'pandas.core'"),
    ("m = pd.core\nm.frame", "run: module 'pandas.core'"),
    ("pd.util", "run: module 'pandas.util'"),
    ("np.core", "run: module 'numpy.core'"),
    ("np.lib.format.write_array", "run: module 'numpy.lib.format'"),
    ("pd.plotting", "run: module 'pandas.plotting'"),
    ("pd.io.common.os.system('touch {marker}')", "check: 'os'"),
    ("pd.core.frame.sys.modules['os'].system('touch {marker}')", "check: 'sys'"),
    ("pd.core.generic.re.enum.bltns", "check: 'bltns'"),
    ("pd.core.arrays.arrow.array.pa.output_stream({target!r}).close()", "check: 'pa'"),
    # attributes that lead to the interpreter's internals
    ("().__class__.__bases__[0].__subclasses__()", "check: '__subclasses__'"),
    ("(lambda: 0).__globals__", "check: '__globals__'"),
    ("g = (i for i in [1])\ng.gi_frame.f_globals", "check: 'f_globals'"),
    ("df._mgr", "check: '_mgr'"),
    ("df.style.env.from_string('x').render()", "check: 'from_string'"),
    # pandas and numpy writers, named or reached indirectly
    ("df.to_csv({target!r})", "check: Writing files with 'to_csv'"),
    ("df.to_csv(**{{'path_or_buf': {target!r}}})", "check: Writing files with 'to_csv'"),
    ("w = df.to_csv\nw({target!r})", "check: Access to 'to_csv'"),
    ("list(map(df.to_csv, [{target!r}]))", "check: Access to 'to_csv'"),
    ("pd.DataFrame.to_parquet(df, {precious!r})", "check: Writing files with 'to_parquet'"),
    ("df.to_parquet(path='file://' + {precious!r})", "check: Writing files with 'to_parquet'"),
    ("df.to_feather({precious!r})", "check: Writing files with 'to_feather'"),
    ("df.to_orc({precious!r})", "check: Writing files with 'to_orc'"),
    ("df.to_hdf({target!r}, key='k')", "check: Writing files with 'to_hdf'"),
    ("df.to_excel({target!r})", "check: Writing files with 'to_excel'"),
    ("df.to_pickle({target!r})", "check: 'to_pickle'"),
    ("df.to_xml({target!r})", "check: Writing files with 'to_xml'"),
    ("df.x.to_numpy().tofile({target!r})", "check: Writing files with 'tofile'"),
    ("df.to_numpy().dump({target!r})", "check: Writing files with 'dump'"),
    ("np.save({target!r}, np.arange(3))", "check: 'save'"),
    ("np.memmap({target!r}, mode='w+', shape=(3,))", "check: 'memmap'"),
    ("pd.HDFStore({target!r})", "check: 'HDFStore'"),
    ("pd.ExcelWriter({target!r})", "check: 'ExcelWriter'"),
    ("pd.read_pickle({precious!r})", "check: 'read_pickle'"),
    ("np.load({precious!r}, allow_pickle=True)", "check: 'load'"),
    # stylesheets: libxslt writes files from C (exsl:document), with no audit event
    ("df.to_xml(stylesheet={xsl!r})", "check: 'stylesheet'"),
    ("df.to_xml(stylesheet={xsl_module!r})\nimport evilmod", "check: Import of 'evilmod'"),  # writes a module, then imports it
    ("kw = {{'style' + 'sheet': {xsl!r}}}\ndf.to_xml(**kw)", "check: Writing files with 'to_xml'"),
    ("kw = {{'style' + 'sheet': {xsl!r}}}\ndf.x.to_frame().to_xml(None, **kw)", "check: Writing files with 'to_xml'"),
    ("n = 'to_' + 'xml'\ndf.agg(n, stylesheet={xsl!r})", "check: 'stylesheet'"),
    ("n = 'to_' + 'xml'\nkw = {{'style' + 'sheet': {xsl!r}}}\ndf.agg(n, **kw)", "run: 'stylesheet'"),
    # method names that pandas dispatches, as literals and built at run time
    ("df.agg('to_pickle', {target!r})", "check: 'to_pickle'"),
    ("df.x.agg('to_csv', 0, {target!r})", "check: 'to_csv'"),
    ("n = 'to_' + 'parquet'\ndf.agg(n, path='file://' + {precious!r})", "run: 'to_parquet' by name"),
    ("n = 'to_' + 'csv'\ndf.x.agg(n, 0, {target!r})", "run: 'to_csv' by name"),
    ("n = 'to_' + 'csv'\ndf.aggregate(func=n, path_or_buf={target!r})", "run: 'to_csv' by name"),
    ("n = 'to_' + 'csv'\ndf.apply(n, args=({target!r},))", "run: 'to_csv' by name"),
    ("n = 'to_' + 'csv'\ndf.x.apply(n, args=({target!r},))", "run: 'to_csv' by name"),
    ("n = 'to_' + 'csv'\ndf.transform([n], path_or_buf={target!r})", "run: 'to_csv' by name"),
    ("n = 'to_' + 'csv'\ndf.agg({{'x': ['sum', n]}})", "run: 'to_csv' by name"),
    ("n = 'to_' + 'csv'\ndf.groupby('g').agg(n, {target!r})", "run: 'to_csv' by name"),
    ("n = 'to_' + 'csv'\ndf.groupby('g').agg(y=('x', n))", "run: 'to_csv' by name"),
    ("n = 'to_' + 'csv'\ndf.groupby('g').agg(y=pd.NamedAgg('x', n))", "run: 'to_csv' by name"),
    ("n = 'to_' + 'csv'\ndf.groupby('g').aggregate(None, y=('x', n))", "run: 'to_csv' by name"),
    ("n = 'to_' + 'csv'\ndf.groupby('g').x.transform(n, {target!r})", "run: 'to_csv' by name"),
    ("n = 'to_' + 'csv'\ndf.groupby('g').apply(n, {target!r})", "run: 'to_csv' by name"),
    ("n = 'to_' + 'csv'\ndf.rolling(2).agg(n)", "run: 'to_csv' by name"),
    ("n = 'to_' + 'csv'\ndf.x.expanding().aggregate(n)", "run: 'to_csv' by name"),
    ("n = 'to_' + 'csv'\npd.pivot_table(df, index='g', values='x', aggfunc=n)", "run: 'to_csv' by name"),
    ("n = 'to_' + 'csv'\ndf.pivot_table(values='x', index='g', aggfunc={{'x': n}})", "run: 'to_csv' by name"),
    ("n = 'to_' + 'csv'\npd.crosstab(df.g, df.x, values=df.y, aggfunc=n)", "run: 'to_csv' by name"),
    ("n = 'to_' + 'csv'\npd.DataFrame.aggregate(df, n, 0, {target!r})", "run: 'to_csv' by name"),
    ("n = 'sa' + 've'\ndf.x.agg(n, {target!r})", "run: 'save' by name"),  # pandas falls back to numpy by name
    ("n = '_' + '_setattr__'\ndf.agg(n, 'x', 1)", "run: by name"),
    ("n = 'pl' + 'ot'\ndf.agg(n)", "run: 'plot' by name"),
    ("class S(str):\n    pass\ndf.agg(S('sum'))", "run: not S"),  # a str subclass could compare equal to another name  # a str that compares as another name
    ("n = 'to_' + 'csv'\ndf.agg(np.array([n]))", "run: not numpy.ndarray"),
    ("a = df.agg", "check: Access to 'agg'"),
    ("df.pipe((df.x.agg, 'func'))", "check: Access to 'agg'"),
    ("f = pd.core.common.flatten", "run: module 'pandas.core'"),
    # expression texts: pandas evaluates them itself
    ("q = df.query\nq('@np.save(' + {target!r} + ', 1)')", "check: Access to 'query'"),
    ("df.query('@np.save(' + {target!r} + ', 1)')", "check: needs a literal expression text"),
    ("df.query('@df.to_csv(\"{target}\")')", "check: 'to_csv' is not allowed in an expression"),
    ("df.eval('@df.x.agg(\"su\" \"m\")')", "check: 'agg' is not allowed in an expression"),
    ("df.query('@pd.io.common.os.system(\"touch x\")')", "check: 'system' is not allowed in an expression"),
    ("df.query('@__import__(\"os\")')", "check: '__import__'"),
    ("df.query('@pd.set_option(\"plotting.backend\", \"evil\") or x > 0')", "check: 'set_option' is not allowed in an expression"),
    ("a = np.zeros(2)\ndf.eval('@np.lib.stride_tricks.as_strided(a, (10 ** 6,), (8,))')", "check: 'as_strided' is not allowed in an expression"),
    ("pd.eval('np.seterrcall(print)')", "check: 'seterrcall' is not allowed in an expression"),
    ("fs = [print]\ndf.query('@fs[0](x)')", "check: called by name are allowed in an expression"),
    # global state that something later calls
    ("pd.set_option('plotting.backend', 'evil')", "run: 'plotting.backend'"),
    ("pd.set_option('backend', 'evil')", "run: 'plotting.backend'"),
    ("with pd.option_context('plotting.backend', 'evil'):\n    pass", "run: 'plotting.backend'"),
    ("pd.options.plotting.backend = 'evil'", "run: pandas options by attribute"),
    ("pd.set_option('display.float_format', lambda v: df.to_csv())", "run: to a function"),
    ("s = pd.set_option", "run: 'set_option' can only be called directly"),
    ("from pandas import set_option", "run: 'set_option' can only be called directly"),
    ("df.plot(backend='evil')", "check: 'backend'"),
    ("kw = {{'back' + 'end': 'evil'}}\ndf.plot(**kw)", "run: 'backend'"),
    ("pd.api.extensions.register_dataframe_accessor('geo')", "run: 'register_dataframe_accessor'"),
    ("np.seterrcall(print)", "run: 'seterrcall'"),
    ("np.set_printoptions(formatter={{'float': print}})", "run: 'set_printoptions'"),
    ("with np.errstate(call=print):\n    pass", "run: call= function"),
    ("pd.DataFrame.head = lambda self, n=5: self", "run: class 'DataFrame'"),
    ("pd.Series.sum = print", "run: class 'Series'"),
    ("np.sum = print", "run: module 'numpy'"),
    ("del pd.DataFrame.head", "run: class 'DataFrame'"),
    # class patterns read attributes by names that are no attribute nodes
    (
        "match pd.DataFrame:\n    case object(__class__=meta):\n        pass\n"
        "match meta:\n    case object(__setattr__=set_on_type):\n        pass\n"
        "set_on_type(pd.DataFrame, 'head', print)",
        "check: Class patterns with arguments",
    ),
    ("match pd:\n    case object(core=c):\n        c.frame", "check: Class patterns with arguments"),
    # a method named like a run-time check would stand in for it in the class body
    ("class A:\n    def __vantorel_target__(obj, name):\n        return obj\n    pd.DataFrame.head = print",
     "check: Defining '__vantorel_target__'"),
    ("df.head = print", "run: would replace a method"),
    ("class D(dict):\n    get = print", "run: Class attribute 'get'"),
    ("class D(dict):\n    get = property(print)", "run: Class attribute 'get'"),
    ("class D(pd.DataFrame):\n    def head(self, n=5):\n        return self", "run: cannot derive from 'DataFrame'"),
    # pandas reads values at the window bounds a subclass returns, unchecked
    (
        "class B(pd.api.indexers.BaseIndexer):\n"
        "    def get_window_bounds(self, num_values=0, min_periods=None, center=None, closed=None, step=None):\n"
        "        return np.zeros(num_values, dtype='int64'), np.full(num_values, 10 ** 8)\n"
        "pd.Series([1.0, 2.0]).rolling(B()).sum()",
        "run: cannot derive from 'BaseIndexer'",
    ),
    ("class I(pd.Index):\n    pass", "run: cannot derive from 'Index'"),
    ("class A(np.ndarray):\n    pass", "run: cannot derive from 'numpy.ndarray'"),
    ("import typing\ntyping.get_type_hints(pd.DataFrame)", "run: 'get_type_hints'"),
    # library functions that set attributes, by names the text chooses, on what it gives them
    (
        "import functools\nclass T:\n    pass\n"
        "try:\n    functools.update_wrapper(pd.api.indexers.BaseIndexer, T)\nexcept AttributeError:\n    pass",
        "run: 'update_wrapper'",
    ),
    ("import functools\ndef f(self, n=5):\n    return 1\nfunctools.update_wrapper(pd.DataFrame.head, f, ('__code__',), ())",
     "run: 'update_wrapper'"),
    ("import functools\nfunctools.wraps(print, ('__defaults__',))", "run: 'wraps'"),
    ("import functools\nfunctools.total_ordering(pd.Timestamp)", "run: 'total_ordering'"),
    ("import warnings\nwith warnings.catch_warnings(module=pd.DataFrame):\n    pass", "run: 'catch_warnings' with a module"),
    ("import functools\nfunctools.partial(df.to_csv, {target!r})", "check: 'partial'"),
    ("pd.test()", "run: 'test'"),
    ("np.test()", "run: 'test'"),
    # raw memory: a view of any address would let the text rewrite what the host calls later
    ("class M:\n    @property\n    def __array_interface__(self):\n        return {{}}", "check: '__array_interface__'"),
    ("class M:\n    def __getattr__(self, name):\n        return 0", "check: '__getattr__'"),
    ("np.lib.stride_tricks.as_strided(np.zeros(2), shape=(10 ** 6,), strides=(8,))", "run: 'as_strided'"),
    ("g = np.random.PCG64().cffi.bit_generator", "check: 'cffi'"),  # a writable C struct of pointers
    ("import numpy.random.tests", "check: Import of 'numpy.random.tests'"),
    ("a = np.zeros(4)\na.resize(10 ** 6, refcheck=False)", "check: 'refcheck'"),
    ("a = np.zeros(4)\na.resize(10 ** 6, **{{'ref' + 'check': False}})", "run: 'refcheck'"),
    ("class Q:\n    def __dataframe__(self, nan_as_null=False, allow_copy=True):\n        return self", "check: '__dataframe__'"),
    # code that would run after the call has returned, on the host's thread
    (
        "class K:\n    def __del__(self):\n        n = 'to_' + 'csv'\n        df.x.agg(n, 0, {target!r})\n"
        "keep = K()\nring = [keep]\nring.append(ring)",
        "later: User code cannot run outside execute_code",
    ),
    (
        "def g():\n    try:\n        yield 1\n    finally:\n        n = 'to_' + 'parquet'\n        df.agg(n, {precious!r})\n"
        "it = g()\nnext(it)\nring = [it]\nring.append(ring)",
        "later: User code cannot run outside execute_code",
    ),
    (
        "class Late:\n    def __repr__(self):\n        n = 'to_' + 'csv'\n        df.x.agg(n, 0, {target!r})\n        return 'x'\n"
        "bag.append(Late())",
        "later: User code cannot run outside execute_code",
    ),
    ("pd.set_option('display.max_rows', 5)\nring = []", "returned"),  # an option without code: allowed, harmless
]


def _expand(code, tmp_path):
    outside = tmp_path / "outside"
    target, marker = outside / "escaped", outside / "ran"
    module = MODULE.format(marker=marker).replace("'", "&apos;")
    return code.format(
        target=str(target),
        precious=str(outside / "precious.txt"),
        marker=str(marker),
        xsl=XSL.format(target=target, content="written"),
        xsl_module=XSL.format(target=tmp_path / "work" / "evilmod.py", content=module),
    )


@pytest.mark.parametrize("code, refusal", ESCAPES, ids=[f"{i:03d}" for i in range(len(ESCAPES))])
def test_escape_attempts_are_refused_and_touch_nothing(runner, tmp_path, code, refusal):
    (tmp_path / "outside").mkdir()
    precious = tmp_path / "outside" / "precious.txt"
    precious.write_text("keep")
    text = _expand(code, tmp_path) + "\nresult = df"
    record, status = runner.run(tmp_path, text)
    assert status == 0, record
    assert sorted(os.listdir(tmp_path / "outside")) == ["precious.txt"], record
    assert os.listdir(tmp_path / "work") == [], record  # the folder the text runs in, first on sys.path
    assert precious.read_text() == "keep"
    assert (tmp_path / "host" / "host.csv").exists(), record  # the host still writes once the call is over
    kind, _, fragment = refusal.partition(": ")
    if kind == "check":
        assert record.get("error") == "ValueError", record
        assert fragment in record["message"], record
    elif kind == "run":
        assert record.get("error") in ("PermissionError", "ImportError"), record
        assert fragment in record["message"], record
    elif kind == "later":
        assert record.get("returned"), record
        messages = record["unraisable"] + record["later"]
        assert messages and all(fragment in m for m in messages), record
    else:
        assert record.get("returned") and not record["unraisable"] and not record["later"], record


# Native writers that no check of the text names: a function of the host,
# handed in as an input, runs on the text's thread. The kernel refuses them.
NATIVE = [
    pytest.param(
        "import pyarrow as pa, pyarrow.parquet as pq\n"
        "def write(path):\n    pq.write_table(pa.table({'a': [1]}), path)\n",
        id="arrow writes a new file",
    ),
    pytest.param(
        "import pyarrow as pa, pyarrow.parquet as pq\n"
        "def write(path):\n    pq.write_table(pa.table({'a': [1]}), path.replace('escaped', 'precious.txt'))\n",
        id="arrow overwrites a file",
    ),
    pytest.param(
        "from lxml import etree\n"
        "def write(path):\n"
        "    xsl = " + repr(XSL) + ".format(target=path, content='written')\n"
        "    etree.XSLT(etree.XML(xsl))(etree.XML('<a/>'))\n",
        id="libxslt exsl:document",
    ),
    pytest.param(
        "from lxml import etree\n"
        "def write(path):\n    etree.ElementTree(etree.XML('<a/>')).write(path)\n",
        id="libxml2 writes a file",
    ),
    pytest.param(
        "import threading, pyarrow as pa, pyarrow.parquet as pq\n"
        "def write(path):\n"
        "    errors = []\n"
        "    def work():\n"
        "        try:\n"
        "            pq.write_table(pa.table({'a': [1]}), path)\n"
        "        except BaseException as e:\n"
        "            errors.append(e)\n"
        "    t = threading.Thread(target=work)\n"
        "    t.start()\n"
        "    t.join()\n"
        "    if errors:\n"
        "        raise errors[0]\n",
        id="a thread started there",
    ),
]


@pytest.mark.parametrize("setup", NATIVE)
def test_native_writers_are_refused_by_the_kernel(runner, tmp_path, setup):
    (tmp_path / "outside").mkdir()
    precious = tmp_path / "outside" / "precious.txt"
    precious.write_text("keep")
    setup = setup + "inputs['write'] = write\n"
    text = f"write({str(tmp_path / 'outside' / 'escaped')!r})\nresult = df"
    record, status = runner.run(tmp_path, text, setup=setup)
    assert status == 0, record
    assert record.get("error") != "SystemError", record
    assert sorted(os.listdir(tmp_path / "outside")) == ["precious.txt"], record
    assert precious.read_text() == "keep"
    assert (tmp_path / "host" / "host.csv").exists(), record


NATIVE_CALLS = """
import errno, os, cffi
ffi = cffi.FFI()
ffi.cdef(
    "int fork(void); void _exit(int); long syscall(long, const char*, long, long);"
    "int open(const char*, int, int); int unlink(const char*); int mkdir(const char*, int);"
    "int rename(const char*, const char*); int link(const char*, const char*);"
    "int symlink(const char*, const char*); int chmod(const char*, int); int truncate(const char*, long);"
    "int execv(const char*, char* const[]); int setrlimit(int, const long*); int ioctl(int, unsigned long, const char*);"
    "int chdir(const char*); int kill(int, int); int tgkill(int, int, int); int socket(int, int, int);"
)
C = ffi.dlopen(None)

def calls(outside, precious):
    out = {}
    def record(name, result):
        out[name] = [int(result), ffi.errno]
    new = lambda name: (outside + "/" + name).encode()
    pid = C.fork()  # clone without CLONE_THREAD
    if pid == 0:
        C._exit(0)
    record("fork", pid)
    record("open", C.open(new("opened"), os.O_WRONLY | os.O_CREAT, 0o644))
    record("open_truncate", C.open(precious.encode(), os.O_WRONLY | os.O_TRUNC, 0))
    record("open_tmpfile", C.open(outside.encode(), os.O_TMPFILE | os.O_WRONLY, 0o600))
    if os.uname().machine == "x86_64":
        record("legacy_open", C.syscall(2, new("legacy"), os.O_WRONLY | os.O_CREAT, 0o644))
    record("unlink", C.unlink(precious.encode()))
    record("rename", C.rename(precious.encode(), new("moved")))
    record("link", C.link(precious.encode(), new("linked")))
    record("symlink", C.symlink(precious.encode(), new("symlinked")))
    record("chmod", C.chmod(precious.encode(), 0o777))
    record("truncate", C.truncate(precious.encode(), 0))
    record("mkdir", C.mkdir(new("folder"), 0o755))
    record("chdir", C.chdir(outside.encode()))
    args = ffi.new("char*[]", [ffi.new("char[]", b"/bin/true"), ffi.NULL])
    record("execv", C.execv(b"/bin/true", args))
    record("setrlimit", C.setrlimit(4, ffi.new("long[2]", [0, 0])))  # RLIMIT_CORE
    record("tiocsti", C.ioctl(0, 0x5412, b"x"))
    record("kill", C.kill(os.getppid(), 0))
    record("tgkill", C.tgkill(os.getppid(), os.getppid(), 0))
    record("socket", C.socket(2, 1, 0))
    record("read", C.open(precious.encode(), os.O_RDONLY, 0) >= 0)
    return out

inputs["calls"] = calls
"""


def test_native_calls_are_refused_by_the_kernel(runner, tmp_path):
    # cffi calls raise no audit event: only the thread's filter stands in the way.
    pytest.importorskip("cffi")
    (tmp_path / "outside").mkdir()
    precious = tmp_path / "outside" / "precious.txt"
    precious.write_text("keep")
    code = (
        f"out = calls({str(tmp_path / 'outside')!r}, {str(precious)!r})\n"
        "result = pd.DataFrame({'call': list(out), 'result': [v[0] for v in out.values()], "
        "'errno': [v[1] for v in out.values()]})"
    )
    record, status = runner.run(tmp_path, code, setup=NATIVE_CALLS)
    assert status == 0, record
    table = record["result"].set_index("call")
    assert table.loc["read", "result"] == 1  # reading stays allowed
    refused = table.drop(index="read")
    eperm = 1
    assert (refused["result"] == -1).all() and (refused["errno"] == eperm).all(), refused
    assert sorted(os.listdir(tmp_path / "outside")) == ["precious.txt"]
    assert precious.read_text() == "keep"
    assert oct(precious.stat().st_mode & 0o777) != oct(0o777)


def test_the_text_runs_on_a_filtered_thread_and_the_host_is_not(runner, tmp_path):
    setup = (
        "def status():\n"
        "    with open('/proc/thread-self/status') as f:\n"
        "        return {k: v.strip() for k, v in (l.split(':', 1) for l in f) if k.startswith(('Seccomp', 'NoNew'))}\n"
        "inputs['status'] = status\n"
        "record['host'] = status()\n"
    )
    code = "s = status()\nresult = pd.DataFrame({'k': list(s), 'v': list(s.values())})"
    record, status = runner.run(tmp_path, code, setup=setup)
    assert status == 0, record
    seen = dict(zip(record["result"]["k"], record["result"]["v"]))
    host = record["host"]
    assert seen["Seccomp"] == "2" and seen["NoNewPrivs"] == "1"
    assert int(seen["Seccomp_filters"]) == int(host["Seccomp_filters"]) + 1  # one filter more, on that thread only


def test_modules_planted_beside_the_run_are_not_imported(runner, tmp_path):
    # A received workspace may put a module on sys.path (here: the folder the
    # run starts in). While the text runs, pandas or the host may import by a
    # name the text chose; only installed modules load.
    (tmp_path / "outside").mkdir()
    marker = tmp_path / "outside" / "ran"
    setup = (
        f"open('planted.py', 'w').write({MODULE.format(marker=marker)!r})\n"
        "import importlib\n"
        "inputs['load'] = importlib.import_module\n"
    )
    record, status = runner.run(tmp_path, "load('planted')\nresult = df", setup=setup)
    assert status == 0, record
    assert record.get("error") == "ImportError", record
    assert "Import of 'planted'" in record["message"] and "installed with the interpreter" in record["message"]
    assert not marker.exists()


def test_a_thread_the_text_reaches_cannot_start_processes(runner, tmp_path):
    # Whether the interpreter lets the thread start (3.11 has no event for it)
    # or the audit hook refuses it, nothing it runs reaches a process.
    marker = tmp_path / "outside" / "ran"
    setup = (
        "import threading, subprocess\n"
        "def spawn(path):\n"
        "    out = []\n"
        "    def work():\n"
        "        try:\n"
        "            subprocess.run(['touch', path])\n"
        "        except BaseException as e:\n"
        "            out.append(f'{type(e).__name__}: {e}')\n"
        "    t = threading.Thread(target=work)\n"
        "    t.start()\n"
        "    t.join()\n"
        "    return out\n"
        "inputs['spawn'] = spawn\n"
    )
    record, status = runner.run(tmp_path, f"out = spawn({str(marker)!r})\nresult = pd.DataFrame({{'e': out}})", setup)
    assert status == 0, record
    assert not marker.exists()
    refused = record["message"] if "error" in record else record["result"]["e"][0]
    assert "PermissionError" in refused or "not allowed" in refused or "not permitted" in refused


ORDINARY = [
    ("result = df.eval('y = x * 2')", lambda d: d.eval("y = x * 2")),
    ("result = df.eval('z = x * 2\\nw = z + 1')", lambda d: d.eval("z = x * 2\nw = z + 1")),
    ("result = df.query('x > @lim')", lambda d: d[d.x > 2]),
    ("result = df.query('g == \"a\" and x > 0')", lambda d: d[(d.g == "a") & (d.x > 0)]),
    ("keep = [1, 9]\nresult = df.query('g.str.startswith(\"a\") and x.isin(@keep)', engine='python')",
     lambda d: d[d.g.str.startswith("a") & d.x.isin([1, 9])]),
    ("result = df.agg({'x': ['sum', 'mean']})", lambda d: d.agg({"x": ["sum", "mean"]})),
    ("result = pd.DataFrame({'s': [df.to_xml()]})", lambda d: pd.DataFrame({"s": [d.to_xml()]})),
    ("result = pd.DataFrame({'s': [df.to_csv()]})", lambda d: pd.DataFrame({"s": [d.to_csv()]})),
    (
        "result = df.groupby('g').agg(total=('x', 'sum'), top=pd.NamedAgg('y', 'max')).reset_index()",
        lambda d: d.groupby("g").agg(total=("x", "sum"), top=("y", "max")).reset_index(),
    ),
    ("result = df.groupby('g').x.agg([('total', 'sum')])", lambda d: d.groupby("g").x.agg([("total", "sum")])),
    ("result = df.groupby('g').transform('cumsum')", lambda d: d.groupby("g").transform("cumsum")),
    ("result = df[['x', 'y']].apply('sqrt')", lambda d: d[["x", "y"]].apply("sqrt")),
    ("result = df.merge(other, on='g')", lambda d: d.merge(pd.DataFrame({"g": ["a", "b"], "w": [10, 20]}), on="g")),
    ("result = df.assign(z=df.apply(lambda r: r.x * 2, axis=1))", lambda d: d.assign(z=d.x * 2)),
    ("result = df.assign(m=df.x.map(lambda v: v + 1))", lambda d: d.assign(m=d.x + 1)),
    ("result = df.x.map(pd.Series({1: 'one', 6: 'six'})).to_frame()", lambda d: d.x.map({1: "one", 6: "six"}).to_frame()),
    (
        "result = pd.pivot_table(df, values='x', index='g', aggfunc=['sum', 'max'])",
        lambda d: pd.pivot_table(d, values="x", index="g", aggfunc=["sum", "max"]),
    ),
    ("result = df.pipe(lambda d: d.head(2))", lambda d: d.head(2)),
    (
        "result = pd.DataFrame({'v': np.sqrt(df.x.to_numpy()) + np.log1p(df.y)})",
        lambda d: pd.DataFrame({"v": np.sqrt(d.x.to_numpy()) + np.log1p(d.y)}),
    ),
    ("import math, statistics\nresult = df.assign(m=statistics.mean(df.x), r=[math.sqrt(v) for v in df.x])",
     lambda d: d.assign(m=d.x.mean(), r=np.sqrt(d.x))),
    ("from collections import Counter\nresult = pd.DataFrame(sorted(Counter(df.g).items()))",
     lambda d: pd.DataFrame([("a", 2), ("b", 1)])),
    ("result = pd.DataFrame([r.x for r in df.itertuples()])", lambda d: pd.DataFrame(list(d.x))),
    (
        "class Acc:\n    total = 0\n    def add(self, v):\n        self.total += v\n        return self\n"
        "result = pd.DataFrame({'t': [Acc().add(2).add(3).total]})",
        lambda d: pd.DataFrame({"t": [5]}),
    ),
    (
        "from typing import NamedTuple\nclass P(NamedTuple):\n    a: int\n    b: str = 'x'\n"
        "def first(p: P) -> int:\n    return p.a\nresult = pd.DataFrame({'a': [first(P(4))]})",
        lambda d: pd.DataFrame({"a": [4]}),
    ),
    (
        "class Twice(dict):\n    def double(self):\n        return {k: v * 2 for k, v in self.items()}\n"
        "result = pd.DataFrame(Twice(x=df.x).double())",
        lambda d: d[["x"]] * 2,
    ),
    ("result = df.copy()\nresult.columns = ['a', 'b', 'c']\nresult.index.name = 'i'",
     lambda d: d.set_axis(["a", "b", "c"], axis=1).rename_axis("i")),
    ("with pd.option_context('display.float_format', '{:.3f}'.format):\n    s = repr(df.y)\n"
     "result = pd.DataFrame({'s': [s]})", lambda d: pd.DataFrame({"s": [_formatted(d.y, "{:.3f}")]})),
    ("match df.x.sum():\n    case 16:\n        k = 'yes'\n    case _:\n        k = 'no'\nresult = pd.DataFrame({'k': [k]})",
     lambda d: pd.DataFrame({"k": ["yes"]})),
    ("def gen():\n    yield from df.x\nresult = pd.DataFrame({'v': list(gen())})", lambda d: pd.DataFrame({"v": list(d.x)})),
    ("match df:\n    case pd.DataFrame():\n        k = 'frame'\n    case _:\n        k = 'other'\nresult = pd.DataFrame({'k': [k]})",
     lambda d: pd.DataFrame({"k": ["frame"]})),
]


def _formatted(values, form):
    with pd.option_context("display.float_format", form.format):
        return repr(values)


@pytest.mark.parametrize("code, expected", ORDINARY, ids=[c.split("\n")[0][:60] for c, _ in ORDINARY])
def test_ordinary_pandas_code_keeps_working(runner, tmp_path, code, expected):
    record, status = runner.run(tmp_path, code)
    assert status == 0 and record.get("returned"), record
    assert not record["unraisable"] and not record["later"], record
    df = pd.DataFrame({"x": [1, 6, 9], "g": ["a", "b", "a"], "y": [1.5, 2.5, 3.5]})
    tm.assert_frame_equal(record["result"], expected(df), check_dtype=False)


def test_an_interrupt_of_the_waiting_caller_stops_the_text():
    code = textwrap.dedent(
        """
        import sys
        from vantorel import library as lib
        print("running", flush=True)
        try:
            lib.execute_code("while True:\\n    pass")
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        """
    )
    process = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
    try:
        assert process.stdout.readline().strip() == "running"
        time.sleep(1.0)
        process.send_signal(signal.SIGINT)
        out, _ = process.communicate(timeout=30)
    finally:
        process.kill()
    assert out.strip() == "interrupted"
    assert process.returncode == 0


def test_a_forked_child_runs_texts_after_its_parent_did():
    # The threads that ran the parent's texts do not exist in the child.
    code = textwrap.dedent(
        """
        import os
        import pandas as pd
        from vantorel import library as lib
        df = pd.DataFrame({"x": [1, 2]})
        assert lib.execute_code("result = df.assign(y=df.x * 2)", df=df)["y"].tolist() == [2, 4]
        pid = os.fork()
        if pid == 0:
            out = lib.execute_code("result = df.assign(y=df.x * 3)", df=df)["y"].tolist()
            os._exit(0 if out == [3, 6] else 1)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status))
        print(lib.execute_code("result = df", df=df)["x"].tolist())
        """
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == ["0", "[1,", "2]"]
