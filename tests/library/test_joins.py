"""join and union of vantorel.library: where their input frames come from,
how join names shared columns and harmonises key dtypes, and that neither
changes the caller's frames."""

import numpy as np
import pandas as pd
import pandas.testing as tm
import pytest

from vantorel import library as lib


@pytest.fixture
def a():
    return pd.DataFrame({"id": [1, 2, 3], "x": [10, 20, 30]})


@pytest.fixture
def b():
    return pd.DataFrame({"id": [2, 3, 4], "x": [200, 300, 400], "y": ["p", "q", "r"]})


# --- join --------------------------------------------------------------------------


def test_keyword_frames_get_their_names_as_suffixes():
    left = pd.DataFrame({"id": [1, 2], "value": [1.0, 2.0]})
    right = pd.DataFrame({"id": [2, 1], "value": [20.0, 10.0]})
    result = lib.join(left=left, right=right, on="id")
    expected = pd.DataFrame({"id": [1, 2], "value_left": [1.0, 2.0], "value_right": [10.0, 20.0]})
    tm.assert_frame_equal(result, expected)


def test_list_frames_are_named_by_position():
    first = pd.DataFrame({"id": [1, 2, 3], "x": [10, 20, 30]})
    second = pd.DataFrame({"id": [2, 3, 4], "x": [200, 300, 400], "y": ["p", "q", "r"]})
    result = lib.join([first, second], on="id")
    expected = pd.DataFrame({"id": [2, 3], "x_table_0": [20, 30], "x_table_1": [200, 300], "y": ["p", "q"]})
    tm.assert_frame_equal(result, expected)


def test_without_keys_every_column_that_all_frames_hold_is_a_key(a, b):
    shared = b.assign(x=[20, 0, 30])
    result = lib.join([a, shared])
    tm.assert_frame_equal(result, pd.DataFrame({"id": [2], "x": [20], "y": ["p"]}))


def test_three_frames_merge_on_the_columns_all_hold():
    first = pd.DataFrame({"k": [1, 2], "x": [1, 2]})
    second = pd.DataFrame({"k": [1, 2], "x": [3, 4], "y": [5, 6]})
    third = pd.DataFrame({"k": [2, 1], "y": [7, 8]})
    result = lib.join([first, second], third=third)
    assert list(result.columns) == ["k", "x_table_0", "x_table_1", "y_table_1", "y_third"]
    assert result.loc[result["k"] == 1, "y_third"].tolist() == [8]


def test_single_frame_and_dfs_frame_names(a, b):
    result = lib.join(a, on="no such key", how="nonsense")
    tm.assert_frame_equal(result, a)
    assert result is not a
    named = lib.join(a, on="id", other=b)
    assert list(named.columns) == ["id", "x_dfs", "x_other", "y"]


@pytest.mark.parametrize(
    "args, kwargs",
    [((), {}), ([[]], {}), ((None,), {"n": 1, "s": "text"}), (((pd.DataFrame(),),), {})],
)
def test_no_frames(args, kwargs):
    with pytest.raises(ValueError) as info:
        lib.join(*args, **kwargs)
    assert str(info.value) == "No DataFrames provided for join."


def test_tuple_of_frames_is_ignored(a, b):
    tm.assert_frame_equal(lib.join((a, a), other=b), b)


def test_list_of_keys_and_how(a, b):
    result = lib.join([a, b], on=["id"], how="outer")
    assert result["id"].tolist() == [1, 2, 3, 4]


def test_comma_text_is_one_key_name():
    frame = pd.DataFrame({"a,b": [1], "v": [2]})
    assert lib.join([frame, frame], on="a,b").shape == (1, 3)
    with pytest.raises(KeyError):
        lib.join([pd.DataFrame({"a": [1]}), pd.DataFrame({"a": [1]})], on="a,b")


def test_text_and_number_keys_match_as_text_without_changing_the_callers_frames(assert_independent):
    numbers = pd.DataFrame({"id": [1, 2], "v": [1.5, 2.5]})
    texts = pd.DataFrame({"id": ["1", "3"], "w": ["a", "b"]})
    before = numbers.copy(), texts.copy()
    result = lib.join([numbers, texts], on="id")
    tm.assert_frame_equal(result, pd.DataFrame({"id": ["1"], "v": [1.5], "w": ["a"]}))
    tm.assert_frame_equal(numbers, before[0])
    tm.assert_frame_equal(texts, before[1])
    assert_independent(result, numbers, texts)


def test_integer_and_float_keys_match_by_value():
    ints = pd.DataFrame({"id": [1, 2], "v": [10, 20]})
    floats = pd.DataFrame({"id": [1.0, 3.0], "w": [0.1, 0.3]})
    result = lib.join([ints, floats], on="id")
    assert result[["v", "w"]].values.tolist() == [[10, 0.1]]
    assert ints["id"].dtype == np.int64 and floats["id"].dtype == np.float64


def test_failed_merge_leaves_the_callers_frames_alone(a):
    texts = pd.DataFrame({"id": ["1"], "z": [0]})
    with pytest.raises(ValueError):
        lib.join([a, texts], on="id", how="sideways")
    assert a["id"].dtype == np.int64


def test_join_result_is_a_frame_of_its_own(a, b, assert_independent):
    assert_independent(lib.join([a, b], on="id"), a, b)
    assert_independent(lib.join([a, b]), a, b)


def test_non_frame_list_element_raises():
    with pytest.raises(AttributeError):
        lib.join([pd.DataFrame({"a": [1]}), 5])


# --- union -------------------------------------------------------------------------


def test_union_stacks_list_then_keyword_frames(a, b):
    c = pd.DataFrame({"z": [True]}, index=[7])
    result = lib.union([a, b], c=c, note="ignored")
    tm.assert_frame_equal(result, pd.concat([a, b, c], ignore_index=True))
    kept = lib.union([a, b], False, c=c)
    assert kept.index.tolist() == [0, 1, 2, 0, 1, 2, 7]


def test_union_of_nothing_is_an_empty_frame():
    result = lib.union()
    assert isinstance(result, pd.DataFrame) and result.empty and list(result.columns) == []
    assert lib.union([], x=1).empty


@pytest.mark.parametrize("others", [[], [pd.DataFrame()]])
def test_union_of_one_frame_is_a_frame_of_its_own(a, others, assert_independent):
    result = lib.union([a] + others)
    tm.assert_frame_equal(result, a)
    assert_independent(result, a)


def test_union_with_a_non_frame_in_the_list():
    with pytest.raises(TypeError):
        lib.union([pd.DataFrame({"a": [1]}), "text"])
