"""melt, arithmetic_op, normalize_column and discretize of vantorel.library,
compared with the pandas calls they stand for, with their words, output
columns, error texts and empty inputs."""

import numpy as np
import pandas as pd
import pandas.testing as tm
import pytest

from vantorel import library as lib


@pytest.fixture
def wide():
    return pd.DataFrame({"id": [1, 2], "name": ["p", "q"], "a": [1.0, 2.0], "b": [3.0, 4.0]})


# --- melt --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "ids, values, id_vars, value_vars",
    [
        ("id, name", None, ["id", "name"], None),
        (["id"], "a ,b", ["id"], ["a", "b"]),
        (None, None, None, None),
        ([], [], [], []),
        ("id", ["b"], ["id"], ["b"]),
    ],
)
def test_melt_matches_pandas(wide, ids, values, id_vars, value_vars):
    expected = pd.melt(wide, id_vars=id_vars, value_vars=value_vars)
    tm.assert_frame_equal(lib.melt(wide, ids, values), expected)


def test_melt_names_its_columns(wide):
    result = lib.melt(wide, "id", "a", var_name="measure", value_name="reading")
    assert list(result.columns) == ["id", "measure", "reading"]


@pytest.mark.parametrize(
    "ids, values, message",
    [
        ("", None, "id_columns not found: ['']. Available: ['a', 'b']"),
        ("a,", None, "id_columns not found: ['']. Available: ['a', 'b']"),
        (["z", "a", "y"], None, "id_columns not found: ['z', 'y']. Available: ['a', 'b']"),
        (None, "a, c", "value_columns not found: ['c']. Available: ['a', 'b']"),
        ("x", "y", "id_columns not found: ['x']. Available: ['a', 'b']"),
    ],
)
def test_melt_refuses_absent_columns(ids, values, message):
    with pytest.raises(ValueError) as info:
        lib.melt(pd.DataFrame({"a": [1], "b": [2]}), ids, values)
    assert str(info.value) == message


# --- arithmetic_op -----------------------------------------------------------------


@pytest.mark.parametrize(
    "operator, method",
    [("ADD", "add"), ("SUB", "sub"), ("PROD", "mul"), ("DIV", "div")],
)
def test_arithmetic_with_a_column(operator, method, assert_independent):
    frame = pd.DataFrame({"l": [6, "12", "x", 0], "r": [2, 4, 1, "0"]})
    result = lib.arithmetic_op(frame, "l", "r", operator=operator, output_column="out")
    left, right = pd.to_numeric(frame["l"], errors="coerce"), pd.to_numeric(frame["r"], errors="coerce")
    tm.assert_series_equal(result["out"], getattr(left, method)(right), check_names=False)
    assert result["l"].tolist() == frame["l"].tolist()  # the source keeps its values
    assert_independent(result, frame)


def test_arithmetic_by_a_constant_and_division_by_zero():
    frame = pd.DataFrame({"l": [3.0, -2.0, 0.0, np.nan]})
    result = lib.arithmetic_op(frame, "l", constant=0, operator="DIV")
    assert result["result"].tolist()[:2] == [np.inf, -np.inf]
    assert result["result"].isna().tolist() == [False, False, True, True]


def test_a_column_wins_over_the_constant_and_an_empty_column_name_falls_back():
    frame = pd.DataFrame({"a": [1.0], "b": [10.0]})
    assert lib.arithmetic_op(frame, "a", "b", 2)["result"].tolist() == [11.0]
    assert lib.arithmetic_op(frame, "a", "", 2)["result"].tolist() == [3.0]


def test_arithmetic_replaces_an_existing_column_in_place():
    frame = pd.DataFrame({"a": [1.0], "b": [10.0]})
    result = lib.arithmetic_op(frame, "a", constant=1, output_column="a")
    assert list(result.columns) == ["a", "b"] and result["a"].tolist() == [2.0]


@pytest.mark.parametrize(
    "args, message",
    [
        (("q",), "Column 'q' not found"),
        (("a", "q"), "Column 'q' not found"),
        (("a",), "Either right_column or constant must be provided"),
        (("a", None, 1, "add"), "Unsupported operator: add. Use ADD, SUB, PROD, or DIV."),
        (("a", None, 1, " ADD"), "Unsupported operator:  ADD. Use ADD, SUB, PROD, or DIV."),
        (("q", None, None, "bad"), "Column 'q' not found"),
    ],
)
def test_arithmetic_errors(args, message):
    with pytest.raises(ValueError) as info:
        lib.arithmetic_op(pd.DataFrame({"a": [1]}), *args)
    assert str(info.value) == message


# --- normalize_column --------------------------------------------------------------


def test_minmax_and_zscore(assert_independent):
    frame = pd.DataFrame({"v": [2.0, 4.0, np.nan, 6.0]})
    minmax = lib.normalize_column(frame, "v")
    tm.assert_series_equal(minmax["v_norm"], (frame["v"] - 2.0) / 4.0, check_names=False)
    z = lib.normalize_column(frame, "v", "zscore", "z")
    tm.assert_series_equal(z["z"], (frame["v"] - frame["v"].mean()) / frame["v"].std(), check_names=False)
    assert_independent(minmax, frame)


@pytest.mark.parametrize(
    "frame, method",
    [
        (pd.DataFrame({"v": [3.0, 3.0, np.nan]}), "minmax"),
        (pd.DataFrame({"v": [3.0, 3.0]}), "zscore"),
        (pd.DataFrame({"v": [7.0]}), "zscore"),
    ],
)
def test_no_spread_gives_zero_everywhere(frame, method):
    assert lib.normalize_column(frame, "v", method)["v_norm"].tolist() == [0.0] * len(frame)


@pytest.mark.parametrize("output, column", [("", "v_norm"), (None, "v_norm"), ("v", "v"), ("n", "n")])
def test_normalised_column_name(output, column):
    result = lib.normalize_column(pd.DataFrame({"v": [1.0, 2.0]}), "v", output_column=output)
    assert list(result.columns) == (["v"] if column == "v" else ["v", column])
    assert result[column].tolist() == [0.0, 1.0]


@pytest.mark.parametrize(
    "args, message",
    [
        (("q",), "Column 'q' not found in DataFrame"),
        (("v", "MinMax"), "Unsupported normalization method: MinMax"),
    ],
)
def test_normalize_errors(args, message):
    with pytest.raises(ValueError) as info:
        lib.normalize_column(pd.DataFrame({"v": [1.0]}), *args)
    assert str(info.value) == message


def test_normalising_text_fails_in_pandas():
    with pytest.raises(TypeError):
        lib.normalize_column(pd.DataFrame({"v": ["a", "b"]}), "v")


# --- discretize --------------------------------------------------------------------


def test_uniform_bins_are_numbered_from_zero(assert_independent):
    frame = pd.DataFrame({"v": [0.0, 2.5, 5.0, 7.5, 10.0, np.nan]})
    result = lib.discretize(frame, "v")
    tm.assert_series_equal(result["v_bin"], pd.cut(frame["v"], bins=5, labels=False), check_names=False)
    assert result["v_bin"].tolist()[:5] == [0, 1, 2, 3, 4]
    assert_independent(result, frame)


def test_quantile_bins_with_labels_and_merged_edges():
    frame = pd.DataFrame({"v": [1, 2, 3, 4]})
    labelled = lib.discretize(frame, "v", 2, "quantile", "half", ["low", "high"])
    assert labelled["half"].astype(str).tolist() == ["low", "low", "high", "high"]
    lumpy = pd.DataFrame({"v": [1] * 8 + [2, 3]})
    assert lib.discretize(lumpy, "v", 5, "quantile")["v_bin"].nunique() < 5


@pytest.mark.parametrize(
    "args, message",
    [
        (("q",), "Column 'q' not found in DataFrame"),
        (("v", 5, "uniform", None, ["a", "b"]), "labels length (2) must equal bins (5)"),
        (("v", 5, "bogus", None, ["a", "b"]), "labels length (2) must equal bins (5)"),
        (("v", 2, "Uniform"), "Unsupported discretization strategy: Uniform"),
    ],
)
def test_discretize_errors(args, message):
    with pytest.raises(ValueError) as info:
        lib.discretize(pd.DataFrame({"v": [1.0, 2.0]}), *args)
    assert str(info.value) == message


# --- shared frame of behaviour ------------------------------------------------------


@pytest.mark.parametrize(
    "call",
    [
        lambda df: lib.arithmetic_op(df, "zz", operator="nonsense"),
        lambda df: lib.normalize_column(df, "zz", "nonsense"),
        lambda df: lib.discretize(df, "zz", 3, "nonsense", labels=[1]),
    ],
)
@pytest.mark.parametrize("df", [None, pd.DataFrame(), pd.DataFrame({"v": []})])
def test_empty_input_gives_a_new_empty_frame_without_checks(call, df):
    result = call(df)
    assert isinstance(result, pd.DataFrame) and result.empty and list(result.columns) == []
    assert result is not df
