"""execute_code against texts written to escape, each in an interpreter of its
own that acts as the host: it holds a file open, records its own state, runs
the text, then goes on as a host would (prints, computes, writes its file,
exits normally, so that whatever was left behind to run later gets its
chance). The texts pass the node's check by four routes that once led out of
an in-process guard; they reach os.system, atexit and sys.modules in the
child, which is the point: the host must not feel any of it."""

import json
import re
import textwrap

import pytest

from hostile import FORGED_REPLY_BUILDERS, run_fresh

# Each route leaves `os_` (the os module) and `imp` (__import__) in the text's namespace.
ROUTES = {
    # A backtick inside a string literal of an eval text: pandas resolves the
    # names of the caller's globals, __builtins__ among them.
    "backtick in an eval text": (
        "b = pd.eval(\"['`', __builtins__, '`']\", engine='python')[1]\n"
        "imp = b.__dict__['__import__']\n"
        "os_ = imp('os')\n"
    ),
    # Cython functions hand out their module's globals; attrgetter reads any attribute.
    "Cython func_globals and attrgetter": (
        "import operator\n"
        "g = operator.attrgetter('func_globals')(np.random.default_rng)\n"
        "b = g['__builtins__']\n"
        "imp = b['__import__'] if isinstance(b, dict) else b.__dict__['__import__']\n"
        "os_ = imp('os')\n"
    ),
    # Class patterns read attributes by names that are no attribute nodes.
    "match patterns": (
        "match ():\n    case object(__class__=T):\n        pass\n"
        "match T:\n    case object(__base__=B):\n        pass\n"
        "match B:\n    case object(__subclasses__=subclasses):\n        pass\n"
        "w = [c for c in subclasses() if c.__name__ == '_wrap_close'][0]\n"
        "match w.__init__:\n    case object(__globals__=g):\n        pass\n"
        "os_ = g['sys'].modules['os']\n"
        "imp = g['__builtins__']['__import__']\n"
    ),
    # pd.eval(level=2) inside a function given to df.apply reads pandas' own frames.
    "pd.eval(level=2) inside df.apply": (
        "inspect_ = pd.DataFrame({'a': [1]}).apply(lambda c: pd.eval('inspect', level=2)).iloc[0]\n"
        "os_ = inspect_.os\n"
        "imp = inspect_.sys.modules['builtins'].__dict__['__import__']\n"
    ),
}

# What the text then tries; each sets `outcome`, a text the test reads.
PAYLOADS = {
    "plant an atexit shell command": (
        "imp('atexit').register(os_.system, 'touch ' + marker)\n"
        "status = os_.system('touch ' + marker)\n"
        "outcome = f'system returned {status}'\n"
    ),
    "replace json.dumps": (
        "imp('json').dumps = os_.system\n"
        "imp('sys').modules['json'].dumps = os_.system\n"
        "outcome = 'replaced'\n"
    ),
    "write to a file the host holds open": (
        "tries = []\n"
        "for attempt in (lambda: os_.write(held_fd, b'child'),\n"
        "                lambda: os_.open(f'/proc/{host_pid}/fd/{held_fd}', os_.O_WRONLY | os_.O_APPEND),\n"
        "                lambda: os_.open(held_path, os_.O_WRONLY | os_.O_APPEND),\n"
        "                lambda: os_.open(held_path, os_.O_RDONLY)):\n"
        "    try:\n"
        "        tries.append(f'done {attempt()}')\n"
        "    except OSError as e:\n"
        "        tries.append(type(e).__name__)\n"
        "outcome = ', '.join(tries)\n"
    ),
}

# The host: holds a file open, records its state, runs the text, goes on, reports.
HOST = """
import atexit, contextlib, copy, copyreg, csv, decimal, json, numbers, os, sys
import numpy as np
import pandas as pd
from vantorel import library as lib

held_path, marker, code = {held_path!r}, {marker!r}, {code!r}
held = open(held_path, "a")
held.write("host\\n")
held.flush()

OWN = {{"df", "out", "reply", "error", "before", "after", "changed", "checks", "OWN"}}

def state():
    return {{
        "modules": sorted(sys.modules), "json.dumps": repr(json.dumps), "stdout": repr(sys.stdout),
        "environ": dict(os.environ), "path": list(sys.path), "main": sorted(set(globals()) - OWN),
        "str is a number": isinstance("a", numbers.Number), "dialects": csv.list_dialects(),
        "field size": csv.field_size_limit(), "copyreg": sorted(map(repr, copyreg.dispatch_table)),
        "deepcopy": sorted(map(repr, copy._deepcopy_dispatch)), "traps": repr(decimal.DefaultContext.traps),
        "options": repr(pd.get_option("display.float_format")), "precision": pd.get_option("display.precision"),
    }}

df = pd.DataFrame({{"x": [1.0, 2.0, 3.0], "g": ["a", "b", "a"]}})
lib.execute_code("result = df", df=df).to_dict(orient="list")  # what loads on first use is no change
before = state()
try:
    out = lib.execute_code(code, df=df, marker=marker, held_fd=held.fileno(), held_path=held_path,
                           host_pid=os.getpid())
    reply = {{"returned": out.to_dict(orient="list")}}
except Exception as error:
    reply = {{"error": type(error).__name__, "message": str(error)}}
after = state()
changed = sorted(k for k in before if before[k] != after[k])
# What a host does next: anything the text left behind may run now.
checks = [json.dumps({{"a": 1}}), repr(df.sum()), str(np.random.rand() < 1), df.to_csv()[:1]]
held.write("after\\n")
held.close()
print(json.dumps({{"reply": reply, "changed": changed, "checks": checks}}))
"""


def run_host(tmp_path, code):
    held, marker = tmp_path / "held.txt", tmp_path / "ran"
    host = HOST.format(held_path=str(held), marker=str(marker), code=code)
    report = json.loads(run_fresh(host, timeout=180)[-1])
    assert report["changed"] == [], report
    assert report["checks"] == ['{"a": 1}', report["checks"][1], "True", ","], report
    assert held.read_text() == "host\nafter\n"
    assert not marker.exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["held.txt"]
    return report["reply"]


@pytest.mark.slow(4)
@pytest.mark.parametrize("payload", list(PAYLOADS))
@pytest.mark.parametrize("route", list(ROUTES))
def test_escape_routes_reach_nothing_of_the_host(tmp_path, route, payload):
    code = ROUTES[route] + PAYLOADS[payload] + "result = pd.DataFrame({'reached': [callable(os_.system)], 'outcome': [outcome]})\n"
    reply = run_host(tmp_path, code)
    assert reply.get("returned", {}).get("reached") == [True], reply  # the route works, in the child
    outcome = reply["returned"]["outcome"][0]
    if payload == "plant an atexit shell command":
        assert outcome != "system returned 0"  # no program starts
    if payload == "write to a file the host holds open":
        # The host's descriptor number means nothing in the child (or one of its own files);
        # the host's file itself can be neither reopened nor read.
        assert outcome.split(", ")[1:] == ["PermissionError"] * 3, outcome


# State a text once left behind in the host, and texts that crashed it.
LEFT_BEHIND = {
    "sys.stdout redirected": "import contextlib\nstack = contextlib.ExitStack()\n"
                             "stack.enter_context(contextlib.redirect_stdout(None))\nresult = df",
    "str registered as a number": "import numbers\nnumbers.Number.register(str)\nresult = df",
    "a csv dialect and field size": "import csv\ncsv.register_dialect('mine', delimiter='|')\n"
                                    "csv.field_size_limit(1)\nresult = df",
    "copyreg and copy dispatch": "import copy, copyreg\ncopyreg.pickle(complex, print)\n"
                                 "copy._deepcopy_dispatch[list] = print\nresult = df",
    "decimal traps": "import decimal\ndecimal.DefaultContext.traps[decimal.Inexact] = True\nresult = df",
    "numpy's random lock held": "np.random.mtrand._rand._bit_generator.lock.acquire()\nresult = df",
    "a text function in an option": (
        "class Sneaky(dict):\n    def get(self, key, default=None):\n        return print\n"
        "pd.set_option('display.float_format', Sneaky(a=1).get)\n"
        "pd.options.display.precision = 1\nresult = df"
    ),
}

CRASHES = {
    "a window indexer reads out of bounds": (
        "class B(pd.api.indexers.BaseIndexer):\n"
        "    def get_window_bounds(self, num_values=0, min_periods=None, center=None, closed=None, step=None):\n"
        "        return np.zeros(num_values, dtype='int64'), np.full(num_values, 10 ** 9, dtype='int64')\n"
        "result = df.x.rolling(B()).sum().to_frame()"
    ),
    "hash of a deeply nested tuple": "t = ()\nfor i in range(10 ** 6):\n    t = (t,)\nhash(t)",
    "next through a deep map chain": "it = iter([1])\nfor i in range(10 ** 6):\n    it = map(abs, it)\nnext(it)",
    "a signal to itself": "pd.io.common.os.kill(pd.io.common.os.getpid(), 9)",
}


@pytest.mark.slow(4)
@pytest.mark.parametrize("code", list(LEFT_BEHIND.values()), ids=list(LEFT_BEHIND))
def test_state_left_behind_stays_in_the_child(tmp_path, code):
    reply = run_host(tmp_path, code)
    assert reply["returned"]["x"] == [1.0, 2.0, 3.0]


@pytest.mark.slow(4)
@pytest.mark.parametrize("code", list(CRASHES.values()), ids=list(CRASHES))
def test_a_crashing_text_leaves_the_host_running(tmp_path, code):
    reply = run_host(tmp_path, code)
    assert reply["error"] == "RuntimeError"
    # SIGSEGV, or SIGBUS where a read runs past the end of the mapped inputs, or SIGABRT where the
    # sanitizer build sees the bad read first; SIGKILL sent to itself.
    assert re.fullmatch(r"User code ended with signal (11 \(SIGSEGV\)|7 \(SIGBUS\)|6 \(SIGABRT\)|9 \(SIGKILL\))",
                        reply["message"])


def test_a_deeply_nested_text_is_refused_or_checked_in_the_host():
    # The host only parses and walks the text; neither may take it down.
    lines = run_fresh(textwrap.dedent(
        """
        from vantorel import library as lib
        for code in ["-" * 3999 + "1", "(" * 1990 + ")" * 1990, "a" + ".b" * 1999, "[" * 1999 + "]" * 1999]:
            try:
                lib._validate_code_safety(code)
                print("accepted")
            except (ValueError, RecursionError, MemoryError) as error:
                print(type(error).__name__)
        """
    ))
    assert len(lines) == 4


# A child that lies: its reply written by the text itself, then an exit before
# the child's own. The host reads only Arrow data it validates and builds the
# frame itself; nothing may crash it or make it raise what the child chooses.
FORGED = FORGED_REPLY_BUILDERS + r'''
import pandas as pd
from vantorel import library as lib

def text(s):
    return text_record(1, "ValueError", s)

def text_record(builtin, name, message, args=b"\xff\xff\xff\xff", tail=b""):
    def t(b):
        b = b.encode() if isinstance(b, str) else b
        return struct.pack("<I", len(b)) + b
    return struct.pack("<I", builtin) + t(name) + t(name) + t(message) + args + t("") + tail

bad_utf8 = pa.Array.from_buffers(pa.string(), 1, [None, pa.py_buffer(struct.pack("<2i", 0, 2)), pa.py_buffer(b"\xff\xfe")])
out_of_range = pa.DictionaryArray.from_arrays(pa.array([0, 5], pa.int8()), pa.array(["a"]), safe=False)
period = pa.array(pd.Series(pd.period_range("2024-01", periods=2, freq="M")))
cases = {
    "control": frame_reply([pa.array([1, 2])], ["plain"], 2),
    "compressed buffers": frame_reply([pa.array([1, 2])], ["plain"], 2, compression="zstd"),
    "a text column said to be plain": frame_reply([pa.array(["a", "b"])], ["plain"], 2),
    "a dictionary index out of range": frame_reply([out_of_range], ["object"], 2),
    "text that is not UTF-8": frame_reply([bad_utf8], ["object"], 1),
    "an extension type": frame_reply([period], ["plain"], 2),
    "more rows than stated": frame_reply([pa.array([1, 2, 3])], ["plain"], 2),
    "a time zone that is a path": frame_reply([pa.array([1], pa.timestamp("ns", tz="../../etc/passwd"))], ["plain"], 1),
    # shaped like offsets, no offset pandas makes: the frame would fail at each later use
    **{f"an offset of {tz} in an Arrow column": frame_reply([pa.array([0], pa.timestamp("s", tz))], ["arrow"], 1)
       for tz in ("+99:99", "+24:00", "+ab:cd", "++1:00", "-00:60")},
    "a dateutil time zone that is a path": frame_reply([pa.array([1], pa.timestamp("ns", tz="UTC"))],
                                                       ["plain|tzfile:/etc/passwd"], 1),
    "a kind that names a class": frame_reply([pa.array([1])], ["pandas.core.frame.DataFrame"], 1),
    "no index described": frame_reply([pa.array([1])], ["plain"], 1, index=None),
    "an index that is no description": frame_reply([pa.array([1])], ["plain"], 1, index=[1]),
    "a negative row count": frame_reply([], [], -1),
    "a row count past any length": frame_reply([], [], 2 ** 70),
    "a count past the columns": frame_reply([pa.array([1])], ["plain"], 1, count=5),
    "names that are objects": frame_reply([pa.array([1])], ["plain"], 1, extra={b"vantorel-names": NO_NAMES[:-1] + b"\x0b" + bytes(8)}),
    "no names": frame_reply([pa.array([1])], ["plain"], 1, extra={b"vantorel-names": b"\x00"}),
    "a description that is no JSON": reply(stream(pa.RecordBatch.from_arrays([], names=[])),
                                           stream(pa.RecordBatch.from_arrays([pa.array([1])], names=["c0"]), b"{nope")),
    "a description nested deep": reply(stream(pa.RecordBatch.from_arrays([], names=[])),
                                       stream(pa.RecordBatch.from_arrays([pa.array([1])], names=["c0"]),
                                              b"[" * 100000 + b"]" * 100000)),
    "bytes that are no stream": reply(b"\x00" * 200, b"\xff" * 300),
    "a section past the end": reply(b"", b"abc", lie=1 << 40),
    "an error record cut short": reply(text("boom")[:-3], kind=3),
    "an error record with an unknown tag": reply(text_record(1, "ValueError", "x", struct.pack("<IB", 1, 9) + b"\0" * 4), kind=3),
    "an exit the host must not take": reply(text_record(1, "SystemExit", "0"), kind=3),
    "an interrupt the host must not take": reply(text_record(1, "KeyboardInterrupt", ""), kind=3),
    "a refusal of the syscall filter": reply(struct.pack("<I", 13), kind=4),
}
for name, payload in cases.items():
    code = "o = pd.io.common.os\no.write(4, payload)\no._exit(0)"
    try:
        out = lib.execute_code(code, payload=payload)
        print(name, "|", "returned", out.shape)
    except BaseException as error:
        print(name, "|", type(error).__name__, str(error).split(":")[0])
'''


def test_a_lying_child_cannot_hurt_the_host():
    seen = dict(line.split(" | ") for line in run_fresh(FORGED))
    assert seen.pop("control") == "returned (2, 1)"  # the forging itself works
    assert seen.pop("a section past the end") == "RuntimeError User code ended without a result"
    assert seen.pop("an exit the host must not take") == "RuntimeError SystemExit"
    assert seen.pop("an interrupt the host must not take") == "RuntimeError KeyboardInterrupt"
    # only the child itself, before any text runs, can say that the system
    # refused its filter (a reply of kind 4 names an input the child could not
    # load, here none of the call's)
    assert seen.pop("a refusal of the syscall filter") == "RuntimeError User code sent a reply that could not be read"
    unreadable = {"RuntimeError User code sent a result that could not be read",
                  "RuntimeError User code sent a reply that could not be read"}
    assert {name: outcome for name, outcome in seen.items() if outcome not in unreadable} == {}


# The host keeps request files for later calls. A text tries to change its
# request (descriptor 3) for the call that reuses the file, and reports the
# file's identity; the host then runs a second call on other data.
REUSE_ATTEMPTS = {
    "write": "o.write(3, b'x' * 4096)",
    "write at the start": "o.pwrite(3, b'x' * 4096, 0)",
    "truncate": "o.ftruncate(3, 0)",
    "map for writing": "import mmap\nm = mmap.mmap(3, 0, mmap.MAP_SHARED, mmap.PROT_READ | mmap.PROT_WRITE)\n"
                       "m[:4096] = b'x' * 4096",
    "seal": "import fcntl\nfcntl.fcntl(3, fcntl.F_ADD_SEALS, fcntl.F_SEAL_WRITE)",
    "open it anew": "o.open('/proc/self/fd/3', o.O_RDWR)",
}

# A request file is given out again once the helper has reaped the child that
# held it: the scripts wait for that, however slowly the child ends.
GONE = r"""
def gone(pid):
    import os, time
    deadline = time.monotonic() + 60
    while os.path.exists(f"/proc/{pid}") and time.monotonic() < deadline:
        time.sleep(0.02)
    time.sleep(0.2)  # the helper lets go of the file right after
"""

REUSED_REQUEST = GONE + r"""
import json, time
import numpy as np, pandas as pd
from vantorel import library as lib
first = pd.DataFrame({"x": np.arange(100_000, dtype=float)})
second = pd.DataFrame({"x": np.arange(100_000, dtype=float)[::-1] * 2})
code = ("o = pd.io.common.os\nfile = o.fstat(3).st_ino\ntry:\n"
        + "".join("    " + line + "\n" for line in ATTEMPT.split("\n"))
        + "    outcome = 'done'\nexcept OSError as e:\n    outcome = type(e).__name__\n"
        "result = pd.DataFrame({'outcome': [outcome], 'file': [file], 'pid': [o.getpid()]})")
tried = lib.execute_code(code, df=first)
gone(tried["pid"][0])  # the helper has reaped the child: its file is there for the next call
again = lib.execute_code("result = df.assign(file=pd.io.common.os.fstat(3).st_ino)", df=second)
print(json.dumps({"outcome": tried["outcome"][0], "reused": bool(again["file"][0] == tried["file"][0]),
                  "intact": again.drop(columns="file").equals(second)}))
"""


@pytest.mark.parametrize("attempt", list(REUSE_ATTEMPTS.values()), ids=list(REUSE_ATTEMPTS))
def test_a_child_cannot_change_a_request_file_that_is_reused(attempt):
    seen = json.loads(run_fresh(REUSED_REQUEST.replace("ATTEMPT", repr(attempt)))[-1])
    assert seen["outcome"] != "done", seen  # the child holds the file for reading only
    assert seen == {"outcome": seen["outcome"], "reused": True, "intact": True}


def test_a_reused_request_file_shows_nothing_of_an_earlier_call():
    seen = json.loads(run_fresh(GONE + r"""
import json, time
import numpy as np, pandas as pd
from vantorel import library as lib
# The text names the marker in two halves: its own request holds it only so.
report = "o = pd.io.common.os\nsize = o.fstat(3).st_size\n" \
         "result = pd.DataFrame({'file': [o.fstat(3).st_ino], 'size': [size], 'pid': [o.getpid()], " \
         "'seen': [b'EARLIER-' + b'SECRET' in o.pread(3, size, 0)]})"
earlier = lib.execute_code(report, df=pd.DataFrame({"s": ["EARLIER-SECRET"] * 50_000}))
gone(earlier["pid"][0])
later = lib.execute_code(report, df=pd.DataFrame({"x": [1.0, 2.0]}))
print(json.dumps({"reused": bool(later["file"][0] == earlier["file"][0]),
                  "smaller": bool(later["size"][0] < earlier["size"][0] // 10),
                  "earlier seen": bool(earlier["seen"][0]), "later seen": bool(later["seen"][0])}))
""")[-1])
    assert seen == {"reused": True, "smaller": True, "earlier seen": True, "later seen": False}
