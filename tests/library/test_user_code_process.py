"""Where a user-code text runs: a child of a helper process, confined by the
kernel. What the child may and may not do, what the helper keeps of the
host, and how both live and end with the host (Kedro's runners, a forked
host, Ctrl-C, a crash, an exit)."""

import json
import os
import signal
import socket
import subprocess
import sys
import textwrap
import time

import pandas as pd
import pytest

from hostile import run_fresh
from vantorel import library as lib

SANITIZED = bool(os.environ.get("VANTOREL_EXPECT_SANITIZED"))


def child_value(code, **inputs):
    """The one value the text leaves in `value`, as its text."""
    out = lib.execute_code(code + "\nresult = pd.DataFrame({'v': [str(value)]})", **inputs)
    return out["v"][0]


def helper_processes(host_pid):
    """The host's helper processes (its children that run user code)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read()
        except OSError:
            continue
        if ppid == host_pid and b"_user_code_helper" in cmdline:
            found.append(int(entry))
    return found


# --- the confinement ---------------------------------------------------------------


def test_the_child_is_confined_and_the_host_is_not():
    status = child_value("o = pd.io.common.os\nvalue = o.read(o.open('/proc/self/status', o.O_RDONLY), 1 << 16).decode()")
    fields = dict(line.split(":\t", 1) for line in status.splitlines() if ":\t" in line)
    assert fields["Seccomp"].strip() == "2" and fields["NoNewPrivs"].strip() == "1"
    with open("/proc/self/status") as f:
        assert "Seccomp:\t0" in f.read()


@pytest.mark.parametrize(
    "attempt",
    [
        "o.fork()",
        "o.open(new_file, o.O_WRONLY | o.O_CREAT)",
        "o.open(mine, o.O_WRONLY | o.O_APPEND)",
        "o.truncate(mine, 0)",
        "o.unlink(mine)",
        "o.mkdir(new_file)",
        "o.execv('/bin/true', ['true'])",
        "o.kill(host_pid, 0)",
        "o.kill(o.getppid(), 0)",
        "o.setuid(0)",
        "o.chdir('/')",
        "o.ftruncate(4, 0)",
        "make_socket()",
        "import mmap\no.write(4, bytes(4096))\nmmap.mmap(4, 4096, mmap.MAP_SHARED, mmap.PROT_WRITE)",
    ],
)
def test_the_kernel_refuses(tmp_path, attempt):
    mine = tmp_path / "mine.txt"
    mine.write_text("keep")
    text = "o = pd.io.common.os\ntry:\n" + textwrap.indent(attempt, "    ") + "\n    value = 'done'\n" \
           "except OSError as e:\n    value = type(e).__name__"
    value = child_value(text, mine=str(mine), new_file=str(tmp_path / "new"), host_pid=os.getpid(),
                        make_socket=socket.socket)
    assert value == "PermissionError"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["mine.txt"] and mine.read_text() == "keep"


def test_os_system_starts_no_program(tmp_path):
    assert child_value(f"value = pd.io.common.os.system('touch {tmp_path}/ran')") == str(127 << 8)
    assert not (tmp_path / "ran").exists()


def test_the_child_reads_the_interpreters_files_and_not_the_users(tmp_path):
    (tmp_path / "data.csv").write_text("a\n1\n")
    readable = {
        "pandas": pd.__file__, "the standard library": os.__file__, "time zones": "/usr/share/zoneinfo/UTC",
        "own status": "/proc/self/status",
    }
    refused = {
        "a workspace file": str(tmp_path / "data.csv"), "a folder of it": str(tmp_path),
        "the host's environment": f"/proc/{os.getpid()}/environ", "the home folder": os.path.expanduser("~"),
        "the checkout": os.path.dirname(os.path.dirname(__file__)),
    }
    code = textwrap.dedent(
        """
        o = pd.io.common.os
        def outcome(path):
            try:
                if o.path.isdir(path):
                    o.listdir(path)
                else:
                    o.close(o.open(path, o.O_RDONLY))
                return 'read'
            except OSError as e:
                return type(e).__name__
        value = {name: outcome(path) for name, path in paths.items()}
        """
    )
    seen = eval(child_value(code, paths={**readable, **refused}))  # noqa: S307 - the test's own text
    assert {k: seen[k] for k in readable if os.path.exists(readable[k])} == {
        k: "read" for k in readable if os.path.exists(readable[k])
    }
    assert {k: seen[k] for k in refused} == {k: "PermissionError" for k in refused}


def test_threads_may_start_in_the_child():
    code = "import concurrent.futures\nwith concurrent.futures.ThreadPoolExecutor(4) as pool:\n" \
           "    value = sum(pool.map(abs, range(-10, 0)))"
    assert child_value(code) == "55"


def test_each_call_is_a_process_of_its_own():
    code = "import json\nvalue = json.__dict__.get('planted', 'fresh')\njson.planted = 'stale'"
    assert [child_value(code) for _ in range(3)] == ["fresh"] * 3
    pids = {child_value("value = pd.io.common.os.getpid()") for _ in range(3)}
    assert len(pids) == 3 and str(os.getpid()) not in pids


def test_unseeded_random_numbers_differ_between_calls():
    values = {child_value("value = np.random.rand()") for _ in range(3)}
    assert len(values) == 3
    assert len({child_value("np.random.seed(1)\nvalue = np.random.rand()") for _ in range(2)}) == 1


# --- what the helper keeps of the host ---------------------------------------------


def test_the_helper_gets_no_secret_and_no_descriptor_of_the_host(tmp_path):
    lines = run_fresh(f"""
        import json, os
        os.environ["VANTOREL_TEST_SECRET"] = "hunter2"
        os.environ["LANG"] = "C.UTF-8"
        held = os.open({str(tmp_path / 'held')!r}, os.O_WRONLY | os.O_CREAT)
        os.set_inheritable(held, True)  # even a descriptor the host lets children inherit
        import pandas as pd
        from vantorel import library as lib
        code = ("o = pd.io.common.os\\n"
                "result = pd.DataFrame({{'env': [json.dumps(dict(o.environ))],"
                " 'fds': [json.dumps(sorted(o.listdir('/proc/self/fd')))]}})")
        out = lib.execute_code("import json\\n" + code)
        print(out["env"][0])
        print(out["fds"][0])
        helpers = [int(p) for p in os.listdir("/proc") if p.isdigit() and os.path.exists(f"/proc/{{p}}/stat")
                   and open(f"/proc/{{p}}/stat").read().rsplit(")", 1)[1].split()[1] == str(os.getpid())]
        targets = []
        for pid in helpers:
            for fd in os.listdir(f"/proc/{{pid}}/fd"):
                try:
                    targets.append(os.readlink(f"/proc/{{pid}}/fd/{{fd}}"))
                except OSError:
                    pass
        print(json.dumps(targets))
        print(json.dumps([os.getpgid(pid) != os.getpgid(0) for pid in helpers]))
    """)
    env, fds, targets, own_groups = (json.loads(line) for line in lines)
    assert "VANTOREL_TEST_SECRET" not in env and env.get("LANG") == "C.UTF-8"
    assert set(env) <= {"LANG", "LC_ALL", "LC_CTYPE", "TZ", "LD_PRELOAD", "LD_LIBRARY_PATH", "ASAN_OPTIONS",
                        "UBSAN_OPTIONS", "LSAN_OPTIONS", "OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS",
                        "NUMEXPR_MAX_THREADS", "NUMEXPR_NUM_THREADS", "VECLIB_MAXIMUM_THREADS", "LANGUAGE", "TZDIR",
                        "LC_NUMERIC", "LC_TIME", "LC_COLLATE", "LC_MONETARY", "LC_MESSAGES"}
    assert set(fds) <= {"0", "1", "2", "3", "4", "5", "6"}  # the call's files, and the listing's own
    assert targets and not any(t.endswith("/held") for t in targets)
    assert own_groups and all(own_groups)


def test_the_helper_runs_isolated_on_the_installed_packages_folders():
    lib.execute_code("result = pd.DataFrame()")
    (helper,) = helper_processes(os.getpid())
    with open(f"/proc/{helper}/cmdline", "rb") as f:
        argv = f.read().decode().split("\0")[:-1]
    assert argv[0] == sys.executable and argv[1] == "-I"
    paths = argv[4:]
    assert paths and all(os.path.isabs(p) for p in paths)
    assert os.path.dirname(os.path.dirname(lib.__file__)) in paths
    assert os.path.dirname(__file__) not in paths and os.getcwd() not in paths


# --- life and death ----------------------------------------------------------------


def test_kedro_runners(tmp_path):
    from kedro.io import DataCatalog, MemoryDataset, SharedMemoryDataCatalog
    from kedro.pipeline import Pipeline, node
    from kedro.runner import ParallelRunner, SequentialRunner, ThreadRunner
    from kedro_datasets.pandas import ParquetDataset

    nodes = [node(lib.execute_code, inputs={"code": "params:code", "df": "source"}, outputs=f"out{i}", name=f"n{i}")
             for i in range(6)]
    source = pd.DataFrame({"x": range(5)})
    for runner in (SequentialRunner(), ThreadRunner(max_workers=6), ParallelRunner(max_workers=2)):
        folder = tmp_path / type(runner).__name__
        catalog_type = SharedMemoryDataCatalog if isinstance(runner, ParallelRunner) else DataCatalog
        catalog = catalog_type({"source": MemoryDataset(source),
                                "params:code": MemoryDataset("result = df.assign(y=df.x * 2)")})
        for i in range(6):
            catalog[f"out{i}"] = ParquetDataset(filepath=str(folder / f"out{i}.parquet"))
        runner.run(Pipeline(nodes), catalog)
        for i in range(6):
            pd.testing.assert_frame_equal(pd.read_parquet(folder / f"out{i}.parquet"), source.assign(y=source.x * 2))


def test_a_forked_host_uses_a_helper_of_its_own():
    lines = run_fresh("""
        import os
        import pandas as pd
        from vantorel import library as lib
        ask = "result = pd.DataFrame({'helper': [pd.io.common.os.getppid()]})"
        first = lib.execute_code(ask)["helper"][0]
        pid = os.fork()
        if pid == 0:
            mine = lib.execute_code(ask)["helper"][0]
            os._exit(0 if mine != first else 1)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status), lib.execute_code(ask)["helper"][0] == first)
    """)
    assert lines == ["0 True"]


def test_a_killed_helper_is_replaced():
    # At once (the call may find the dying helper's children still waiting), and later.
    for pause in (0, 0.2):
        lib.execute_code("result = pd.DataFrame()")
        for helper in helper_processes(os.getpid()):
            os.kill(helper, signal.SIGKILL)
        time.sleep(pause)
        assert lib.execute_code("result = pd.DataFrame({'a': [1]})")["a"].tolist() == [1]


ENDS_AT_ONCE = """
import collections
from vantorel import library as lib
seen = collections.Counter()
for _ in range(250):
    try:
        lib.execute_code("pd.io.common.os._exit(3)")
    except RuntimeError as error:
        seen[str(error)] += 1
print(dict(seen))
"""


def test_a_child_that_ends_at_once_is_reported_as_itself():
    # A child may take its call and end before the helper has read that it
    # did: the helper must still report how the call ended, never lose it as
    # a helper that died. Four hosts at once make that order likely.
    hosts = [subprocess.Popen([sys.executable, "-c", ENDS_AT_ONCE], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)
             for _ in range(4)]
    ended = [host.communicate(timeout=120) for host in hosts]
    # The hosts' error output carries the helpers' own (a failure of a helper).
    assert [host.returncode for host in hosts] == [0] * 4, ended
    assert [out for out, _ in ended] == ["{'User code ended with exit status 3': 250}\n"] * 4, ended


def test_ctrl_c_ends_the_child_and_reaches_the_host():
    code = textwrap.dedent(
        """
        import json, os, signal
        # Ctrl-C raises KeyboardInterrupt, as at a terminal, also when this suite
        # runs with SIGINT ignored (a job a script started in the background):
        # an interpreter that starts so keeps ignoring it.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        from vantorel import library as lib
        print(os.getpid(), flush=True)
        try:
            lib.execute_code("while True:\\n    pass")
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        import pandas as pd
        print(lib.execute_code("result = pd.DataFrame({'a': [1]})")["a"].tolist(), flush=True)
        """
    )
    with subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True) as process:
        try:
            host = int(process.stdout.readline())
            busy = []
            for _ in range(300):  # the child that spins, under the helper
                busy = [p for h in helper_processes(host) for p in spinning_children(h)]
                if busy:
                    break
                time.sleep(0.1)
            assert busy
            process.send_signal(signal.SIGINT)
            try:
                out, _ = process.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                pytest.fail(f"the host went on after SIGINT: {waiting_state(host)}")
        finally:
            process.kill()
    assert out.split("\n")[:2] == ["interrupted", "[1]"]
    assert process.returncode == 0
    assert not any(os.path.exists(f"/proc/{p}") for p in busy)


def waiting_state(pid):
    """A process's signal state and where each of its threads waits in the kernel."""
    with open(f"/proc/{pid}/status") as f:
        state = [line.strip() for line in f if line.startswith(("State", "Sig", "ShdPnd"))]
    for thread in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{thread}/wchan") as f:
            state.append(f"thread {thread} waits in {f.read() or '-'}")
    return "; ".join(state)


def spinning_children(helper):
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[1] == str(helper) and fields[0] == "R":
            found.append(int(entry))
    return found


def test_the_helper_and_its_children_end_with_the_host():
    lines = run_fresh("""
        import os
        import pandas as pd
        from vantorel import library as lib
        print(lib.execute_code("result = pd.DataFrame({'h': [pd.io.common.os.getppid()]})")["h"][0])
    """)
    helper = int(lines[0])
    for _ in range(100):
        if not os.path.exists(f"/proc/{helper}"):
            break
        time.sleep(0.05)
    assert not os.path.exists(f"/proc/{helper}")


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's shadow memory needs more address space than the limit")
def test_a_child_out_of_memory_leaves_the_host_running():
    lines = run_fresh("""
        import resource
        import pandas as pd
        from vantorel import library as lib
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))  # the helper and its children inherit it
        for code in ["blocks = []\\nwhile True:\\n    blocks.append(bytearray(10 ** 8))",
                     "result = pd.DataFrame({'a': np.ones(10 ** 10)})"]:
            try:
                lib.execute_code(code)
            except Exception as error:
                print(type(error).__name__, str(error).split(":")[0])
        print(lib.execute_code("result = pd.DataFrame({'a': [1]})")["a"].tolist())
    """)
    # numpy's own MemoryError is a class of numpy's: a RuntimeError that names it
    assert lines[0] == "MemoryError " and lines[2] == "[1]"
    assert lines[1].startswith("RuntimeError numpy.") and lines[1].endswith(".MemoryError")


def test_a_huge_allocation_is_a_memory_error():
    with pytest.raises(MemoryError):
        lib.execute_code("x = bytearray(1 << 60)")
