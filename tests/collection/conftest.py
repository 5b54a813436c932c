"""Fixtures shared by the collection tests."""

import sys

import pytest


@pytest.fixture
def hide_module(monkeypatch):
    """Makes `import name` fail as if the package were not installed."""

    def hide(*names):
        for name in names:
            for loaded in [m for m in sys.modules if m == name or m.startswith(name + ".")]:
                monkeypatch.delitem(sys.modules, loaded)
            monkeypatch.setitem(sys.modules, name, None)

    return hide


def assert_friendly(error, missing):
    """The guard's ImportError naming a module that starts with `missing`."""
    text = str(error)
    assert text.startswith(f"\n[brasko] Missing optional dependency: {missing}"), text
    assert text.endswith("\n        Install it with:  pip install 'brasko[extra]'\n"), text
    assert error.__cause__ is None and error.__suppress_context__
