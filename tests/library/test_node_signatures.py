"""Signatures of the selection, aggregate, roll-up, column, join, reshaping,
graph, user-code and partition nodes, as the project builder and Kedro read
them: parameter names and order, annotations as texts, defaults."""

import inspect

import pytest

from vantorel import library as lib

REQUIRED = inspect.Parameter.empty
KWARGS = object()
HEAD = [("df", "pd.DataFrame", REQUIRED)]
SELECTED = "Union[pd.DataFrame, Dict[str, Any]]"
GROUPS = [("group_columns", "Union[list, str]", None)]
GRAPH = [("data", "Union[dict, list]", REQUIRED), ("flavor", "str", "DEFAULT"), ("root_key", "str", None)]

SIGNATURES = {
    "get_top_n": (HEAD + [("column", "str", REQUIRED), ("n", "int", REQUIRED), ("return_mask", "bool", False)], SELECTED),
    "get_bottom_n": (HEAD + [("column", "str", REQUIRED), ("n", "int", REQUIRED), ("return_mask", "bool", False)], SELECTED),
    "get_top_percentage": (HEAD + [("column", "str", REQUIRED), ("fraction", "float", REQUIRED), ("return_mask", "bool", False)], SELECTED),
    "get_bottom_percentage": (HEAD + [("column", "str", REQUIRED), ("fraction", "float", REQUIRED), ("return_mask", "bool", False)], SELECTED),
    "aggregate_mean": (HEAD + GROUPS + [("suffix", "str", None)], "pd.DataFrame"),
    "aggregate_sum": (HEAD + GROUPS + [("suffix", "str", None)], "pd.DataFrame"),
    "aggregate_median": (HEAD + GROUPS + [("suffix", "str", None)], "pd.DataFrame"),
    "aggregate_count": (HEAD + GROUPS, "pd.DataFrame"),
    "hierarchical_rollup": (
        HEAD + [("path_columns", "Union[list, str]", None), ("value_column", "str", None), ("root_label", "str", "Total")],
        "pd.DataFrame",
    ),
    "add_label": (HEAD + [("label", "str", REQUIRED), ("value", "Any", REQUIRED)], "pd.DataFrame"),
    "select_columns": (HEAD + [("columns", "Union[list, str]", REQUIRED)], "pd.DataFrame"),
    "drop_columns": (HEAD + [("columns", "Union[list, str]", REQUIRED)], "pd.DataFrame"),
    "rename_column": (HEAD + [("old_name", "str", REQUIRED), ("new_name", "str", REQUIRED)], "pd.DataFrame"),
    "count_rows": (HEAD, "int"),
    "slice_rows": (HEAD + [("start", "int", None), ("stop", "int", None)], "pd.DataFrame"),
    "sort_values": (HEAD + [("columns", "Union[list, str]", REQUIRED), ("ascending", "bool", True)], "pd.DataFrame"),
    "sample_rows": (HEAD + [("n", "int", None), ("fraction", "float", None), ("seed", "int", None)], "pd.DataFrame"),
    "calc_distance": (
        HEAD + [("x_col", "str", REQUIRED), ("y_col", "str", REQUIRED), ("ref_x", "float", REQUIRED), ("ref_y", "float", REQUIRED), ("target_col", "str", "distance")],
        "pd.DataFrame",
    ),
    "calc_ratio": (HEAD + [("numerator_col", "str", REQUIRED), ("denominator_col", "str", REQUIRED)], "pd.DataFrame"),
    "join": ([("dfs", "Union[list, pd.DataFrame]", None), ("on", "str", None), ("how", "str", "inner"), ("kwargs", None, KWARGS)], "pd.DataFrame"),
    "union": ([("dfs", "Union[list, pd.DataFrame]", None), ("ignore_index", "bool", True), ("kwargs", None, KWARGS)], "pd.DataFrame"),
    "melt": (
        HEAD + [("id_columns", "Union[list, str]", None), ("value_columns", "Union[list, str]", None), ("var_name", "str", "variable"), ("value_name", "str", "value")],
        "pd.DataFrame",
    ),
    "arithmetic_op": (
        HEAD + [("left_column", "str", REQUIRED), ("right_column", "Optional[str]", None), ("constant", "Optional[float]", None), ("operator", "str", "ADD"), ("output_column", "str", "result")],
        "pd.DataFrame",
    ),
    "normalize_column": (
        HEAD + [("column", "str", REQUIRED), ("method", "str", "minmax"), ("output_column", "Optional[str]", None)],
        "pd.DataFrame",
    ),
    "discretize": (
        HEAD + [("column", "str", REQUIRED), ("bins", "int", 5), ("strategy", "str", "uniform"), ("output_column", "Optional[str]", None), ("labels", "Optional[list]", None)],
        "pd.DataFrame",
    ),
    "extract_json_nodes": (GRAPH, "pd.DataFrame"),
    "extract_json_edges": (GRAPH, "pd.DataFrame"),
    "_find_cytoscape_elements": ([("current_json", "Any", REQUIRED)], "Optional[tuple[list, list]]"),
    "_validate_code_safety": ([("code", "str", REQUIRED)], "None"),
    "execute_code": ([("code", "str", REQUIRED), ("kwargs", None, KWARGS)], "pd.DataFrame"),
    "concat_partitions": ([("partitioned", "dict", REQUIRED)], "pd.DataFrame"),
}


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_signature(name):
    params, returns = SIGNATURES[name]
    func = getattr(lib, name)
    signature = inspect.signature(func)
    shown = []
    for p in signature.parameters.values():
        default = KWARGS if p.kind is p.VAR_KEYWORD else p.default
        shown.append((p.name, func.__annotations__.get(p.name), default))
        assert p.kind in (p.POSITIONAL_OR_KEYWORD, p.VAR_KEYWORD)
    assert shown == params
    assert func.__annotations__["return"] == returns


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: lib.join([], dfs=[]), "join() got multiple values for argument 'dfs'"),
        (lambda: lib.join(None, None, "inner", None), "join() takes from 0 to 3 positional arguments but 4 were given"),
        (lambda: lib.union([], True, None), "union() takes from 0 to 2 positional arguments but 3 were given"),
        (lambda: lib.execute_code("x", code="y"), "execute_code() got multiple values for argument 'code'"),
        (lambda: lib.execute_code("result = df", None), "execute_code() takes 1 positional argument but 2 were given"),
    ],
)
def test_nodes_that_take_any_keyword_still_bind_their_own_parameters(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
