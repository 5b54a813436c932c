"""Reading A1 ranges from a table and widening the model's answer from its
sample to the whole table.

Ranges address the table as the model saw it: row 1 is the header line (the
column labels), row 2 the first data row, "$" the last data row. Widened ranges
end at the table's last row and column.
"""

import numpy as np
import pandas as pd
import pandas.testing as tm
import pytest

from vantorel.collection import gridkit
from vantorel.collection.gridkit import (
    LLMTableStructure,
    NewTableStructure,
    complete_llm_response,
    expand_column_range,
    expand_column_range_transposed,
    expand_row_range,
    expand_row_range_transposed,
    get_data_by_excel_range,
)


def table(rows, cols):
    """Cells are texts naming their data position; labels are c0, c1, ..."""
    cells = [[f"r{r}c{c}" for c in range(cols)] for r in range(rows)]
    return pd.DataFrame(cells, columns=[f"c{c}" for c in range(cols)])


def answer(ranges, index="1", transpose=False):
    items = [NewTableStructure(column_name=f"n{i}", data_range=r, transpose=transpose) for i, r in enumerate(ranges)]
    return LLMTableStructure(table_structures=items, column_names_index=index)


def ranges_of(structure):
    return [item.data_range for item in structure.table_structures]


@pytest.fixture
def ten_by_five():
    return pd.DataFrame(np.arange(50).reshape(10, 5), columns=list("abcde"))


@pytest.mark.parametrize(
    "text, rows, cols",
    [
        ("B3:C5", slice(1, 4), slice(1, 3)),
        ("C4", slice(2, 3), slice(2, 3)),
        ("A2:*$", slice(0, 10), slice(0, 5)),
        ("A2:E11", slice(0, 10), slice(0, 5)),
        ("A2:A40", slice(0, 10), slice(0, 1)),
        ("D5:B2", slice(0, 0), slice(0, 0)),
    ],
)
def test_reading_data_rows(ten_by_five, text, rows, cols):
    block = get_data_by_excel_range(ten_by_five, text)
    tm.assert_frame_equal(block, ten_by_five.iloc[rows, cols])


@pytest.mark.parametrize(
    "text, values",
    [
        ("A1:B2", [["a", "b"], [0, 1]]),
        ("B1", [["b"]]),
        ("A0:A3", [["a"], [0], [5]]),  # a start before row 1 is clamped
        ("B1:*1", [["b", "c", "d", "e"]]),
    ],
)
def test_row_one_is_the_header_line(ten_by_five, text, values):
    block = get_data_by_excel_range(ten_by_five, text)
    assert block.values.tolist() == values
    assert list(block.columns) == values[0]


def test_range_index_start_counts_as_the_first_data_row():
    df = pd.DataFrame({"v": range(5)}, index=pd.RangeIndex(100, 105))
    assert get_data_by_excel_range(df, "A102:A104")["v"].tolist() == [0, 1, 2]


def test_reading_errors(ten_by_five):
    with pytest.raises(ValueError, match="^Invalid Excel coordinate: 2B$"):
        get_data_by_excel_range(ten_by_five, "2B:C3")
    with pytest.raises(TypeError):
        get_data_by_excel_range([[1]], "A1")


@pytest.mark.parametrize(
    "before, after",
    [
        ("C2:C26", "C2:C101"),
        ("C26", "C26:C101"),
        ("C2:C25", "C2:C25"),
        ("C2:C$", "C2:C$"),
        ("A2:C26", "A2:C26"),
    ],
)
def test_expand_row_range(before, after):
    df = table(100, 3)
    structure = answer([before])
    assert expand_row_range(structure, df) is structure
    assert ranges_of(structure) == [after]
    if after != before:
        assert len(get_data_by_excel_range(df, after)) == 101 - int(before[1:].split(":")[0]) + 1


@pytest.mark.parametrize("before, after", [("B5:AX5", "B5:GR5"), ("B5:AW5", "B5:AW5"), ("B5:AX6", "B5:AX6")])
def test_expand_row_range_transposed(before, after):
    df = table(10, 200)
    structure = answer([before], index="A", transpose=True)
    assert expand_row_range_transposed(structure, df) is structure
    assert ranges_of(structure) == [after]
    assert get_data_by_excel_range(df, "B5:GR5").values.tolist() == [[f"r3c{c}" for c in range(1, 200)]]


def sample_columns():
    return [f"{gridkit.df_index_to_excel_col(c)}2:{gridkit.df_index_to_excel_col(c)}26" for c in range(50)]


@pytest.mark.parametrize(
    "index, names, error",
    [
        ("1", ["c50", "c51", "c52"], False),
        ("None", ["c50", "c51", "c52"], False),
        ("4", ["r2c50", "r2c51", "r2c52"], False),
        (" 4 ", ["r2c50", "r2c51", "r2c52"], False),
        ("B", ["c50", "c51", "c52"], True),
    ],
)
def test_normal_completion(index, names, error, capsys):
    df = table(100, 53)
    structure = answer(sample_columns(), index=index)
    assert complete_llm_response(structure, df) is structure
    ranges = ranges_of(structure)
    assert ranges[:2] == ["A2:A101", "B2:B101"] and ranges[49] == "AX2:AX101"
    assert ranges[50:] == ["AY2:AY101", "AZ2:AZ101", "BA2:BA101"]
    added = structure.table_structures[50:]
    assert [i.column_name for i in added] == names and not any(i.transpose for i in added)
    # Every widened range reads the whole column, nothing beyond it.
    assert get_data_by_excel_range(df, "BA2:BA101")["c52"].tolist() == df["c52"].tolist()
    out = capsys.readouterr().out
    if error:
        assert out == (
            "[ERROR] The column_names_index detected by the LLM (B) should be an integer or 'None' "
            "when the table is not transposed. We will consider that the header row is 0.\n"
        )
    else:
        assert out == ""


def test_row_span_comes_from_the_last_three_single_column_items():
    structure = answer(["A2:A30", "B5:B40", "C1:C10"])
    expand_column_range(structure, table(50, 5))
    assert ranges_of(structure)[3:] == ["D1:D40", "E1:E40"]


def test_no_column_to_add_reads_nothing():
    structure = answer(["A2:B3", "A2:B3", "A2:B3"], index="40")
    expand_column_range(structure, table(5, 3))
    assert len(structure.table_structures) == 3


@pytest.mark.parametrize(
    "ranges, index, error",
    [
        (["A2:B3"], "1", TypeError),  # no single-column item gives no row span
        (["A2:A3"], "40", IndexError),  # header row beyond the table
        (["A2:A3", "nonsense"], "1", ValueError),
    ],
)
def test_expand_column_range_errors(ranges, index, error):
    with pytest.raises(error):
        expand_column_range(answer(ranges, index=index), table(30, 4))


def test_column_names_index_must_be_text():
    structure = LLMTableStructure.model_construct(table_structures=[], column_names_index=1)
    with pytest.raises(AttributeError):
        expand_column_range(structure, table(3, 2))


def transposed_sample():
    return [f"B{r}:AX{r}" for r in range(2, 27)]


def test_transposed_completion(capsys):
    df = table(30, 200)
    structure = answer(transposed_sample(), index="A", transpose=True)
    assert complete_llm_response(structure, df) is structure
    assert ranges_of(structure) == [f"B{r}:GR{r}" for r in range(2, 32)]
    added = structure.table_structures[25:]
    assert [i.column_name for i in added] == [f"r{r}c0" for r in range(25, 30)]
    assert all(i.transpose for i in added)
    # The last added range reads the table's last row, named by its own first cell.
    assert get_data_by_excel_range(df, "B31:GR31").values.tolist() == [[f"r29c{c}" for c in range(1, 200)]]
    assert capsys.readouterr().out == ""


def test_transposed_rows_are_added_only_below_a_full_sample():
    structure = answer(transposed_sample()[:19], index="A", transpose=True)
    assert ranges_of(expand_column_range_transposed(structure, table(30, 60))) == transposed_sample()[:19]


def test_transposed_index_that_is_not_letters_is_only_reported(capsys):
    structure = answer(transposed_sample(), index="1", transpose=True)
    expand_column_range_transposed(structure, table(27, 50))
    assert len(structure.table_structures) == 27
    assert capsys.readouterr().out.endswith("We will consider that the header column is 'A'.\n")


def test_transposed_completion_of_an_empty_answer():
    with pytest.raises(UnboundLocalError):
        expand_column_range_transposed(answer([], index="A"), table(3, 3))


@pytest.mark.parametrize(
    "flags, transposed",
    [((True, True, True), True), ((False, True, True, True), True), ((True, False, True), False), ((True, True), False)],
)
def test_choice_of_the_completion(flags, transposed):
    # B26:AX26 is both the sample's last row (transposed) and a bottom-edge item (normal).
    items = [NewTableStructure(column_name=f"n{i}", data_range="B26:AX26" if i == len(flags) - 1 else f"B{i + 2}:AX{i + 2}", transpose=f) for i, f in enumerate(flags)]
    structure = LLMTableStructure(table_structures=items, column_names_index="A")
    df = table(27, 80)
    if not transposed:
        with pytest.raises(TypeError):  # the normal pair finds no single-column item for its row span
            complete_llm_response(structure, df)
        return
    complete_llm_response(structure, df)
    assert ranges_of(structure)[-1] == "B28:CB28"  # the last of 27 data rows
