# The program of the tests' fork server (tests/forkserver.py), run as
# `python -c <this text> <control fd> <module>...`, so that its interpreter
# starts as every `python -c` does: it imports the modules, then forks one
# child per request. The child becomes the `python -c` that was asked for
# (its own __main__, argv, working directory, environment and standard
# streams), runs the code, and ends as such an interpreter ends: atexit,
# thread shutdown and module teardown run, and so do the checks of extension
# modules at exit. The server itself only imports, forks and reports how each
# child ended; it starts no thread, and refuses to serve if an import did.
import os
import sys

_MAIN = dict(globals())  # what `python -c` gives __main__, before this program adds to it


def _serve():
    """Returns in a child only, with its request; in the server, never."""
    import array
    import importlib
    import json
    import select
    import signal
    import socket

    control = socket.socket(fileno=int(sys.argv[1]))
    environ = dict(os.environ)
    for name in sys.argv[2:]:
        importlib.import_module(name)
    threads = len(os.listdir("/proc/self/task"))
    if threads != 1 or dict(os.environ) != environ:
        control.sendall(json.dumps({"refused": f"{threads} threads, environment changed: "
                                               f"{dict(os.environ) != environ}"}).encode())
        os._exit(0)
    control.sendall(json.dumps({"ready": sorted(sys.modules), "path": sys.path}).encode())

    poller = select.poll()
    poller.register(control, select.POLLIN)
    children = {}  # pidfd -> (pid, reply socket)
    while True:
        for fd, _ in poller.poll():
            if fd != control.fileno():
                pid, reply = children.pop(fd)
                poller.unregister(fd)
                os.close(fd)
                _, status = os.waitpid(pid, 0)
                try:
                    reply.sendall(json.dumps({"returncode": os.waitstatus_to_exitcode(status)}).encode())
                except OSError:
                    pass  # the test gave up on it
                reply.close()
                continue
            fds = array.array("i")
            message, ancillary, _, _ = control.recvmsg(1 << 20, socket.CMSG_LEN(4 * fds.itemsize),
                                                       socket.MSG_CMSG_CLOEXEC)
            for level, kind, data in ancillary:
                if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                    fds.frombytes(data[:len(data) - len(data) % fds.itemsize])
            if not message:  # the test process is gone: so are its children
                for pid, _ in children.values():
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                os._exit(0)
            request = json.loads(message)
            reply = socket.socket(fileno=fds[3])
            pid = os.fork()
            if pid == 0:
                control.close()
                for pidfd, (_, other) in children.items():
                    os.close(pidfd)
                    other.close()
                reply.close()
                for target, fd in enumerate(fds[:3]):
                    os.dup2(fd, target)
                for fd in fds[:3]:
                    if fd > 2:
                        os.close(fd)
                return request
            for fd in fds[:3]:
                os.close(fd)
            pidfd = os.pidfd_open(pid)
            children[pidfd] = (pid, reply)
            poller.register(pidfd, select.POLLIN)
            reply.sendall(json.dumps({"pid": pid}).encode())


def _become(request):
    """The child's process state, made what `python -c` started there would have."""
    import importlib
    import types

    os.chdir(request["cwd"])
    os.umask(request["umask"])
    os.environ.clear()
    os.environ.update(request["env"])
    sys.argv = ["-c", *request["args"]]
    # The server started without PYTHONPATH; an interpreter puts its entries,
    # made absolute against the working directory it starts in, before the
    # others, each folder once.
    pythonpath = request["env"].get("PYTHONPATH")
    path = []
    for entry in [os.path.abspath(p) for p in pythonpath.split(os.pathsep)] if pythonpath else []:
        if entry not in path:
            path.append(entry)
    sys.path[1:] = path + [entry for entry in sys.path[1:] if entry not in path]
    main = types.ModuleType("__main__")
    main.__dict__.update(_MAIN, __annotations__={})
    sys.modules["__main__"] = main
    # Files written since the server looked at a folder are found.
    importlib.invalidate_caches()
    # Each interpreter seeds numpy's global generator of its own (random's
    # reseeds itself in a forked child).
    if "numpy.random" in sys.modules:
        sys.modules["numpy.random"].seed()
    return main


def _run(request):
    """Runs the code as `python -c` does; returns the exit status of an
    uncaught exception, or None."""
    main = _become(request)
    try:
        exec(compile(request["code"], "<string>", "exec"), main.__dict__)
    except (SystemExit, KeyboardInterrupt):
        raise  # the interpreter ends on them as `python -c` does
    except BaseException as error:  # noqa: BLE001 - printed as the interpreter prints it
        error = error.with_traceback(error.__traceback__.tb_next)  # from the code's own frame on
        sys.last_type, sys.last_value, sys.last_traceback = type(error), error, error.__traceback__
        sys.excepthook(type(error), error, error.__traceback__)
        return 1
    return None


_status = _run(_serve())
if _status is not None:
    raise SystemExit(_status)
