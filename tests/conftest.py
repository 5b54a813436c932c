"""Shared test set-up: which build of vantorel the run is testing."""

import os
from pathlib import Path

import pytest

os.environ.setdefault("DO_NOT_TRACK", "1")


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
