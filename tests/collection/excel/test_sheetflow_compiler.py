"""The region-mapping compiler: predicted column names, the header and clip
steps, each pattern's steps and errors, and compiled pipelines run end to end
on small workbooks written with openpyxl."""

import numpy as np
import openpyxl
import pandas as pd
import pytest
from openpyxl.utils import get_column_letter, range_boundaries

from vantorel.collection.excel.cartograph import TableStructure
from vantorel.collection.excel.mapper import RegionMapping
from vantorel.collection.excel.sheetflow import (
    compile_region_mapping_to_pipeline,
    execute_pipeline,
    generate_column_range,
)


def box(rng):
    start, _, end = rng.partition(":")
    return {"range": rng, "start_cell": start, "end_cell": end or start}


def structure(full, data, header=None, complexity="simple"):
    return TableStructure.model_validate(
        {
            "table_id": "table_0",
            "label": "t",
            "sheet_name": "S",
            "full_range": box(full),
            "header_range": box(header) if header else None,
            "data_range": box(data),
            "has_headers": header is not None,
            "type": "data_grid",
            "header_complexity": complexity,
        }
    )


def anchor(col, name, data_type="string"):
    return {"col_idx": col, "semantic_name": name, "data_type": data_type}


def mapping(pattern, anchors, **extra):
    return RegionMapping.model_validate(
        {"table_id": "table_0", "pattern": pattern, "anchors": {"columns": anchors}, **extra}
    )


def steps(pipeline):
    return [(s.function_name, s.arguments) for s in pipeline.steps]


def write_sheet(tmp_path, rows, origin_row=1, origin_col=1):
    """Writes rows into a new workbook from the given cell on; returns its path."""
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "S"
    for r, row in enumerate(rows):
        for c, value in enumerate(row):
            if value is not None:
                ws.cell(row=origin_row + r, column=origin_col + c, value=value)
    path = tmp_path / "book.xlsx"
    wb.save(path)
    return path


def read_raw(path, full_range):
    """The table's full range as a frame labelled with the sheet's column letters."""
    ws = openpyxl.load_workbook(path)["S"]
    min_col, min_row, max_col, max_row = range_boundaries(full_range)
    rows = [
        [ws.cell(row=r, column=c).value for c in range(min_col, max_col + 1)] for r in range(min_row, max_row + 1)
    ]
    return pd.DataFrame(rows, columns=[get_column_letter(c) for c in range(min_col, max_col + 1)])


def run(tmp_path, rows, table, region, origin_row=1, origin_col=1):
    path = write_sheet(tmp_path, rows, origin_row, origin_col)
    raw = read_raw(path, table.full_range.range)
    pipeline = compile_region_mapping_to_pipeline(region, table, raw)
    return pipeline, execute_pipeline(pipeline, raw)


@pytest.mark.parametrize(
    "start, end, letters",
    [("Y", "AB", ["Y", "Z", "AA", "AB"]), ("C", "A", []), ("B", "B", ["B"])],
)
def test_generate_column_range(start, end, letters):
    assert generate_column_range(start, end) == letters


# --- header and clip steps ------------------------------------------------------------------


def test_flat_list_end_to_end_with_clipped_totals(tmp_path):
    rows = [["Name", "Score"]] + [[f"p{i}", i] for i in range(10)] + [["Total", 45], ["Source: survey", None]]
    table = structure("A1:B13", "A2:B11", header="A1:B1")
    region = mapping("flat_list", [anchor("A", "name"), anchor("B", "score", "int")], header_row_index=0)
    pipeline, result = run(tmp_path, rows, table, region)
    assert steps(pipeline)[:3] == [
        ("promote_header", {"row_index": 0}),
        ("drop_empty_rows", {"threshold": 0.8}),
        ("clip_rows", {"max_rows": 10}),
    ]
    assert [s[0] for s in steps(pipeline)[3:]] == ["rename_columns", "cast_types", "clean_text"]
    assert result["status"] == "success", result.get("errors")
    df = result["final_df"]
    assert list(df.columns) == ["name", "score"]
    assert df["name"].tolist() == [f"p{i}" for i in range(10)]
    assert df["score"].tolist() == list(range(10))


def test_rows_between_header_and_data_do_not_cost_data_rows(tmp_path):
    # A unit row sits between the header and the data; a total row follows.
    rows = [["Region", "Sales"], ["", "k€"]] + [[f"r{i}", i] for i in range(5)] + [["Total", 10]]
    table = structure("A1:B8", "A3:B7", header="A1:B1")
    region = mapping("flat_list", [anchor("A", "region"), anchor("B", "sales", "float")], header_row_index=0)
    pipeline, result = run(tmp_path, rows, table, region)
    assert ("clip_rows", {"max_rows": 6}) in steps(pipeline)
    df = result["final_df"]
    assert df["region"].tolist()[-5:] == [f"r{i}" for i in range(5)]
    assert "Total" not in df["region"].tolist()


def test_no_clip_when_data_reaches_the_end_and_table_offset_on_sheet(tmp_path):
    rows = [["id", "v"], [1, 2], [3, 4]]
    table = structure("C5:D7", "C6:D7", header="C5:D5")
    region = mapping("flat_list", [anchor("C", "id", "int"), anchor("D", "v", "int")], header_row_index=0)
    pipeline, result = run(tmp_path, rows, table, region, origin_row=5, origin_col=3)
    assert "clip_rows" not in [s[0] for s in steps(pipeline)]
    assert result["final_df"].to_dict("list") == {"id": [1, 3], "v": [2, 4]}


def test_without_header_letters_are_the_names():
    raw = pd.DataFrame({"A": ["x", "y"], "B": [1, 2]})
    table = structure("A1:B2", "A1:B2")
    region = mapping("flat_list", [anchor("B", "amount", "float")])
    assert steps(compile_region_mapping_to_pipeline(region, table, raw)) == [
        ("drop_empty_rows", {"threshold": 0.8}),
        ("rename_columns", {"mapping": {"B": "amount"}}),
        ("cast_types", {"mapping": {"amount": "float"}}),
    ]


@pytest.mark.parametrize(
    "header, renamed_from",
    [
        ([" nan ", "x"], "nan"),
        (["NaN", "x"], "__col_0__"),
        ([None, "x"], "__col_0__"),
        ([" City ", "x"], "City"),
    ],
)
def test_single_row_prediction_follows_promote_header(header, renamed_from):
    raw = pd.DataFrame([header, ["Lyon", 1]], columns=["A", "B"])
    table = structure("A1:B2", "A2:B2", header="A1:B1")
    region = mapping("flat_list", [anchor("A", "city")], header_row_index=0)
    pipeline = compile_region_mapping_to_pipeline(region, table, raw)
    assert ("rename_columns", {"mapping": {renamed_from: "city"}}) in steps(pipeline)
    assert execute_pipeline(pipeline, raw)["final_df"]["city"].tolist() == ["Lyon"]


def test_equal_header_cells_predict_one_name():
    raw = pd.DataFrame([["v", "v"], [1, 2]], columns=["A", "B"])
    table = structure("A1:B2", "A2:B2", header="A1:B1")
    region = mapping("flat_list", [anchor("A", "first", "int"), anchor("B", "second", "int")], header_row_index=0)
    pipeline = compile_region_mapping_to_pipeline(region, table, raw)
    assert ("rename_columns", {"mapping": {"v": "second"}}) in steps(pipeline)
    assert list(execute_pipeline(pipeline, raw)["final_df"].columns) == ["second", "v_1"]


def test_multi_row_header_end_to_end(tmp_path):
    rows = [
        ["Region", "2023", None, "2024", None, None],
        [None, "Sales", "Margin", "Sales", "Margin", None],
        ["North", 100, 0.1, 120, 0.11, 1],
        ["South", 90, 0.2, 95, 0.21, 2],
    ]
    table = structure("A1:F4", "A3:F4", header="A1:F2", complexity="multi_row")
    region = mapping(
        "flat_list",
        [anchor("A", "region"), anchor("B", "sales_2023", "float"), anchor("E", "margin_2024", "float")],
        header_row_index=0,
    )
    pipeline, result = run(tmp_path, rows, table, region)
    assert steps(pipeline)[0] == ("flatten_header", {"start_row": 0, "end_row": 1, "separator": " "})
    assert region.header_row_index is None
    assert ("rename_columns", {"mapping": {"Region": "region", "2023 Sales": "sales_2023", "Margin_1": "margin_2024"}}) in steps(pipeline)
    df = result["final_df"]
    assert list(df.columns) == ["region", "sales_2023", "Margin", "2024 Sales", "margin_2024", "col_5"]
    assert df["margin_2024"].tolist() == [0.11, 0.21]


def test_multi_row_without_header_range_is_single_row():
    raw = pd.DataFrame([["a", "b"], [1, 2]], columns=["A", "B"])
    table = structure("A1:B2", "A2:B2", complexity="multi_row")
    region = mapping("flat_list", [anchor("A", "x", "int")], header_row_index=0)
    assert steps(compile_region_mapping_to_pipeline(region, table, raw))[0] == ("promote_header", {"row_index": 0})
    assert region.header_row_index == 0


# --- patterns ----------------------------------------------------------------------------


def test_cross_tab_end_to_end(tmp_path):
    rows = [["Product", 2019, 2020, 2021], ["Apples", 1, 2, 3], ["Pears", 4, 5, 6], ["Total", 5, 7, 9]]
    table = structure("A1:D4", "A2:D4", header="A1:D1")
    region = mapping(
        "cross_tab",
        [anchor("A", "product")],
        header_row_index=0,
        pivot_axis={"col_range_start": "B", "col_range_end": "D", "target_name": "year", "extracted_type": "int"},
        value_body=[{"target_name": "sales", "data_type": "float"}, {"target_name": "units", "data_type": "int"}],
        rows_to_exclude_keywords=["total"],
    )
    pipeline, result = run(tmp_path, rows, table, region)
    names = [s[0] for s in steps(pipeline)]
    assert names == ["promote_header", "drop_empty_rows", "rename_columns", "unpivot_data", "filter_by_keyword", "cast_types", "clean_text"]
    unpivot = steps(pipeline)[3][1]
    assert unpivot == {"id_vars": ["product"], "value_vars": ["2019", "2020", "2021"], "var_name": "year", "value_name": "sales"}
    assert steps(pipeline)[5][1] == {"mapping": {"product": "string", "year": "int", "sales": "float", "units": "int"}}
    df = result["final_df"]
    assert df.to_dict("list") == {
        "product": ["Apples", "Pears"] * 3,
        "year": [2019, 2019, 2020, 2020, 2021, 2021],
        "sales": [1, 4, 2, 5, 3, 6],
    }


@pytest.mark.parametrize(
    "pattern, extra, message",
    [
        ("cross_tab", {}, "cross_tab pattern requires pivot_axis and value_body"),
        ("cross_tab", {"pivot_axis": {"col_range_start": "B", "col_range_end": "C", "target_name": "y"}, "value_body": []},
         "cross_tab pattern requires pivot_axis and value_body"),
        ("form", {}, "form pattern requires form_mapping"),
    ],
)
def test_inconsistent_mappings_raise(pattern, extra, message):
    raw = pd.DataFrame({"A": ["a"], "B": [1], "C": [2]})
    with pytest.raises(ValueError, match=f"^{message}$"):
        compile_region_mapping_to_pipeline(mapping(pattern, [anchor("A", "a")], **extra), structure("A1:C1", "A1:C1"), raw)


@pytest.mark.parametrize("pivot, observation", [(None, "observation"), ("", "observation"), ("fiscal_year", "fiscal_year")])
def test_transposed_grid_end_to_end(tmp_path, pivot, observation):
    rows = [[None, "FY2021", "FY2022"], ["Revenue", 100, 120], ["Net Income", 10, 12], ["Total check", 1, 1]]
    table = structure("A1:C4", "A2:C4", header="A1:C1")
    extra = {"pivot_axis": {"col_range_start": "B", "col_range_end": "C", "target_name": pivot}} if pivot is not None else {}
    region = mapping(
        "transposed_grid", [anchor("A", "metric")], header_row_index=0, rows_to_exclude_keywords=["fy2022"], **extra
    )
    pipeline, result = run(tmp_path, rows, table, region)
    assert steps(pipeline)[2:] == [
        ("transpose_grid", {"observation_column_name": observation}),
        ("drop_empty_rows", {"threshold": 0.8}),
        ("filter_by_keyword", {"column": observation, "keywords": ["fy2022"], "exclude": True}),
    ]
    df = result["final_df"]
    assert list(df.columns) == [observation, "Revenue", "Net Income", "Total check"]
    assert df[observation].tolist() == ["FY2021"]


def test_form_end_to_end(tmp_path):
    rows = [["Company:", "ACME"], ["Date:", "2024-01-15"], ["Total pages", 3]]
    table = structure("A1:B3", "A1:B3")
    region = mapping(
        "form", [anchor("A", "key")], form_mapping={"key_column": "A", "value_column": "B"},
        rows_to_exclude_keywords=["total"],
    )
    pipeline, result = run(tmp_path, rows, table, region)
    assert [s[0] for s in steps(pipeline)] == [
        "drop_empty_rows", "select_columns", "drop_empty_rows", "transpose_table", "promote_header", "filter_by_keyword",
    ]
    assert steps(pipeline)[1][1] == {"names": ["A", "B"]}
    df = result["final_df"]
    assert list(df.columns) == ["Company:", "Date:", "Total pages"]
    assert df.iloc[0].tolist() == ["ACME", "2024-01-15", 3]


def test_keyword_list_is_shared_and_absent_string_anchors_add_no_filter():
    raw = pd.DataFrame({"A": ["x"], "B": [1]})
    keywords = ["total"]
    region = mapping("flat_list", [anchor("A", "a"), anchor("B", "b", "int")], rows_to_exclude_keywords=keywords)
    pipeline = compile_region_mapping_to_pipeline(region, structure("A1:B1", "A1:B1"), raw)
    (flt,) = [s for s in pipeline.steps if s.function_name == "filter_by_keyword"]
    assert flt.arguments == {"column": "a", "keywords": ["total"], "exclude": True}
    region = mapping("flat_list", [anchor("B", "b", "int")], rows_to_exclude_keywords=keywords)
    pipeline = compile_region_mapping_to_pipeline(region, structure("A1:B1", "A1:B1"), raw)
    assert "filter_by_keyword" not in [s.function_name for s in pipeline.steps]


def test_header_row_beyond_the_frame_reaches_the_caller():
    raw = pd.DataFrame({"A": ["x"]})
    region = mapping("flat_list", [anchor("A", "a")], header_row_index=5)
    with pytest.raises(IndexError):
        compile_region_mapping_to_pipeline(region, structure("A1:A1", "A1:A1"), raw)
