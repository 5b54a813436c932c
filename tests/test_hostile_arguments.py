"""Node functions given hostile arguments return or raise an ordinary exception;
none of them may bring the interpreter down."""

import itertools
import math

import numpy as np
import pandas as pd
import pytest

from vantorel import _optdeps, library
from vantorel.collection import chronokit, geo, nlp


class Explodes:
    def __str__(self):
        raise RuntimeError("str")

    __repr__ = __str__

    def __eq__(self, other):
        raise RuntimeError("eq")

    def __hash__(self):
        raise RuntimeError("hash")

    def __len__(self):
        raise RuntimeError("len")

    def __bool__(self):
        raise RuntimeError("bool")


class BadList(list):
    def __len__(self):
        raise RuntimeError("len")

    def __getitem__(self, i):
        raise RuntimeError("getitem")


class BadDict(dict):
    def items(self):
        raise RuntimeError("items")

    def keys(self):
        raise RuntimeError("keys")

    def values(self):
        raise RuntimeError("values")


class ShrinkingList(list):
    """Empties itself the first time an element is read through the Python API."""

    def __getitem__(self, i):
        value = super().__getitem__(i)
        self.clear()
        return value


def hostile_values():
    frame = pd.DataFrame({"a": [1, 2], "b": ["x", None]})
    duplicated = pd.DataFrame([[1, 2]], columns=["a", "a"])
    return [
        None, True, 0, -1, 2**100, math.nan, "", "a", "a,b", b"bytes", (1, 2), [], {}, [{}], [[]], [None],
        {"a": []}, {"a": [[]]}, {"": {"": {}}}, [{"a": {1: 2}}], [{"a": 1}, [1]], np.array([1, 2]), np.int64(3),
        frame, duplicated, pd.DataFrame(), Explodes(), [Explodes()], {"a": Explodes()}, [{"a": Explodes()}],
        {Explodes.__name__: [Explodes()]}, BadList([{"a": 1}]), BadDict(a=[{"b": 1}]), [BadDict(a=1)],
        ShrinkingList([{"a": 1}, {"a": 2}]), {"a": ShrinkingList([{"b": 1}])},
    ]


def node_functions():
    for module in (library, _optdeps, chronokit, geo, nlp):
        for name in sorted(dir(module)):
            obj = getattr(module, name)
            if type(obj).__name__ == "native_function":
                yield pytest.param(obj, id=f"{module.__name__}.{name}")


@pytest.mark.parametrize("function", list(node_functions()))
def test_hostile_arguments(function):
    values = hostile_values()
    count = len([p for p in function.__signature__.parameters.values() if p.kind == p.POSITIONAL_OR_KEYWORD])
    # Every value in each position alone, then pairs in the first two positions.
    calls = [(v,) for v in values]
    if count >= 2:
        calls += list(itertools.product(values[:18], values))
    for args in calls:
        try:
            function(*args[:max(count, 1)])
        except Exception:
            pass


class ExplodingImportError(ImportError):
    def __str__(self):
        raise RuntimeError("str")


@pytest.mark.parametrize(
    "exit_args",
    [
        (ImportError, None, None),
        (ImportError, Explodes(), None),
        (ExplodingImportError, ExplodingImportError(), None),
        (Explodes, None, None),
        (5, None, None),
        (None, Explodes(), None),
        (ValueError, ImportError("x"), None),
    ],
)
def test_guard_exit_with_hostile_arguments(exit_args):
    guard = _optdeps.optional_dep()
    guard.__enter__()
    try:
        guard.__exit__(*exit_args)
    except Exception:
        pass
