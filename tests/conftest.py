"""Shared test set-up: which build of vantorel the run is testing, and the
order in which a parallel run starts the tests."""

import gc
import os
import sys
from pathlib import Path

import pytest

os.environ.setdefault("DO_NOT_TRACK", "1")
# The forecaster's random forest asks joblib for one thread per core; in a run
# with one worker per core that is cores squared. One thread each gives the
# same forest.
os.environ.setdefault("LOKY_MAX_CPU_COUNT", "1")
# OpenBLAS starts one thread per core when numpy loads, and each spins a while
# after every call: in every worker, and in every interpreter and server that a
# test starts (they inherit this environment), that is most of a second of
# processor time taken from the other workers. One thread gives the same results.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

# pytest keeps each test module, its asserts rewritten, as bytecode in
# __pycache__ beside it, unless bytecode writing is off (PYTHONDONTWRITEBYTECODE):
# then every worker of a parallel run rewrites and compiles every test module
# again before its first test, seconds each time. The test modules' bytecode
# is written while they are collected; the rest of the run keeps the setting.
_dont_write_bytecode = sys.dont_write_bytecode
sys.dont_write_bytecode = False


def pytest_collection_finish(session):
    sys.dont_write_bytecode = _dont_write_bytecode
    # What collection loaded (the dependencies, the package, the test modules)
    # lives to the end of the run; frozen, it is left out of every later pass
    # of the garbage collector, which would otherwise walk it again each time.
    gc.collect()
    gc.freeze()


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_setup(item):
    # The same again before each test, ahead of its fixtures: what earlier
    # tests imported or cached (a dependency loaded on first use, its tables)
    # stays out of the collector's passes too. A pass over every object the
    # collector tracks (gc.get_referrers, which the hostile values and the
    # reference-count check call often) then costs what this test made, not
    # what the worker has made so far.
    gc.collect()
    gc.freeze()


def pytest_unconfigure(config):
    # The interpreter's last collection at exit skips frozen objects: thawed,
    # they are freed, and nanobind's exit check sees only real leaks.
    gc.unfreeze()


def pytest_collection_modifyitems(config, items):
    """Tests marked `slow(seconds)` go first, longest first, each followed by
    one quick test: a parallel run (`--maxschedchunk=1`) hands every worker two
    tests at the start, so each slow one starts at once on a worker of its own
    instead of holding up the end of the run."""
    slow = sorted((i for i in items if i.get_closest_marker("slow")),
                  key=lambda i: -i.get_closest_marker("slow").args[0])
    if not slow:
        return
    quick = [i for i in items if not i.get_closest_marker("slow")]
    ordered = []
    for item in slow:
        ordered.append(item)
        if quick:
            ordered.append(quick.pop(0))
    items[:] = ordered + quick


def pytest_report_header(config):
    import vantorel.library

    return f"vantorel: {Path(vantorel.library.__file__).parent}"


def pytest_sessionstart(session):
    # `make sanitize` puts the instrumented build first on the path; a run that
    # silently tested the ordinary build would prove nothing.
    if os.environ.get("VANTOREL_EXPECT_SANITIZED"):
        import vantorel.library

        maps = Path("/proc/self/maps").read_text()
        if "sanitize" not in vantorel.library.__file__ or "libasan" not in maps:
            raise pytest.UsageError(f"expected the sanitizer build, got {vantorel.library.__file__}")


class Planted:
    """A workspace folder and, beside it, a folder outside it that links planted in
    the workspace point at: it holds `precious.txt` and an empty `folder`."""

    def __init__(self, tmp_path):
        self.ws = tmp_path / "ws"
        self.outside = tmp_path / "outside"
        self.ws.mkdir(exist_ok=True)
        (self.outside / "folder").mkdir(parents=True)
        (self.outside / "precious.txt").write_text("precious")

    def link(self, name, target):
        """Plants ws/name pointing at outside/target (which need not exist)."""
        (self.ws / name).symlink_to(self.outside / target)
        return self.ws / name

    def untouched(self):
        return (sorted(p.name for p in self.outside.rglob("*")) == ["folder", "precious.txt"]
                and (self.outside / "precious.txt").read_text() == "precious")


@pytest.fixture
def planted(tmp_path):
    return Planted(tmp_path)
