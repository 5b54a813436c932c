"""Table detection: groups of edge-connected filled cells, cut out by their
bounding box, first row promoted to column labels; checked against a plain
reading of the rules on random sheets."""

from collections import deque

import numpy as np
import pandas as pd
import pandas.testing as tm
import pytest

from vantorel.collection.gridkit import _find_tables_flood_fill

N = None


def sheet(rows):
    return pd.DataFrame(rows, dtype=object)


def labels(table):
    return [None if pd.isna(v) else v for v in table.columns]


def reference_tables(df):
    """The rules read literally, cell by cell."""

    def filled(v):
        return bool(pd.notna(v)) and v != ""

    rows, cols = df.shape
    visited = np.zeros(df.shape, dtype=bool)
    tables = []
    for r in range(rows):
        for c in range(cols):
            if visited[r, c] or not filled(df.iat[r, c]):
                continue
            queue, group = deque([(r, c)]), []
            visited[r, c] = True
            while queue:
                y, x = queue.popleft()
                group.append((y, x))
                for dy, dx in ((1, 0), (-1, 0), (0, 1), (0, -1)):
                    yy, xx = y + dy, x + dx
                    if 0 <= yy < rows and 0 <= xx < cols and not visited[yy, xx] and filled(df.iat[yy, xx]):
                        visited[yy, xx] = True
                        queue.append((yy, xx))
            ys, xs = [p[0] for p in group], [p[1] for p in group]
            block = df.iloc[min(ys) : max(ys) + 1, min(xs) : max(xs) + 1].reset_index(drop=True)
            block = block.dropna(axis=1, how="all")
            if block.empty or len(block) < 2:
                continue
            block.columns = pd.Index(np.array([block.iat[0, j] for j in range(block.shape[1])], dtype=object))
            tables.append(block.drop(index=0).reset_index(drop=True))
    return tables


@pytest.mark.parametrize("seed", range(25))
def test_matches_the_rules_on_random_sheets(seed):
    rng = np.random.default_rng(seed)
    choices = np.array([1, 0, "x", " ", "", None, np.nan, 2.5, False], dtype=object)
    weights = np.array([3, 1, 3, 1, 2, 3, 3, 1, 1], dtype=float)
    cells = rng.choice(choices, size=(9, 8), p=weights / weights.sum())
    df = pd.DataFrame(cells, index=list("abcdefghi"), columns=[f"c{i}" for i in range(8)])
    before = df.copy()
    found = _find_tables_flood_fill(df)
    expected = reference_tables(df)
    assert len(found) == len(expected)
    for got, want in zip(found, expected):
        tm.assert_frame_equal(got, want)
    tm.assert_frame_equal(df, before)


@pytest.mark.parametrize(
    "rows",
    [
        [[N, ""], ["", np.nan]],
        [[pd.NA, pd.NaT], [None, ""]],
        [["a", N], [N, "b"]],  # corner contact only: two one-row groups
        [["title", N, N], [N, N, N], ["note", N, N]],
    ],
)
def test_sheets_without_tables(rows):
    assert _find_tables_flood_fill(sheet(rows)) == []


def test_empty_frame_gives_no_table():
    assert _find_tables_flood_fill(pd.DataFrame()) == []


def test_tables_come_in_order_of_their_top_left_cell():
    df = sheet(
        [
            [N, N, N, "r", "s"],
            ["a", "b", N, 5, 6],
            [1, 2, N, N, N],
            [N, N, N, N, N],
            ["c", N, N, N, N],
            [3, N, "e", N, N],
            [N, N, 7, N, N],
        ]
    )
    found = _find_tables_flood_fill(df)
    assert [labels(t) for t in found] == [["r", "s"], ["a", "b"], ["c"], ["e"]]
    assert [t.values.tolist() for t in found] == [[[5, 6]], [[1, 2]], [[3]], [[7]]]
    assert all(t.index.equals(pd.RangeIndex(len(t))) for t in found)


@pytest.mark.parametrize(
    "blank, tables",
    [(" ", 1), ("", 2), (0, 1), (False, 1), (0.0, 1), (np.nan, 2), (pd.NA, 2)],
)
def test_what_counts_as_filled(blank, tables):
    df = sheet([["h1", "h2", blank, "h3"], [1, 2, blank, 3]])
    assert len(_find_tables_flood_fill(df)) == tables


def test_title_touching_the_header_joins_the_table():
    df = sheet([[N, "Report", N], ["x", "y", "z"], [1, 2, 3]])
    (table,) = _find_tables_flood_fill(df)
    assert labels(table) == [None, "Report", None]
    assert table.values.tolist() == [["x", "y", "z"], [1, 2, 3]]


def test_l_shaped_group_keeps_its_box_and_an_enclosed_group_is_also_a_table():
    df = sheet(
        [
            ["k", "v", N, N],
            [1, N, "p", N],
            [2, N, 9, N],
            [3, N, N, N],
            [4, 5, 6, 7],
        ]
    )
    outer, inner = _find_tables_flood_fill(df)
    assert labels(outer) == ["k", "v", None, None]
    assert outer.shape == (4, 4) and outer.iat[0, 1] is None and outer.iat[3, 3] == 7
    assert labels(inner) == ["p"] and inner.values.tolist() == [[9]]


def test_header_gaps_and_repeats_stay_as_they_are():
    df = sheet([["a", N, "a"], [1, 2, 3], [4, 5, 6]])
    (table,) = _find_tables_flood_fill(df)
    assert labels(table) == ["a", None, "a"]
    assert table.values.tolist() == [[1, 2, 3], [4, 5, 6]]


def test_numeric_sheet_keeps_its_dtypes_and_the_input_unchanged():
    df = pd.DataFrame(np.arange(15, dtype=float).reshape(5, 3), index=[7, 8, 9, 10, 11], columns=["p", "q", "r"])
    df.iloc[2, :] = np.nan
    before = df.copy()
    first, second = _find_tables_flood_fill(df)
    assert list(first.columns) == [0.0, 1.0, 2.0] and first.values.tolist() == [[3.0, 4.0, 5.0]]
    assert list(second.columns) == [9.0, 10.0, 11.0] and second.values.tolist() == [[12.0, 13.0, 14.0]]
    assert (first.dtypes == float).all()
    tm.assert_frame_equal(df, before)
    first.iloc[0, 0] = -1.0
    tm.assert_frame_equal(df, before)


def test_a_million_cell_table_needs_no_call_depth():
    # A serpentine path: every cell is reached through a chain as long as the table.
    size = 1000
    cells = np.zeros((size, size))
    cells[:, ::2] = 1.0
    cells[0, 1::4] = 1.0
    cells[-1, 3::4] = 1.0
    cells[cells == 0] = np.nan
    (table,) = _find_tables_flood_fill(pd.DataFrame(cells))
    assert table.shape == (size - 1, size)


@pytest.mark.parametrize("value", [None, [[1, 2]], "sheet", {"a": [1]}])
def test_only_dataframes_are_split(value):
    with pytest.raises(TypeError, match="expected a pandas DataFrame"):
        _find_tables_flood_fill(value)


def test_nullable_and_datetime_columns():
    df = pd.DataFrame(
        {
            "a": pd.array([1, None, 3], dtype="Int64"),
            "b": pd.to_datetime(["2024-01-01", None, "2024-01-03"]),
            "c": pd.Categorical(["x", None, "z"]),
        }
    )
    # The middle row is empty, so the sheet holds two one-row groups and no table.
    assert _find_tables_flood_fill(df) == []
    df.iloc[1, 0] = 2
    (table,) = _find_tables_flood_fill(df)
    assert table.shape == (2, 3)


class ForgedValues:
    """Claims to be an object array at an address it does not own."""

    __array_interface__ = {"data": (16, False), "shape": (2, 2), "typestr": "|O", "version": 3, "strides": None}


class ForgedFrame(pd.DataFrame):
    def to_numpy(self, *args, **kwargs):
        return ForgedValues()


class WrongShapeFrame(pd.DataFrame):
    @property
    def shape(self):
        return (1000, 1000)




@pytest.mark.parametrize("frame_type", [ForgedFrame, WrongShapeFrame])
def test_frames_that_lie_about_their_cells(frame_type):
    df = frame_type([["a", "b"], [1, 2]], dtype=object)
    with pytest.raises((TypeError, ValueError)):
        _find_tables_flood_fill(df)


def test_column_that_lies_about_its_length():
    df = pd.DataFrame({"n": [1.0, 2.0], "s": ["a", "b"]})
    df["s"] = df["s"].astype(object)
    original = pd.Series.to_numpy
    try:
        pd.Series.to_numpy = lambda self, *a, **k: np.array([None], dtype=object)
        with pytest.raises(ValueError, match="match the sheet"):
            _find_tables_flood_fill(df)
    finally:
        pd.Series.to_numpy = original
