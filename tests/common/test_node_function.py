"""Node functions made in C++ behave like Python functions: signature and
annotations, metadata, argument binding and the interpreter's TypeError texts
for wrong calls, method binding, functools.wraps, pickling and copying by
reference, and use as a Kedro node.

Each native function is compared with a plain Python function of the same name
and signature."""

import copy
import functools
import importlib
import inspect
import pickle
import subprocess
import sys
import textwrap

import pandas as pd
import pytest

import vantorel._optdeps as optdeps
import vantorel.library as library
from forkserver import run_python

# Each extension module links its own copy of the shared layer, so each has its
# own node-function type.
NODE_FUNCTION_TYPES = {type(library.filter_in_range), type(optdeps.optional_dep)}


# --- Python functions with the signatures of the native ones ------------------


def filter_less_than(
    df: "pd.DataFrame", column: "str", value: "float", return_mask: "bool" = False
) -> "Union[pd.DataFrame, Dict[str, Any]]": ...


def filter_in_range(
    df: "pd.DataFrame",
    column: "str",
    min_value: "float",
    max_value: "float",
    return_mask: "bool" = False,
) -> "Union[pd.DataFrame, Dict[str, Any]]": ...


def calculate_min(
    df: "pd.DataFrame" = None, column: "str" = None, input_list: "list" = None
) -> "float": ...


def flatten_json(
    data: "Union[dict, list]", root_key: "str" = None, columns: "str" = None
) -> "pd.DataFrame": ...


def _is_primitive(j: "Any") -> "bool": ...


def analyse_json(data, max_sample=100): ...


def _find_data_array(data, path=""): ...


def optional_dep() -> "Iterator[None]": ...


NATIVE = {
    filter_less_than: library.filter_less_than,
    filter_in_range: library.filter_in_range,
    calculate_min: library.calculate_min,
    flatten_json: library.flatten_json,
    _is_primitive: library._is_primitive,
    analyse_json: library.analyse_json,
    _find_data_array: library._find_data_array,
    optional_dep: optdeps.optional_dep,
}


def all_node_functions():
    return [
        pytest.param(value, id=f"{module.__name__}.{name}")
        for module in (library, optdeps)
        for name, value in vars(module).items()
        if type(value) in NODE_FUNCTION_TYPES
    ]


def call(reference, *args, **kwargs):
    shown = [repr(a) for a in args] if len(args) < 10 else [f"<{len(args)} values>"]
    shown += [f"{k}={v!r}" for k, v in kwargs.items()]
    return pytest.param(reference, args, kwargs, id=f"{reference.__name__}({', '.join(shown)})")


# --- signature and metadata -----------------------------------------------------


@pytest.mark.parametrize("reference", NATIVE, ids=lambda f: f.__name__)
def test_signature_and_annotations_match_python_function(reference):
    native = NATIVE[reference]
    assert inspect.signature(native) == inspect.signature(reference)
    assert str(inspect.signature(native)) == str(inspect.signature(reference))
    assert list(native.__annotations__.items()) == list(reference.__annotations__.items())


def test_annotations_are_texts():
    assert library.filter_less_than.__annotations__["return"] == "Union[pd.DataFrame, Dict[str, Any]]"
    assert str(inspect.signature(library.filter_in_range)) == (
        "(df: 'pd.DataFrame', column: 'str', min_value: 'float', max_value: 'float', "
        "return_mask: 'bool' = False) -> 'Union[pd.DataFrame, Dict[str, Any]]'"
    )


@pytest.mark.parametrize("func", all_node_functions())
def test_metadata_of_every_node_function(func):
    module = importlib.import_module(func.__module__)
    assert func.__module__.startswith("vantorel.")
    assert func.__qualname__ == func.__name__
    assert getattr(module, func.__name__) is func
    assert isinstance(func.__doc__, str) and func.__doc__
    assert all(isinstance(text, str) for text in func.__annotations__.values())

    signature = inspect.signature(func)
    annotated = {
        name: p.annotation
        for name, p in signature.parameters.items()
        if p.annotation is not inspect.Parameter.empty
    }
    if signature.return_annotation is not inspect.Signature.empty:
        annotated["return"] = signature.return_annotation
    assert list(func.__annotations__.items()) == list(annotated.items())


# --- argument binding -------------------------------------------------------------


WRONG_CALLS = [
    # required arguments missing: one, two, three, all
    call(filter_in_range, 1, 2, 3),
    call(filter_in_range, 1, 2),
    call(filter_in_range, 1),
    call(filter_in_range),
    call(filter_in_range, return_mask=True, column="a"),
    call(filter_less_than, value=1),
    call(flatten_json),
    call(flatten_json, root_key="a", columns="b"),
    call(_find_data_array, path="a"),
    # too many positional arguments
    call(filter_in_range, 1, 2, 3, 4, 5, 6),
    call(calculate_min, 1, 2, 3, 4),
    call(calculate_min, *range(40)),
    call(flatten_json, 1, 2, 3, 4),
    call(analyse_json, 1, 2, 3),
    call(_is_primitive, 1, 2),
    call(optional_dep, 1),
    call(optional_dep, 1, 2),
    # unknown keyword
    call(calculate_min, frame=1),
    call(filter_less_than, 1, 2, 3, mask=True),
    call(_is_primitive, value=1),
    call(optional_dep, strict=True),
    # a value given twice
    call(flatten_json, [], data=[]),
    call(filter_in_range, 1, 2, 3, 4, min_value=3),
    call(filter_in_range, 1, **{"".join(("d", "f")): 2}),  # keyword built at run time
    # several faults in one call: the first one the interpreter checks is reported
    call(filter_in_range, 1, bogus=1, df=2),
    call(filter_in_range, 1, df=2, bogus=1),
    call(filter_in_range, 1, 2, 3, 4, 5, 6, bogus=1),
    call(filter_in_range, 1, 2, 3, 4, 5, 6, df=1),
    call(calculate_min, 1, 2, 3, 4, column=1),
    call(filter_in_range, 1, 2, bogus=1),
    call(filter_in_range, 1, 2, 3, 4, 5, 6, 7),
]


@pytest.mark.parametrize("reference, args, kwargs", WRONG_CALLS)
def test_wrong_call_fails_like_python_function(reference, args, kwargs):
    with pytest.raises(TypeError) as expected:
        reference(*args, **kwargs)
    with pytest.raises(TypeError) as actual:
        NATIVE[reference](*args, **kwargs)
    assert str(actual.value) == str(expected.value)


def test_wrong_call_names_assigned_qualname():
    native, reference = library.filter_in_range, filter_in_range
    try:
        native.__qualname__ = reference.__qualname__ = "Steps.keep_range"
        with pytest.raises(TypeError) as actual:
            native(1)
        with pytest.raises(TypeError) as expected:
            reference(1)
    finally:
        native.__qualname__ = reference.__qualname__ = "filter_in_range"
    assert str(actual.value) == str(expected.value)
    assert str(actual.value).startswith("Steps.keep_range() missing 3 required")


@pytest.mark.parametrize("func", all_node_functions())
def test_unknown_port_name_is_refused_by_every_node_function(func):
    if any(p.kind is p.VAR_KEYWORD for p in inspect.signature(func).parameters.values()):
        pytest.skip("takes any keyword by design")
    with pytest.raises(TypeError) as info:
        func(no_such_port=1)
    assert str(info.value) == f"{func.__qualname__}() got an unexpected keyword argument 'no_such_port'"


@pytest.fixture
def frame():
    return pd.DataFrame({"a": [1, 5, 9], "b": ["x", "y", "z"]})


def test_arguments_bind_by_position_and_keyword_alike(frame):
    f = library.filter_in_range
    expected = frame.iloc[[1]]
    results = [
        f(frame, "a", 2, 6),
        f(frame, "a", 2, max_value=6),
        f(max_value=6, min_value=2, column="a", df=frame),
        f(*[frame, "a"], **{"min_value": 2, "max_value": 6}),
        f(frame, "a", 2, 6, False),
    ]
    for result in results:
        pd.testing.assert_frame_equal(result, expected)
    assert list(f(frame, "a", 2, 6, return_mask=True)) == ["result", "mask"]
    assert library.calculate_min(input_list=[3, 1, 2]) == 1
    assert library.calculate_min(None, None, [3, 1, 2]) == 1


@pytest.mark.parametrize(
    "reference, args, kwargs",
    [
        call(filter_in_range, 1, 2, 3, max_value=4),
        call(calculate_min, input_list=[1]),
        call(flatten_json, {}, columns="a"),
        call(analyse_json, []),
        call(filter_in_range, 1, 2),
        call(flatten_json, 1, 2, 3, 4),
    ],
)
def test_getcallargs_matches_python_function(reference, args, kwargs):
    native = NATIVE[reference]
    try:
        expected = inspect.getcallargs(reference, *args, **kwargs)
    except TypeError as error:
        with pytest.raises(TypeError) as actual:
            inspect.getcallargs(native, *args, **kwargs)
        assert str(actual.value) == str(error)
    else:
        assert inspect.getcallargs(native, *args, **kwargs) == expected


def test_references_to_arguments_are_not_leaked():
    value = object()
    before = sys.getrefcount(value)
    for _ in range(100):
        library._is_primitive(value)
        library._is_primitive(j=value)
        with pytest.raises(TypeError):
            library._is_primitive(value, value)
        with pytest.raises(TypeError):
            library.flatten_json(value, data=value)
        with pytest.raises(TypeError):
            library.flatten_json(value, bogus=value)
    assert sys.getrefcount(value) == before


def test_excel_stand_in_takes_any_arguments():
    # With its module missing, tidy_excel_data is a (*args, **kwargs) stand-in
    # that refuses every call; that needs a fresh interpreter.
    script = textwrap.dedent(
        """
        import inspect, pickle, sys
        sys.modules["vantorel.collection.excel.main"] = None
        import vantorel.library as library

        f = library.tidy_excel_data
        print(type(f).__name__, inspect.signature(f), f.__qualname__, f.__module__)
        print(pickle.loads(pickle.dumps(f)) is f)
        calls = [((), {}), (("book.xlsx",), {"file_context": ""}),
                 (tuple(range(40)), {"args": 1, "kwargs": 2})]
        for args, kwargs in calls:
            try:
                f(*args, **kwargs)
            except ImportError as e:
                print(type(e).__name__, e)
        """
    )
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    refusal = (
        "ImportError Excel processing requires openpyxl. This feature is only available in "
        "server installs of vantorel."
    )
    assert done.stdout.splitlines() == [
        "node_function (*args, **kwargs) tidy_excel_data vantorel.library",
        "True",
        refusal,
        refusal,
        refusal,
    ]


# --- use as a function object ---------------------------------------------------


def test_binds_as_method_in_class_made_with_type():
    Frame = type("Frame", (pd.DataFrame,), {"lowest": library.calculate_min})
    frame = Frame({"a": [3, 1, 2]})
    assert frame.lowest("a") == 1
    assert frame.lowest(column="a") == 1
    bound = frame.lowest
    assert bound.__self__ is frame and bound.__func__ is library.calculate_min
    assert str(inspect.signature(bound)) == "(column: 'str' = None, input_list: 'list' = None) -> 'float'"
    assert inspect.getcallargs(bound, "a") == {"df": frame, "column": "a", "input_list": None}
    assert Frame.lowest is library.calculate_min

    Holder = type("Holder", (), {"check": library._is_primitive, "static": staticmethod(library._is_primitive)})
    assert Holder().check() is False
    assert Holder.check("text") is True
    assert Holder().static(1.5) is True
    assert type("Text", (str,), {"check": library._is_primitive})("x").check() is True


def test_wrong_call_of_bound_method_fails_like_python_method():
    native = type("Holder", (), {"check": library._is_primitive})()
    reference = type("Holder", (), {"check": _is_primitive})()
    for args, kwargs in [((1,), {}), ((), {"j": 1}), ((), {"x": 1})]:
        with pytest.raises(TypeError) as expected:
            reference.check(*args, **kwargs)
        with pytest.raises(TypeError) as actual:
            native.check(*args, **kwargs)
        assert str(actual.value) == str(expected.value)


def logged(func):
    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        return func(*args, **kwargs)

    return wrapper


@pytest.mark.parametrize("reference", [flatten_json, optional_dep], ids=lambda f: f.__name__)
def test_functools_wraps_copies_function_attributes(reference):
    native = NATIVE[reference]
    wrapped = logged(native)
    for name in ("__module__", "__name__", "__qualname__", "__doc__", "__annotations__"):
        assert getattr(wrapped, name) == getattr(native, name)
    assert wrapped.__wrapped__ is native
    assert inspect.signature(wrapped) == inspect.signature(logged(reference))


def test_wrapped_node_function_runs():
    wrapped = logged(library.flatten_json)
    pd.testing.assert_frame_equal(wrapped([{"a": 1}]), library.flatten_json([{"a": 1}]))
    with pytest.raises(TypeError) as info:
        wrapped()
    assert str(info.value) == "flatten_json() missing 1 required positional argument: 'data'"


@pytest.mark.parametrize("func", all_node_functions())
def test_pickles_and_copies_by_reference(func):
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(func, protocol)) is func
    assert pickle.loads(pickle.dumps({"func": func}))["func"] is func
    assert copy.copy(func) is func
    assert copy.deepcopy(func) is func
    assert copy.deepcopy([func])[0] is func


# --- Kedro ------------------------------------------------------------------------


@pytest.fixture
def raw_records():
    return [{"id": 1, "info": {"x": 10}}, {"id": 2, "info": {"x": 20}}]


def run_pipeline(nodes, datasets):
    from kedro.io import DataCatalog, MemoryDataset
    from kedro.pipeline import Pipeline
    from kedro.runner import SequentialRunner

    catalog = DataCatalog({name: MemoryDataset(data) for name, data in datasets.items()})
    outputs = SequentialRunner().run(Pipeline(nodes), catalog)
    return {name: dataset.load() for name, dataset in outputs.items()}


def test_kedro_runs_node_function(monkeypatch, raw_records):
    from kedro.pipeline import node

    monkeypatch.setenv("DO_NOT_TRACK", "1")
    flatten = node(library.flatten_json, inputs="raw", outputs="flat")
    assert flatten.func is library.flatten_json
    assert flatten.name.startswith("flatten_json")

    outputs = run_pipeline([flatten], {"raw": raw_records})
    assert list(outputs) == ["flat"]
    pd.testing.assert_frame_equal(outputs["flat"], library.flatten_json(raw_records))

    # ports by keyword, as the project builder passes them
    renamed = node(
        library.flatten_json, inputs={"data": "raw", "columns": "params:names"}, outputs="flat"
    )
    outputs = run_pipeline([renamed], {"raw": raw_records, "params:names": "key, x"})
    assert list(outputs["flat"].columns) == ["key", "x"]


@pytest.mark.parametrize(
    "inputs", [["raw", "a", "b", "c"], {"bogus": "raw"}, {"root_key": "raw"}], ids=str
)
def test_kedro_refuses_inputs_like_for_python_function(inputs):
    from kedro.pipeline import node

    with pytest.raises(TypeError) as expected:
        node(flatten_json, inputs=inputs, outputs="flat")
    with pytest.raises(TypeError) as actual:
        node(library.flatten_json, inputs=inputs, outputs="flat")
    assert str(actual.value) == str(expected.value)


class TestTheType:
    def test_one_type_for_every_module(self):
        node_function = type(library.flatten_json)
        assert type(optdeps.optional_dep) is node_function
        assert node_function.__name__ == "node_function" and node_function.__module__ == "vantorel"

    @pytest.mark.parametrize("make", [lambda t: t(), lambda t: t.__new__(t), lambda t: type("Sub", (t,), {})])
    def test_python_code_cannot_create_an_empty_function(self, make):
        with pytest.raises(TypeError):
            repr(make(type(library.flatten_json)))


# --- recursion through the package's own functions -------------------------------

# Each sets `call` to a call that recurses through vantorel functions only, with
# no Python frame between two levels, and gives what the call ends in.
RECURSIONS = {
    "partition loader": ("""
        from vantorel.library import concat_partitions
        partitions = {}
        partitions["a"] = functools.partial(concat_partitions, partitions)
        call = functools.partial(concat_partitions, partitions)
    """, "RecursionError"),
    "catalog proxy": ("""
        from vantorel.connectors import CacheProxy
        from vantorel.vantorel import Vantorel
        project = Vantorel()
        proxy = CacheProxy(project)
        project._get_catalog = lambda: proxy
        call = functools.partial(getattr, proxy, "anything")
    """, "RecursionError"),
    # Listener errors are swallowed at every level: the emission just ends.
    "listener": ("""
        from vantorel.vantorel import Vantorel
        project = Vantorel()
        project.subscribe(functools.partial(project._emit))
        call = functools.partial(project._emit, "graph", {})
    """, "None"),
}

# Where the recursion runs: under the interpreter's own depth limit; with a
# limit too high for the C stack, so that only the stack check stops it; the
# same on a thread with a small stack.
SETTINGS = {
    "default limit": "check()",
    "no depth limit": "sys.setrecursionlimit(10**6); check()",
    "small thread stack": """
        sys.setrecursionlimit(10**6)
        threading.stack_size(256 * 1024)
        thread = threading.Thread(target=check)
        thread.start()
        thread.join()
    """,
}


@pytest.mark.parametrize("setting", SETTINGS)
@pytest.mark.parametrize("case", RECURSIONS)
def test_recursion_raises_recursion_error(case, setting):
    setup, expected = RECURSIONS[case]
    code = "import functools, sys, threading\n" + textwrap.dedent(setup) + textwrap.dedent("""
        def check():
            try:
                print(call())
            except RecursionError as error:
                print(type(error).__name__)
    """) + textwrap.dedent(SETTINGS[setting])
    done = run_python(code, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == [expected]
