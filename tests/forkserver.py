"""`python -c` for tests that need a process of their own, without paying for
the interpreter's start and the imports of numpy and pandas each time.

`run_python(code, *args, ...)` gives what `subprocess.run([sys.executable,
"-c", code, *args], capture_output=True, text=True, ...)` gives. Each test
process starts one server (forkserver_main.py) at its first call: a fresh
`python -c` with the same environment that has imported numpy and pandas,
started nothing and does nothing else. Every call is a child forked from it
that becomes the asked-for `python -c` (its own __main__, argv, working
directory, environment, umask and standard streams) and ends as that
interpreter ends, exit-time checks of extension modules included; a crash is
the child's alone and is reported as the signal that ended it.

What such a child does not repeat is the interpreter's start: a test of what
happens at import time, of what the environment does when an interpreter
starts, of what a module changes when it loads, or of the process tree around
the interpreter (its parent, its exit as seen by its parent) runs
`subprocess.run([sys.executable, ...])` itself. A call whose environment
differs from the server's in what an interpreter reads as it starts and
loads numpy and pandas is run that way too.
"""

from __future__ import annotations

import array
import atexit
import json
import os
import re
import selectors
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

# Imported by the server before it forks: what almost every child imports
# first, and whose import leaves no thread, environment change or other state
# behind that a child would not have made itself on importing them.
PRELOADED = ("numpy", "pandas")

_SERVER_CODE = (Path(__file__).with_name("forkserver_main.py")).read_text(encoding="utf-8")
# A request is one datagram of the control socket.
_MAX_REQUEST = 150_000


# The working directory the server starts in: the test process's as its tests
# were collected, before any test changed it for a while. (A relative entry
# of PYTHONPATH is resolved against it as an interpreter starts.)
_CWD = os.getcwd()
# What the server has read of its environment by the time it forks: the
# interpreter's start (Python's own settings, the locale, the time zone, the
# dynamic loader), the allocators, and what numpy, pandas, Arrow and OpenBLAS
# read as they load. A child whose environment differs from the server's in
# one of these runs a new interpreter; any other difference it puts in place
# itself (what pytest sets per test, what a library loaded by a test sets:
# scikit-learn's KMP_* for an OpenMP runtime that the server has not loaded).
_READ_AT_START = re.compile(
    r"PYTHON.*|LC_.*|LANG|LANGUAGE|TZ|TZDIR|TMPDIR|LD_.*|GLIBC_TUNABLES|MALLOC_.*|.*MALLOC_CONF|MIMALLOC_.*"
    r"|.*_NUM_THREADS|.*_MAX_THREADS|OPENBLAS.*|GOTO.*|OMP_.*|GOMP_.*|MKL_.*|NPY_.*|NUMPY_.*|PANDAS_.*"
    r"|ARROW_.*|PYARROW_.*|ASAN_.*|UBSAN_.*|LSAN_.*")
# But for the import path, which a child puts in place as an interpreter does
# when it starts (Kedro adds each project it opens to the test process's).
_PER_CHILD = {"PYTHONPATH"}


class _Server:
    def __init__(self, environ):
        self.owner = os.getpid()
        self.environ = environ
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        env = {name: value for name, value in environ.items() if name != "PYTHONPATH"}
        # Arrow's jemalloc starts a background thread when pyarrow (imported by
        # pandas) loads; Arrow allocates with mimalloc here, and a process that
        # forks must have one thread. The children get the caller's environment.
        env.setdefault("JE_ARROW_MALLOC_CONF", "background_thread:false")
        self.process = subprocess.Popen(
            [sys.executable, "-c", _SERVER_CODE, str(theirs.fileno()), *PRELOADED],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, env=env, cwd=_CWD, pass_fds=(theirs.fileno(),))
        theirs.close()
        self.control = ours
        self.lock = threading.Lock()
        ready = json.loads(self.control.recv(1 << 20) or b"{}")
        if "ready" not in ready:
            self.process.wait()
            raise RuntimeError(f"the fork server refused to serve: {ready}")
        self.loaded = {name.partition(".")[0] for name in ready["ready"]}
        self.path = ready["path"]

    def close(self):
        self.control.close()
        self.process.wait()

    def serves(self, env):
        """Whether a child of this server can have the environment `env`: what
        the server started with, but for what the server has not read."""
        changed = {name for name in env.keys() | self.environ.keys() if env.get(name) != self.environ.get(name)}
        return not any(_READ_AT_START.fullmatch(name) for name in changed - _PER_CHILD)

    def shadowed(self, cwd, env):
        """Whether the child's working directory or import path holds a module
        of a name the server imported: a new interpreter would import that one."""
        pythonpath = env.get("PYTHONPATH")
        entries = pythonpath.split(os.pathsep) if pythonpath else []
        folders = [cwd] + [os.path.abspath(os.path.join(cwd, entry)) for entry in entries]
        for folder in folders:
            if folder in self.path:
                continue
            try:
                names = {name.partition(".")[0] for name in os.listdir(folder)}
            except OSError:
                continue
            if names & self.loaded:
                return True
        return False

    def start(self, code, args, *, cwd, env, stdin, stdout, stderr):
        """Forks the child; returns its pid and the socket that reports its end."""
        mask = os.umask(0o22)
        os.umask(mask)
        request = json.dumps({"code": code, "args": list(args), "cwd": cwd, "env": env, "umask": mask}).encode()
        if len(request) > _MAX_REQUEST:
            return None
        mine, child = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        try:
            fds = array.array("i", [stdin, stdout, stderr, child.fileno()])
            with self.lock:
                self.control.sendmsg([request], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, fds)])
        finally:
            child.close()
        pid = json.loads(mine.recv(65536))["pid"]
        # The server reaps the child before it reports its end: until then
        # this descriptor is the child's, whatever reuses its number later.
        try:
            pidfd = os.pidfd_open(pid)
        except ProcessLookupError:
            pidfd = None
        return pidfd, mine


_server: _Server | None = None
_server_lock = threading.Lock()
_unavailable: str | None = "off" if os.environ.get("VANTOREL_TESTS_NO_FORK_SERVER") else None  # why every call runs a new interpreter instead


def _get_server(env):
    """The server whose children can have the environment `env`, started at
    the first call with the test process's own; None where a child of it
    cannot (another environment) or no server can run."""
    global _server, _unavailable
    with _server_lock:
        if _server is not None and _server.owner != os.getpid():
            _server = None  # a forked copy of the test process: the server is its parent's
        if _server is None and _unavailable is None:
            try:
                _server = _Server(dict(os.environ))
            except (OSError, RuntimeError, ValueError) as error:
                _unavailable = f"{type(error).__name__}: {error}"
                return None
        if _server is None or not _server.serves(env):
            return None
        return _server


@atexit.register
def _stop_server():
    if _server is not None and _server.owner == os.getpid():
        _server.close()


def run_python(code, *args, cwd=None, timeout=None, env=None, input=None):
    """`subprocess.run([sys.executable, "-c", code, *args], capture_output=True,
    text=True, cwd=cwd, timeout=timeout, env=env, input=input)`, run by a child
    of the fork server when `env` is None or the server's own environment."""
    command = [sys.executable, "-c", code, *map(str, args)]
    child_env = dict(env if env is not None else os.environ)
    if cwd is not None and not os.path.isdir(cwd):
        raise FileNotFoundError(f"No such directory: {cwd!r}")
    cwd = os.path.abspath(cwd or os.getcwd())
    server = _get_server(child_env)
    if server is None or server.shadowed(cwd, child_env):
        return subprocess.run(command, capture_output=True, text=True, cwd=cwd, timeout=timeout, env=env,
                              input=input)
    out_read, out_write = os.pipe()
    err_read, err_write = os.pipe()
    in_read, in_write = os.pipe() if input is not None else (os.open(os.devnull, os.O_RDONLY), None)
    try:
        started = server.start(code, command[3:], cwd=cwd, env=child_env,
                               stdin=in_read, stdout=out_write, stderr=err_write)
    finally:
        for fd in (in_read, out_write, err_write):
            os.close(fd)
    if started is None:
        for fd in (out_read, err_read, in_write):
            if fd is not None:
                os.close(fd)
        return subprocess.run(command, capture_output=True, text=True, cwd=cwd, timeout=timeout, env=env,
                              input=input)
    pidfd, ending = started
    try:
        stdout, stderr, timed_out = _communicate(out_read, err_read, in_write, input, timeout)
        if timed_out:
            if pidfd is not None:
                signal.pidfd_send_signal(pidfd, signal.SIGKILL)
            more_out, more_err, _ = _communicate(out_read, err_read, None, None, None)
            ending.recv(65536)
            raise subprocess.TimeoutExpired(command, timeout, output=_text(stdout + more_out),
                                            stderr=_text(stderr + more_err))
        returncode = json.loads(ending.recv(65536))["returncode"]
    finally:
        ending.close()
        if pidfd is not None:
            os.close(pidfd)
    return subprocess.CompletedProcess(command, returncode, _text(stdout), _text(stderr))


def _text(data):
    # As subprocess does with text=True: the locale's encoding, universal newlines.
    return data.decode(_ENCODING).replace("\r\n", "\n").replace("\r", "\n")


_ENCODING = __import__("locale").getpreferredencoding(False)


def _communicate(out_read, err_read, in_write, input, timeout):
    """Reads both pipes to their end (and writes `input`), until `timeout`."""
    outputs = {out_read: [], err_read: []}
    deadline = None if timeout is None else time.monotonic() + timeout
    pending = input.encode(_ENCODING) if input is not None else b""
    with selectors.DefaultSelector() as selector:
        for fd in outputs:
            selector.register(fd, selectors.EVENT_READ)
        if in_write is not None:
            if pending:
                os.set_blocking(in_write, False)
                selector.register(in_write, selectors.EVENT_WRITE)
            else:
                os.close(in_write)
        while selector.get_map():
            remaining = None if deadline is None else deadline - time.monotonic()
            if remaining is not None and remaining <= 0:
                for key in list(selector.get_map().values()):
                    if key.fd == in_write:
                        selector.unregister(in_write)
                        os.close(in_write)
                return b"".join(outputs[out_read]), b"".join(outputs[err_read]), True
            for key, _ in selector.select(remaining):
                if key.fd == in_write:
                    try:
                        written = os.write(in_write, pending[:65536])
                    except BrokenPipeError:
                        written = len(pending)
                    pending = pending[written:]
                    if not pending:
                        selector.unregister(in_write)
                        os.close(in_write)
                    continue
                data = os.read(key.fd, 65536)
                if data:
                    outputs[key.fd].append(data)
                else:
                    selector.unregister(key.fd)
                    os.close(key.fd)
    return b"".join(outputs[out_read]), b"".join(outputs[err_read]), False
