"""Node functions given hostile arguments return or raise an ordinary exception;
none of them may bring the interpreter down."""

import itertools
import math
import sys

import numpy as np
import pandas as pd
import pytest

from vantorel import _optdeps, library
from vantorel import vantorel as core
from vantorel.parser import InputSpec, NodeSpec, OutputPortSpec, VantorelSpec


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
    for module in (library, _optdeps, core):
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


def core_methods():
    for name, member in vars(core.Vantorel).items():
        if type(member).__name__ == "native_function" and name not in ("__init__",):
            yield pytest.param(name, id=f"Vantorel.{name}")


def hostile_specs():
    odd_records = VantorelSpec()
    odd_records.inputs = [InputSpec(id=Explodes()), InputSpec(id=None, location=Explodes())]
    odd_records.nodes = [NodeSpec(Explodes(), None, None, BadList([1]), None),
                         NodeSpec("1", "n", "t", [Explodes()], [OutputPortSpec(Explodes(), None, None, Explodes())])]
    shrinking = VantorelSpec()
    shrinking.inputs = ShrinkingList([InputSpec(id="1"), InputSpec(id="2")])
    shrinking.nodes = ShrinkingList([NodeSpec("3", "n", "t", [], ShrinkingList([OutputPortSpec(4, "r", "t", True)]))])
    lists = VantorelSpec()
    lists.inputs, lists.nodes, lists.outputs = Explodes(), BadList([1]), BadDict(a=1)
    return [None, Explodes(), odd_records, shrinking, lists]


@pytest.mark.parametrize("name", list(core_methods()))
def test_core_methods_with_hostile_state_and_arguments(name, tmp_path, monkeypatch):
    # Methods on a project without workspace whose spec, listeners and caches
    # hold hostile objects: ordinary exceptions only.
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(sys, "path", sys.path[:])
    values = hostile_values()[:20]
    for spec in hostile_specs():
        project = core.Vantorel()
        project.spec = spec
        project._listeners = [Explodes(), lambda *a: 1 / 0]
        method = getattr(project, name)
        params = method.__func__.__signature__.parameters.values()
        count = len([p for p in params if p.kind == p.POSITIONAL_OR_KEYWORD]) - 1  # self is bound
        for value in values:
            try:
                method(*[value] * count)
            except Exception:
                pass
