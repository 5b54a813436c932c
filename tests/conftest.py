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
