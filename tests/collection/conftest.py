"""Fixtures shared by the collection tests."""

import sys

import pytest


class _Absent:
    """An import finder for which the named packages are not installed."""

    def __init__(self, names):
        self.names = names

    def find_spec(self, fullname, path=None, target=None):
        if any(fullname == n or fullname.startswith(n + ".") for n in self.names):
            raise ModuleNotFoundError(f"No module named '{fullname}'", name=fullname)
        return None


@pytest.fixture
def hide_module(monkeypatch):
    """Makes `import name` fail as it does when the package is not installed."""

    def hide(*names):
        for loaded in [m for m in sys.modules if any(m == n or m.startswith(n + ".") for n in names)]:
            monkeypatch.delitem(sys.modules, loaded)
        monkeypatch.setattr(sys, "meta_path", [_Absent(names)] + sys.meta_path)

    return hide
