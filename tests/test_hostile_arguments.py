"""Every node function of every extension module, called with one hostile
argument at a time while the others are valid: it returns or raises an
ordinary exception, and leaves the caller's frames and reference counts as
they were (see `hostile.call_hostile`)."""

import importlib
import itertools
import math
import socket
import sys

import pandas as pd
import pytest

from hostile import (BadDict, BadList, Explodes, HostileError, ListEmptier, ShrinkingList, call_hostile,
                     emptying_log_handler, hostile_values)
from native_modules import extension_modules
from vantorel import _optdeps
from vantorel import vantorel as core
from vantorel.collection.excel import sheetflow
from vantorel.parser import InputSpec, NodeSpec, OutputPortSpec, VantorelSpec


def valid_frame():
    return pd.DataFrame(
        {
            "a": [3, 1, 2, 2],
            "b": ["x", None, "y", "x"],
            "c": [0.5, 1.5, math.nan, 2.5],
            "t": pd.date_range("2024-01-01", periods=4, freq="D"),
        }
    )


def viz_server():
    from vantorel.viz import KedroVizServer

    # A port the system found free; no server is started on it.
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return KedroVizServer(probe.getsockname()[1])


# Methods of the Kedro-Viz manager that neither start a server nor write
# folders get a real object as `self`, so the hostile values reach them.
VIZ_SERVER = viz_server()
VIZ_METHODS = [
    "__init__", "_is_port_in_use", "_find_pids_on_port", "_kill_process_on_port", "get_custom_css",
    "set_custom_css", "get_url", "_is_http_ready", "is_ready", "wait_until_ready", "wait_for_switch",
    "trigger_reload",
]

def orvo_connector():
    from kedro.io import DataCatalog, MemoryDataset

    from vantorel.connectors.orvo import OrvoConnector

    return OrvoConnector(DataCatalog({"memo": MemoryDataset(pd.DataFrame({"a": [1, 2]}))}))


# The connector's writers over a real catalog, so that hostile allow-lists and
# paths reach them.
ORVO_CONNECTOR = orvo_connector()

RECORDS = [{"id": 1, "nested": {"v": 2.5}}, {"id": 2, "nested": {"v": None}}]

# Valid arguments where the annotations do not tell enough; the rest are made
# from each parameter's annotation and default (see `baseline`).
VALID_ARGUMENTS = {
    "vantorel.library.analyse_json": {"data": RECORDS},
    "vantorel.library.flatten_json": {"data": {"rows": RECORDS}, "root_key": "rows", "columns": "a,b,c"},
    "vantorel.library._flatten_list": {"data": RECORDS},
    "vantorel.library._flatten_dict_of_paired_arrays": {"keys": ["s"], "values": [[[0, 1], [1, 2]]]},
    "vantorel.library._find_data_array": {"data": {"rows": RECORDS}},
    "vantorel.library.calculate_min": {"input_list": None},
    "vantorel.library.calculate_max": {"input_list": None},
    "vantorel.colsense._column_summary": {"values": pd.Series([3, 1, 2]).to_numpy()},
    "vantorel.viz.generate_dummy_graph": {"file_paths": ["data/sales.csv"]},
    **{f"vantorel.viz.{name}": {"self": VIZ_SERVER} for name in VIZ_METHODS},
    "vantorel.connectors.orvo.generate_visuspec_xml": {"self": ORVO_CONNECTOR, "allow_list": ["memo"]},
    "vantorel.connectors.orvo.update_visuspec_xml": {"self": ORVO_CONNECTOR, "save_to_path": "specifications.xml",
                                                     "allow_list": ["memo"]},
    "vantorel.connectors.orvo._compute_allow_list": {"self": ORVO_CONNECTOR},
}

BY_ANNOTATION = {
    "pd.DataFrame": valid_frame,
    "str": lambda: "a",
    "int": lambda: 2,
    "float": lambda: 1.0,
    "bool": lambda: False,
    "list": lambda: ["a"],
    "dict": lambda: {"a": valid_frame()},
}


def baseline(function):
    """Valid keyword arguments for every positional-or-keyword parameter."""
    chosen = VALID_ARGUMENTS.get(f"{function.__module__}.{function.__name__}", {})
    arguments = {}
    for parameter in function.__signature__.parameters.values():
        if parameter.kind != parameter.POSITIONAL_OR_KEYWORD:
            continue
        if parameter.name in chosen:
            arguments[parameter.name] = chosen[parameter.name]
        elif parameter.annotation in BY_ANNOTATION:
            arguments[parameter.name] = BY_ANNOTATION[parameter.annotation]()
        elif parameter.default is not parameter.empty:
            arguments[parameter.name] = parameter.default
        else:
            arguments[parameter.name] = valid_frame()
    return arguments


def node_functions():
    node_function = type(_optdeps.optional_dep)
    for module_name in extension_modules():
        module = importlib.import_module(module_name)
        # Methods of classes made in C++ (type() with node functions) count too.
        namespaces = [(module_name, vars(module))]
        namespaces += [
            (f"{module_name}.{name}", vars(value))
            for name, value in vars(module).items()
            if isinstance(value, type) and value.__module__ == module_name
        ]
        for prefix, namespace in namespaces:
            for name in sorted(namespace):
                obj = namespace[name]
                if type(obj) is node_function and obj.__module__ == module_name:
                    yield pytest.param(obj, id=f"{prefix}.{name}")


# Functions whose job is to change the frame they are given, in place.
CHANGE_IN_PLACE = {
    f"vantorel.colsense.{name}"
    for name in ("infer_dtypes", "_normalize_null_strings", "_try_datetime", "_try_numeric", "_try_boolean",
                 "_try_unix_timestamp")
}


def snapshot(arguments):
    return {k: v.copy(deep=True) for k, v in arguments.items() if isinstance(v, pd.DataFrame)}


# Faults this net has found that are not mended yet, by function, parameter and
# type of the hostile value, with the text the failure shows. Each such call
# must still fail so: once the fault is mended, its entry goes.
KNOWN_FAULTS: dict = {}


def unreachable_chat_model(**kwargs):
    raise ConnectionError("no chat model in these tests")


@pytest.mark.parametrize("function", list(node_functions()))
def test_one_hostile_argument_at_a_time(function, tmp_path, monkeypatch):
    # Functions that write into a folder given as "" or "a" write here, not into the checkout.
    monkeypatch.chdir(tmp_path)
    import langchain_google_genai

    monkeypatch.setattr(langchain_google_genai, "ChatGoogleGenerativeAI", unreachable_chat_model)
    valid = baseline(function)
    names = list(valid) or [None]
    for name in names:
        for value in hostile_values():
            arguments = {k: (v.copy() if isinstance(v, pd.DataFrame) else v) for k, v in valid.items()}
            if name is not None:
                arguments[name] = value
            in_place = f"{function.__module__}.{function.__name__}" in CHANGE_IN_PLACE
            before = {} if in_place else snapshot(arguments)
            known = KNOWN_FAULTS.get((f"{function.__module__}.{function.__name__}", name, type(value).__name__))
            if known:
                with pytest.raises(AssertionError, match=known):
                    call_hostile(function, **arguments)
            else:
                call_hostile(function, **arguments)
            for key, frame in before.items():
                pd.testing.assert_frame_equal(arguments[key], frame, obj=f"argument {key!r}")


class ExplodingImportError(ImportError):
    def __str__(self):
        raise HostileError("str")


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
    call_hostile(guard.__exit__, *exit_args)


def core_methods():
    for name, member in vars(core.Vantorel).items():
        if type(member).__name__ == "node_function" and name not in ("__init__",):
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
            call_hostile(method, *[value] * count)


def engine_operations():
    from vantorel.collection.excel.sheetflow import TidyEngine

    for name in sorted(vars(TidyEngine)):
        if type(vars(TidyEngine)[name]).__name__ == "node_function" and name != "__init__":
            yield pytest.param(name, id=f"TidyEngine.{name}")


def plain_table():
    return pd.DataFrame({"a": [" x ", None], "b": [1, 2]})


def emptying_table():
    """Cells and a label whose str(), hash and == empty the lists that only C
    code holds and that hold them or any small integer (column positions)."""
    return pd.DataFrame({"a": pd.Series([" x ", ListEmptier(), None], dtype=object), ListEmptier(): [1, 2, 3],
                         "c": ["", None, "nan"]})


@pytest.mark.parametrize("table", [plain_table, emptying_table])
@pytest.mark.parametrize("name", list(engine_operations()))
def test_hostile_arguments_to_engine_operations(name, table):
    values = hostile_values()
    method = getattr(sheetflow.TidyEngine(table()), name)
    count = len([p for p in inspect_params(method)])
    calls = [(v,) for v in values]
    if count >= 2:
        calls += list(itertools.product(values[:18], values))
    # The operations' log lines go through a handler that empties lists too.
    with emptying_log_handler():
        for args in calls:
            engine = sheetflow.TidyEngine(table())
            call_hostile(getattr(engine, name), *args[:count])


def inspect_params(method):
    import inspect

    return [p for p in inspect.signature(method).parameters.values() if p.kind == p.POSITIONAL_OR_KEYWORD]


@pytest.mark.parametrize("value", hostile_values(), ids=lambda v: type(v).__name__)
def test_hostile_pipelines_and_steps(value):
    frame = pd.DataFrame({"a": [1, 2]})
    # A step that logs, one that fails (the failure report is logged) and the
    # post-validation's warnings, on a hostile table, under a handler that empties lists.
    steps = [sheetflow.TransformationStep(function_name="drop_trailing_summary_rows", arguments={"identity_columns": ["a"]}),
             sheetflow.TransformationStep(function_name="cast_types", arguments={"mapping": {"a": "int"}}),
             sheetflow.TransformationStep(function_name="no_such_operation", arguments={})]
    with emptying_log_handler():
        for count in (2, 3):
            call_hostile(sheetflow.execute_pipeline, sheetflow.TransformationPipeline(steps=steps[:count]), value)
    for pipeline in (
        sheetflow.TransformationPipeline.model_construct(steps=value),
        sheetflow.TransformationPipeline.model_construct(
            steps=[sheetflow.TransformationStep.model_construct(function_name=value, arguments=value)]
        ),
        sheetflow.TransformationPipeline.model_construct(
            steps=[sheetflow.TransformationStep.model_construct(function_name="rename_columns", arguments={"mapping": value})]
        ),
    ):
        call_hostile(sheetflow.execute_pipeline, pipeline, frame)


def parser_warnings_pattern():
    """The pattern of the date parser's warning filter entries, as a parse made it."""
    import warnings

    from vantorel import colsense

    seen = []
    plain = warnings._filters_mutated

    def watched(*args, **kwargs):
        plain(*args, **kwargs)
        if warnings.filters and isinstance(warnings.filters[0][1], colsense._ParserWarnings):
            seen.append(warnings.filters[0][1])

    warnings._filters_mutated = watched
    try:
        colsense.infer_dtypes(pd.DataFrame({"when": pd.Series(["2021-01-05", "2021-02-03"] * 3, dtype=object)}))
    finally:
        warnings._filters_mutated = plain
    return seen[0]


def test_the_date_parsers_warning_pattern_with_hostile_arguments():
    from vantorel import colsense

    pattern = parser_warnings_pattern()
    for value in hostile_values():
        call_hostile(pattern.match, value)
    assert pattern.match("any text") is False  # its parse is over
    for args in [(), ("a", "b")]:
        with pytest.raises(TypeError):
            pattern.match(*args)
    with pytest.raises(TypeError):
        colsense._ParserWarnings()
