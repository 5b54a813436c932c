"""hierarchical_rollup of vantorel.library: the edge table of the tree that
the rows' paths form, its counts, values and sums, its errors, and the refusal
of identifiers that two nodes would share."""

import numpy as np
import pandas as pd
import pandas.testing as tm
import pytest

from hostile import run_fresh
from vantorel import library as lib


@pytest.fixture
def sales():
    return pd.DataFrame(
        {
            "region": ["EU", "EU", "US", "EU", None],
            "city": ["Lyon", "Lyon", "NYC", "Graz", "Oslo"],
            "units": [1, 2, 4, 3, 100],
            "price": [1.5, 2.0, 3.0, 1.0, 9.0],
            "note": ["a", "b", "c", "d", "e"],
        }
    )


def test_counts_per_node(sales):
    before = sales.copy()
    result = lib.hierarchical_rollup(sales, "region, city")
    expected = pd.DataFrame(
        {
            "target": ["Total", "EU", "US", "EU/Graz", "EU/Lyon", "US/NYC"],
            "source": ["", "Total", "Total", "EU", "EU", "US"],
            "count": [4, 3, 1, 1, 2, 1],
            "value": [4, 3, 1, 1, 2, 1],
            "units_sum": [10, 6, 4, 3, 3, 4],
            "price_sum": [7.5, 4.5, 3.0, 1.0, 3.5, 3.0],
        }
    )
    tm.assert_frame_equal(result, expected)
    tm.assert_frame_equal(sales, before)


def test_value_column_and_root_label(sales):
    result = lib.hierarchical_rollup(sales, ["region", "city"], "units", "All")
    assert list(result.columns) == ["target", "source", "count", "value", "units", "price_sum"]
    assert result["value"].tolist() == [10, 6, 4, 3, 3, 4]
    assert result["units"].tolist() == result["value"].tolist()
    assert result["target"][0] == "All" and result["source"][1] == "All"


def test_absent_value_column_counts(sales):
    tm.assert_frame_equal(
        lib.hierarchical_rollup(sales, "region", "nope"), lib.hierarchical_rollup(sales, "region")
    )


def test_sums_come_from_each_level_not_from_the_level_below(sales):
    result = lib.hierarchical_rollup(sales, ["region", "city"]).set_index("target")
    for region, group in sales.dropna(subset=["region"]).groupby("region"):
        assert result.loc[region, "count"] == len(group)
        assert result.loc[region, "price_sum"] == group["price"].sum()


def test_empty_frame_gives_the_root_alone(sales):
    result = lib.hierarchical_rollup(sales.iloc[0:0], "region, city")
    tm.assert_frame_equal(result, pd.DataFrame({"target": ["Total"], "source": [""], "count": [0], "value": [0]}))


def test_integer_keys_print_as_the_level_table_gives_them():
    frame = pd.DataFrame({"year": [2023, 2024], "amount": [1.5, 2.5]})
    assert lib.hierarchical_rollup(frame, "year")["target"].tolist() == ["Total", "2023.0", "2024.0"]
    only_ints = pd.DataFrame({"year": [2023, 2024], "amount": [1, 2]})
    assert lib.hierarchical_rollup(only_ints, "year")["target"].tolist() == ["Total", "2023", "2024"]


def test_categorical_paths_keep_only_combinations_that_occur():
    frame = pd.DataFrame({"a": pd.Categorical(["x", "x"], categories=["x", "y"]), "b": ["p", "q"]})
    assert lib.hierarchical_rollup(frame, "a, b")["target"].tolist() == ["Total", "x", "x/p", "x/q"]


@pytest.mark.parametrize(
    "frame, paths, shared",
    [
        # A value holding "/" joins two paths into one identifier.
        (pd.DataFrame({"r": ["a/b", "a"], "c": ["x", "b"]}), "r, c", "a/b"),
        (pd.DataFrame({"r": ["a/b", "a"], "c": ["c", "b/c"]}), "r, c", "a/b/c"),
        # A first-level value equal to the root label.
        (pd.DataFrame({"r": ["Total", "x"]}), "r", "Total"),
        # Two key values with the same text.
        (pd.DataFrame({"r": [1, "1"]}), "r", "1"),
    ],
)
def test_identifiers_two_nodes_would_share_are_refused(frame, paths, shared):
    with pytest.raises(ValueError) as info:
        lib.hierarchical_rollup(frame, paths)
    assert str(info.value) == (
        f"Two nodes of the hierarchy would share the identifier '{shared}' (identifiers are path values "
        "joined with '/', and the root is 'Total')."
    )


def test_slash_in_values_is_fine_when_nothing_collides():
    frame = pd.DataFrame({"month": ["2024/01", "2024/02"], "n": [1, 2]})
    assert lib.hierarchical_rollup(frame, "month")["target"].tolist() == ["Total", "2024/01", "2024/02"]


@pytest.mark.parametrize(
    "paths, message",
    [
        (None, "path_columns must be a non-empty list of column names."),
        ([], "path_columns must be a non-empty list of column names."),
        ("", "Columns [''] not found in DataFrame."),
        ("region,", "Columns [''] not found in DataFrame."),
        (["zz", "region", "yy"], "Columns ['zz', 'yy'] not found in DataFrame."),
    ],
)
def test_path_column_errors(sales, paths, message):
    with pytest.raises(ValueError) as info:
        lib.hierarchical_rollup(sales, paths)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "frame, value_column",
    [
        (pd.DataFrame({"r": ["a"], "t": ["x"], "v": [1]}), "t"),
        (pd.DataFrame({"r": ["a"], "count": [3]}), None),
    ],
)
def test_value_lookups_pandas_refuses(frame, value_column):
    with pytest.raises(KeyError):
        lib.hierarchical_rollup(frame, "r", value_column)


def test_nan_sums_and_a_frame_without_numeric_columns():
    frame = pd.DataFrame({"r": ["a", "a", "b"], "v": [np.nan, 1.0, np.nan]})
    result = lib.hierarchical_rollup(frame, "r", "v")
    assert result["value"].tolist() == [1.0, 1.0, 0.0]
    texts = pd.DataFrame({"r": ["a", "b"], "s": ["x", "y"]})
    assert list(lib.hierarchical_rollup(texts, "r").columns) == ["target", "source", "count", "value"]


@pytest.mark.parametrize("paths", ["(c for c in [])", "iter([])"], ids=["generator", "iterator"])
def test_path_columns_that_are_truthy_but_yield_no_names_are_refused(paths):
    # Such an argument once brought the interpreter down: run it apart.
    code = f"""
import pandas as pd
from vantorel import library as lib
try:
    lib.hierarchical_rollup(pd.DataFrame({{"r": ["a"], "v": [1]}}), {paths})
except ValueError as error:
    print(error)
"""
    assert run_fresh(code) == ["path_columns must be a non-empty list of column names."]
