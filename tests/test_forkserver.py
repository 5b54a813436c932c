"""The fork server behind `run_fresh`: a child ends, crashes and reports as a
new `python -c` does, apart from the test process and from every other child."""

import os
import re
import subprocess
import sys
import textwrap
import time

import pytest

import forkserver
from forkserver import run_python
from hostile import run_fresh


# Run with the server turned off, every call starts an interpreter of its own.
needs_server = pytest.mark.skipif(bool(os.environ.get("VANTOREL_TESTS_NO_FORK_SERVER")),
                                  reason="the fork server is turned off")


# Under the sanitizer build a segmentation fault is reported by
# AddressSanitizer, which then aborts.
SANITIZED = bool(os.environ.get("VANTOREL_EXPECT_SANITIZED"))
SEGV_STATUS = "exit -6" if SANITIZED else "exit -11"


def cold(code, *args, **options):
    return subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True, **options)


def same_but_for_addresses(text):
    """A sanitizer report without what differs from one process to the next:
    its process ID, addresses and the stack below the fault (a forked child was
    started by another path than a new interpreter)."""
    if "AddressSanitizer" not in text:
        return text
    lines = [line for line in text.splitlines() if not re.match(r"\s+#\d+ ", line)]
    return re.sub(r"==\d+==|0x[0-9a-f]+", "", "\n".join(lines))


@pytest.mark.parametrize("code", [
    "print('out'); import sys; print('err', file=sys.stderr)",
    "import os; os.abort()",  # SIGABRT
    "import ctypes; ctypes.string_at(0)",  # SIGSEGV
    "import os, signal; os.kill(os.getpid(), signal.SIGKILL)",
    "raise ValueError('bad value')",
    "import sys; sys.exit(3)",
    "raise SystemExit('a message')",
    "import sys; print(sys.argv[1:], end='')",
    "import os, sys; print(os.getcwd(), sys.path[0] == '', __name__, sorted(vars())[:3])",
])
def test_a_child_ends_as_a_new_interpreter_does(code, tmp_path):
    forked = run_python(code, "a b", 7, cwd=tmp_path, timeout=60)
    expected = cold(code, "a b", 7, cwd=tmp_path, timeout=60)
    assert forked.returncode == expected.returncode
    assert forked.stdout == expected.stdout
    assert same_but_for_addresses(forked.stderr) == same_but_for_addresses(expected.stderr)


@needs_server
def test_the_children_come_from_a_running_server():
    # Otherwise the comparisons above compare the cold path with itself.
    run_python("pass", timeout=60)
    assert forkserver._server is not None and forkserver._unavailable is None
    pid = int(run_python("import os; print(os.getppid())", timeout=60).stdout)
    assert pid == forkserver._server.process.pid != os.getpid()


@pytest.mark.parametrize("code, exit_status", [
    ("import os; os.abort()", "exit -6"),
    ("import ctypes; ctypes.string_at(0)", SEGV_STATUS),
    ("raise RuntimeError('uncaught')", "exit 1"),
])
def test_run_fresh_fails_the_test_on_a_crash(code, exit_status):
    with pytest.raises(pytest.fail.Exception, match=exit_status):
        run_fresh(code)


def test_no_state_passes_from_one_child_to_the_next(tmp_path):
    code = textwrap.dedent("""
        import os, sys, json
        import pandas as pd
        import numpy as np
        print(json.dumps([getattr(pd, "planted", None), "vantorel" in sys.modules, os.environ.get("PLANTED"),
                          os.getpid(), np.random.rand()]))
        pd.planted = 1
        import vantorel.library
        os.environ["PLANTED"] = "1"
    """)
    runs = [run_fresh(code)[0] for _ in range(3)]
    import json

    seen = [json.loads(line) for line in runs]
    assert [first[:3] for first in seen] == [[None, False, None]] * 3
    assert len({pid for *_, pid, _ in seen}) == 3 and os.getpid() not in {pid for *_, pid, _ in seen}
    assert len({number for *_, number in seen}) == 3  # numpy's generator seeded in each


@needs_server
def test_environment_standard_input_and_timeout():
    done = run_python("import os, sys; print(os.environ.get('PYTEST_CURRENT_TEST') is not None, sys.stdin.read())",
                      input="given", timeout=60)
    assert done.stdout == "True given\n"
    # A variable that nothing read at start is the child's to set; one that an
    # interpreter reads as it starts takes an interpreter of its own.
    code = "import os, time; print(os.environ['VANTOREL_TESTS_OTHER'], time.tzname[0], os.getppid())"
    done = run_python(code, env=dict(os.environ, VANTOREL_TESTS_OTHER="1", TZ="UTC"), timeout=60)
    assert done.stdout.split() == ["1", "UTC", str(os.getpid())]
    done = run_python(code, env=dict(os.environ, VANTOREL_TESTS_OTHER="2"), timeout=60)
    assert done.stdout.split() == ["2", time.tzname[0], str(forkserver._server.process.pid)]
    with pytest.raises(subprocess.TimeoutExpired):
        run_python("import time; print('started', flush=True); time.sleep(60)", timeout=1)
