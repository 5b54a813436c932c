"""Workbook entry points: table keys of a workbook file, and every table of a
set of sheets tidied and cleaned, in a pool of workers when there are several."""

import contextlib
import io
import threading

import pandas as pd
import pandas.testing as tm
import pytest

from vantorel.collection import gridkit
from vantorel.collection.gridkit import analyze_excel_structure, tidy_excel_data

N = None


def grid(rows):
    return pd.DataFrame(rows, dtype=object)


ONE_TABLE = grid([["k", "v"], ["a", 1], ["b", 2]])
TWO_TABLES = grid([["x", "y", N, "p"], [1, 2, N, 3], [N, N, N, N], ["m", N, N, N], ["n", N, N, N]])


def write_workbook(path, sheets):
    with pd.ExcelWriter(path) as writer:
        for name, frame in sheets.items():
            frame.to_excel(writer, sheet_name=name, header=False, index=False)
    return path


def lines(capsys):
    return capsys.readouterr().out.splitlines()


def test_single_frame_is_sheet1(capsys):
    result = tidy_excel_data(TWO_TABLES, apply_tidying=False)
    assert list(result) == ["sheet1_table1", "sheet1_table2", "sheet1_table3"]
    # A column of numbers keeps them; a column of texts stays text.
    assert result["sheet1_table1"].to_dict("list") == {"x": [1], "y": [2]}
    assert result["sheet1_table1"].dtypes.tolist() == ["int64", "int64"]
    assert result["sheet1_table3"].to_dict("list") == {"m": ["n"]}
    out = lines(capsys)
    assert out[:6] == [
        "tidy_excel_data starting. Apply tidying: False",
        "tidy_excel_data received a single DataFrame. Converting to dict.",
        "tidy_excel_data received data with sheets: ['sheet1']",
        "Processing sheet 'sheet1' with shape (5, 4)",
        "Found 3 tables in sheet 'sheet1'",
        "Total tables found: 3",
    ]
    assert "Using ThreadPoolExecutor for 3 tables" in out
    assert out[-1] == "tidy_excel_data finished. Returning keys: ['sheet1_table1', 'sheet1_table2', 'sheet1_table3']"


@pytest.mark.parametrize("data", [{}, {"Empty": grid([[N, ""], ["title", N]])}])
def test_no_table_gives_table1(data, capsys):
    result = tidy_excel_data(data)
    assert list(result) == ["table1"] and result["table1"].empty
    out = lines(capsys)
    assert "Total tables found: 0" in out and "Using sequential processing for single table" in out
    assert out[-2:] == [
        "No tables found at all, returning fallback 'table1'",
        "tidy_excel_data finished. Returning keys: ['table1']",
    ]


def test_one_table_runs_in_the_calling_thread(gemini, capsys):
    seen = []
    gemini.respond = lambda messages: seen.append(threading.current_thread()) or {
        "table_structures": [],
        "column_names_index": "1",
    }
    result = tidy_excel_data({"Data": ONE_TABLE})
    assert seen == [threading.main_thread()]
    tm.assert_frame_equal(result["Data_table1"], pd.DataFrame({"k": pd.Series(["a", "b"], dtype=object), "v": [1, 2]}))
    out = lines(capsys)
    assert "Using sequential processing for single table" in out
    assert "Processing table 'Data_table1' (shape: (2, 2))" in out and "Applying tidying to 'Data_table1'..." in out


def test_without_tidying_no_model_is_asked(gemini, capsys):
    tidy_excel_data({"A": TWO_TABLES, "B": ONE_TABLE}, apply_tidying=False)
    assert gemini.created == []
    assert not any(line.startswith("Applying tidying to '") for line in lines(capsys))


def test_progress_lines_go_to_sys_stdout_so_a_host_can_redirect_them(capfd):
    # The pool's workers print too; redirecting sys.stdout around the call takes every line.
    progress = io.StringIO()
    with contextlib.redirect_stdout(progress):
        result = tidy_excel_data({"A": TWO_TABLES, "B": ONE_TABLE}, apply_tidying=False)
    assert list(result) == ["A_table1", "A_table2", "A_table3", "B_table1"]
    assert capfd.readouterr().out == ""
    out = progress.getvalue().splitlines()
    assert "Using ThreadPoolExecutor for 4 tables" in out
    assert sorted(line for line in out if line.startswith("Processing table '")) == [
        f"Processing table '{key}' (shape: {shape})"
        for key, shape in [("A_table1", (1, 2)), ("A_table2", (1, 1)), ("A_table3", (1, 1)), ("B_table1", (2, 2))]
    ]


def test_eight_tables_are_asked_at_once_and_come_back_in_table_order(gemini):
    # Every request waits until eight are in flight; run one at a time, they would all fail.
    barrier = threading.Barrier(8, timeout=30)

    def respond(messages):
        barrier.wait()
        label = messages[1].content.split("| ")[1].split(" |")[0]
        return {"table_structures": [{"column_name": f"{label}!", "data_range": "A2:A$"}], "column_names_index": "1"}

    gemini.respond = respond
    sheets = {f"S{i}": grid([[f"h{i}"], [i]]) for i in range(8)}
    result = tidy_excel_data(sheets)
    assert list(result) == [f"S{i}_table1" for i in range(8)]
    assert [list(frame.columns) for frame in result.values()] == [[f"h{i}!"] for i in range(8)]
    assert len(gemini.created) == 8


def test_a_failing_table_gets_an_empty_frame_at_the_end(monkeypatch, capsys):
    clean = gridkit._clean_dataframe_for_parquet

    def failing(df):
        if list(df.columns) == ["p"]:
            raise RuntimeError("cannot store")
        return clean(df)

    monkeypatch.setattr(gridkit, "_clean_dataframe_for_parquet", failing)
    result = tidy_excel_data({"A": TWO_TABLES.iloc[:2], "B": ONE_TABLE}, apply_tidying=False)
    assert list(result) == ["A_table1", "B_table1", "A_table2"]
    assert result["A_table2"].empty and result["A_table2"].shape == (0, 0)
    out = lines(capsys)
    assert "Critical error processing table 2 in sheet 'A': cannot store" in out
    assert "Key 'A_table2' missing from result, providing empty fallback" in out


def test_tidying_feedback_is_printed_and_the_table_kept(gemini, capsys):
    gemini.respond = lambda messages: ConnectionError("offline")
    result = tidy_excel_data({"A": ONE_TABLE})
    assert list(result["A_table1"].columns) == ["k", "v"]
    assert any(line.startswith("Tidying feedback for 'A_table1': It seems that your excel file") for line in lines(capsys))


def test_a_table_tidied_to_nothing_gets_an_empty_frame(gemini, capsys):
    gemini.respond = lambda messages: {
        "table_structures": [{"column_name": "k", "data_range": "A9:A9"}],
        "column_names_index": "1",
    }
    result = tidy_excel_data({"A": ONE_TABLE})
    assert result["A_table1"].empty
    out = lines(capsys)
    assert "Table 'A_table1' is empty after tidying/processing" in out
    assert "Key 'A_table1' missing from result, providing empty fallback" in out


def test_sheets_that_sanitise_alike_keep_a_table_each(tmp_path):
    sheets = {"Q 1": grid([["a"], [1]]), "Q-1": grid([["b"], [2]]), "Q_1": grid([["c"], [3]])}
    result = tidy_excel_data(sheets, apply_tidying=False)
    assert list(result) == ["Q_1_table1", "Q_1_table1_2", "Q_1_table1_3"]
    assert [list(frame.columns) for frame in result.values()] == [["a"], ["b"], ["c"]]
    path = write_workbook(tmp_path / "alike.xlsx", sheets)
    assert analyze_excel_structure(str(path)) == list(result)


def test_a_failure_before_the_key_exists_stays_with_its_table(monkeypatch, capsys):
    # Keys are settled in the calling thread; here the workers' own key fails.
    sanitize = gridkit._sanitize_name

    def main_thread_only(name):
        if threading.current_thread() is not threading.main_thread():
            raise RuntimeError("sanitiser unavailable")
        return sanitize(name)

    monkeypatch.setattr(gridkit, "_sanitize_name", main_thread_only)
    result = tidy_excel_data({"A": TWO_TABLES.iloc[:2], "B": ONE_TABLE}, apply_tidying=False)
    assert list(result) == ["A_table1", "A_table2", "B_table1"]
    assert all(frame.empty for frame in result.values())
    out = lines(capsys)
    assert "Critical error processing table 2 in sheet 'A': sanitiser unavailable" in out
    assert "Key 'B_table1' missing from result, providing empty fallback" in out


def test_sanitiser_failure_propagates(monkeypatch):
    def refuse(name):
        raise ValueError(f"bad sheet {name}")

    monkeypatch.setattr(gridkit, "_sanitize_name", refuse)
    with pytest.raises(ValueError, match="bad sheet A"):
        tidy_excel_data({"A": ONE_TABLE}, apply_tidying=False)


@pytest.mark.parametrize("data", [None, 5, [ONE_TABLE], {"A": [[1, 2]]}])
def test_data_that_is_no_sheet_mapping(data):
    with pytest.raises((AttributeError, TypeError)):
        tidy_excel_data(data, apply_tidying=False)


def test_analyze_lists_keys_like_tidy(tmp_path, capsys):
    sheets = {"Empty": grid([[N]]), "Sales 2024": TWO_TABLES, "Other": ONE_TABLE}
    path = write_workbook(tmp_path / "book.xlsx", sheets)
    keys = analyze_excel_structure(file_path=path)
    assert keys == ["Sales_2024_table1", "Sales_2024_table2", "Sales_2024_table3", "Other_table1"]
    assert capsys.readouterr().out == ""
    read = pd.read_excel(path, sheet_name=None, header=None)
    assert list(tidy_excel_data(read, apply_tidying=False)) == keys


def test_analyze_without_any_table(tmp_path, capsys):
    path = write_workbook(tmp_path / "none.xlsx", {"A": grid([["only a title"]])})
    assert analyze_excel_structure(str(path)) == ["table1"]
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("name", ["missing.xlsx", "not_a_workbook.xlsx"])
def test_analyze_unreadable_workbook(tmp_path, capsys, name):
    if name.startswith("not"):
        (tmp_path / name).write_text("plain text")
    assert analyze_excel_structure(str(tmp_path / name)) == ["table1"]
    assert capsys.readouterr().out.startswith("analyze_excel_structure failed: ")


@pytest.mark.parametrize("sheet_fails", [False, True], ids=["every sheet read", "a sheet fails"])
def test_analyze_opens_the_workbook_once_and_closes_it(tmp_path, monkeypatch, capsys, sheet_fails):
    import openpyxl

    path = write_workbook(tmp_path / "four.xlsx", {f"S{i}": ONE_TABLE for i in range(4)})
    opened, closed = [], []
    load = openpyxl.load_workbook

    def recording(*args, **kwargs):
        book = load(*args, **kwargs)
        close = book.close
        book.close = lambda: (closed.append(book), close())
        opened.append(book)
        return book

    def failing(self, *args, **kwargs):
        raise OSError("sheet unreadable")

    monkeypatch.setattr(openpyxl, "load_workbook", recording)
    if sheet_fails:
        monkeypatch.setattr(pd.ExcelFile, "parse", failing)
    keys = analyze_excel_structure(str(path))
    assert len(opened) == 1 and closed == opened
    if sheet_fails:
        assert keys == ["table1"]
        assert capsys.readouterr().out == "analyze_excel_structure failed: sheet unreadable\n"
    else:
        assert keys == [f"S{i}_table1" for i in range(4)]
