"""Excel A1 coordinates and ranges to 0-based positions and back."""

import re

import pandas as pd
import pytest

from vantorel.collection.gridkit import (
    df_index_to_excel_col,
    excel_range_to_indices,
    excel_to_df_indices,
    indices_to_excel_range,
)

SEVEN_BY_FOUR = pd.DataFrame(0, index=range(7), columns=list("abcd"))


@pytest.mark.parametrize(
    "coord, expected",
    [
        ("A1", (0, 0)),
        ("B3", (2, 1)),
        ("AA1", (0, 26)),
        ("AZ10", (9, 51)),
        ("C$", (6, 2)),
        ("*2", (1, 3)),
        ("*$", (6, 3)),
        ("A1xyz", (0, 0)),
        ("A0", (-1, 0)),
        ("ZZ100000", (99999, 701)),
    ],
)
def test_coordinates(coord, expected):
    assert excel_to_df_indices(coord, SEVEN_BY_FOUR) == expected


@pytest.mark.parametrize("coord", ["b2", "1A", "", "A", "$1", " A1", "É1"])
def test_invalid_coordinates(coord):
    with pytest.raises(ValueError, match=f"^Invalid Excel coordinate: {re.escape(coord)}$"):
        excel_to_df_indices(coord, SEVEN_BY_FOUR)


def test_placeholder_mixed_with_digits_fails_as_int_does():
    with pytest.raises(ValueError, match=r"^invalid literal for int\(\) with base 10: '\$5'$"):
        excel_to_df_indices("A$5", SEVEN_BY_FOUR)


def test_shape_is_read_only_for_placeholders():
    # Anything with a shape will do; without a placeholder nothing of df is read.
    assert excel_to_df_indices("B2", None) == (1, 1)
    with pytest.raises(AttributeError):
        excel_to_df_indices("B$", None)


@pytest.mark.parametrize(
    "text, expected",
    [("B2", (1, 1, 1, 1)), ("A2:C$", (1, 0, 6, 2)), ("D5:B2", (4, 3, 1, 1)), ("A1:*$", (0, 0, 6, 3))],
)
def test_ranges(text, expected):
    assert excel_range_to_indices(text, SEVEN_BY_FOUR) == expected


def test_range_with_two_colons():
    with pytest.raises(ValueError, match="too many values to unpack"):
        excel_range_to_indices("A1:B2:C3", SEVEN_BY_FOUR)


@pytest.mark.parametrize("value", [5, None, b"A1"])
def test_coordinates_must_be_text(value):
    with pytest.raises(TypeError):
        excel_range_to_indices(value, SEVEN_BY_FOUR)


@pytest.mark.parametrize(
    "position, letters", [(0, "A"), (25, "Z"), (26, "AA"), (51, "AZ"), (701, "ZZ"), (702, "AAA"), (-1, ""), (-9, "")]
)
def test_column_letters(position, letters):
    assert df_index_to_excel_col(position) == letters


def test_column_letters_round_trip():
    for position in list(range(2000)) + [16383, 10**6, 2**61, 2**62, 2**63, 2**70, 10**40]:
        assert excel_to_df_indices(df_index_to_excel_col(position) + "1", SEVEN_BY_FOUR) == (0, position)


def test_rows_beyond_64_bits_are_exact():
    assert excel_range_to_indices("A1:B" + "9" * 30, SEVEN_BY_FOUR) == (0, 0, 10**30 - 2, 1)


@pytest.mark.parametrize(
    "args, text", [((0, 0, 9, 2), "A1:C10"), ((4, 27, 4, 27), "AB5:AB5"), ((99, 0, 100, 701), "A100:ZZ101")]
)
def test_ranges_from_positions(args, text):
    assert indices_to_excel_range(*args) == text
    assert excel_range_to_indices(text, SEVEN_BY_FOUR) == args


def test_missing_position_fails_as_addition_does():
    with pytest.raises(TypeError, match=r"unsupported operand type\(s\) for \+: 'NoneType' and 'int'"):
        indices_to_excel_range(None, 0, 1, 0)
