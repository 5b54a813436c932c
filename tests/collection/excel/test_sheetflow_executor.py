"""The pipeline executor: success and retry forms, the boxed failure report,
post-validation warnings, and the rule that steps reach only operations."""

import logging

import numpy as np
import pandas as pd
import pytest
from pydantic import ValidationError

from vantorel.collection.excel.sheetflow import (
    TransformationPipeline,
    TransformationStep,
    execute_pipeline,
)

BAR = "═" * 66


def pipeline(*steps):
    return TransformationPipeline(steps=[TransformationStep(function_name=f, arguments=a) for f, a in steps])


@pytest.fixture
def raw():
    return pd.DataFrame([["id", "name", "x"], [1, "a", np.nan], [2, "b", np.nan]])


def test_success_returns_the_engine_frame_and_leaves_the_input_alone(raw):
    before = raw.copy()
    result = execute_pipeline(pipeline(("promote_header", {}), ("select_columns", {"names": ["name", "id"]})), raw)
    assert list(result) == ["final_df", "status", "warnings"]
    assert result["status"] == "success" and result["warnings"] == []
    assert result["final_df"].to_dict("list") == {"name": ["a", "b"], "id": [1, 2]}
    pd.testing.assert_frame_equal(raw, before)


def test_failure_report_is_exact(raw):
    p = pipeline(("promote_header", {}), ("no_such_method", {"a": 1}), ("clip_rows", {"max_rows": 1}))
    result = execute_pipeline(p, raw)
    assert {k: v for k, v in result.items() if k != "errors"} == {
        "status": "retry",
        "failed_step": 1,
        "failed_function": "no_such_method",
        "current_columns": ["id", "name", "x"],
        "current_shape": (2, 3),
    }
    assert list(result) == ["errors", "status", "failed_step", "failed_function", "current_columns", "current_shape"]
    (report,) = result["errors"]
    message = "'TidyEngine' object has no attribute 'no_such_method'"
    assert report == (
        "\n"
        f"╔{BAR}╗\n"
        "║                    PIPELINE EXECUTION ERROR                       ║\n"
        f"╠{BAR}╣\n"
        "║ FAILED AT STEP 2/3\n"
        "║ Function: no_such_method\n"
        "║ Arguments: {'a': 1}\n"
        f"╠{BAR}╣\n"
        "║ ERROR TYPE: AttributeError\n"
        f"║ ERROR MESSAGE: {message}\n"
        f"╠{BAR}╣\n"
        "║ DATAFRAME STATE AT FAILURE:\n"
        "║   Shape: 2 rows × 3 columns\n"
        "║   Columns: ['id', 'name', 'x']\n"
        "║   Column samples: {'id': [1, 2], 'name': ['a', 'b'], 'x': []}\n"
        f"╠{BAR}╣\n"
        "║ SUCCESSFULLY EXECUTED STEPS:\n"
        "║   Step 1: promote_header → cols=['id', 'name', 'x']\n"
        f"╠{BAR}╣\n"
        "║ TRACEBACK:\n"
        f"AttributeError: {message}\n"
        "\n"
        f"╚{BAR}╝\n"
    )


@pytest.mark.parametrize(
    "name", ["__init__", "_log_step", "get_result", "get_execution_log", "df", "execution_log", "__class__"]
)
def test_steps_cannot_reach_anything_but_operations(raw, name):
    result = execute_pipeline(pipeline((name, {"df": raw})), raw)
    assert result["status"] == "retry" and result["failed_function"] == name
    assert "║ ERROR TYPE: AttributeError\n" in result["errors"][0]
    assert f"'{name}' is not an operation of TidyEngine" in result["errors"][0]
    assert result["current_shape"] == (3, 3)


def test_library_error_shows_traceback_and_frame_at_failure(raw):
    p = pipeline(("promote_header", {}), ("unpivot_data", {"id_vars": ["zz"], "value_vars": ["id"], "var_name": "v", "value_name": "w"}))
    report = execute_pipeline(p, raw)["errors"][0]
    assert "║ ERROR TYPE: KeyError\n" in report
    assert "║ TRACEBACK:\nTraceback (most recent call last):\n" in report
    assert "in melt" in report
    assert "║   Columns: ['id', 'name', 'x']\n" in report


@pytest.mark.parametrize(
    "arguments, message",
    [
        ({"row": 1}, "TidyEngine.promote_header() got an unexpected keyword argument 'row'"),
        ({"row_index": 0, "extra": 2}, "TidyEngine.promote_header() got an unexpected keyword argument 'extra'"),
    ],
)
def test_wrong_arguments_are_a_type_error_retry(raw, arguments, message):
    result = execute_pipeline(pipeline(("promote_header", arguments)), raw)
    report = result["errors"][0]
    assert result["failed_step"] == 0
    assert f"║ ERROR MESSAGE: {message}\n" in report
    assert f"║ Arguments: {arguments}\n" in report
    assert "║   (No steps completed successfully)\n" in report
    assert result["current_columns"] == [0, 1, 2]


def test_arguments_that_are_no_mapping(raw):
    step = TransformationStep.model_construct(function_name="transpose_table", arguments=None)
    result = execute_pipeline(TransformationPipeline.model_construct(steps=[step]), raw)
    assert "argument after ** must be a mapping, not NoneType" in result["errors"][0]


def test_step_lines_show_five_labels_then_dots():
    df = pd.DataFrame([list("abcdefg"), list(range(7))])
    p = pipeline(("promote_header", {}), ("select_columns", {"names": list("abcde")}), ("clip_rows", {"max_rows": "x"}))
    report = execute_pipeline(p, df)["errors"][0]
    assert "║   Step 1: promote_header → cols=['a', 'b', 'c', 'd', 'e']...\n" in report
    assert "║   Step 2: select_columns → cols=['a', 'b', 'c', 'd', 'e']\n" in report


def test_samples_show_five_columns_three_values_and_unreadable_ones():
    df = pd.DataFrame([[i] * 7 for i in range(5)], columns=["a", "a", "b", "c", "d", "e", "f"])
    report = execute_pipeline(pipeline(("clip_rows", {"max_rows": None})), df)["errors"][0]
    assert "║   Column samples: {'a': ['<error reading>'], 'b': [0, 1, 2], 'c': [0, 1, 2], 'd': [0, 1, 2]}\n" in report


@pytest.mark.parametrize(
    "df", [pd.DataFrame({"a": []}), pd.DataFrame(index=[0, 1])], ids=["no rows", "no columns"]
)
def test_empty_result_is_a_retry(df, caplog):
    with caplog.at_level(logging.WARNING, logger="vantorel.collection.excel.sheetflow"):
        result = execute_pipeline(pipeline(("select_columns", {"names": []})), df)
    text = "Result DataFrame is empty (0 rows) — pipeline produced no data"
    assert result == {
        "errors": [text],
        "status": "retry",
        "failed_step": 1,
        "failed_function": "post_validation",
        "current_columns": list(df.columns),
        "current_shape": df.shape,
    }
    assert ("Post-validation: %s", (text,)) in [(r.msg, r.args) for r in caplog.records]


def test_empty_pipeline_on_empty_frame_fails_post_validation():
    result = execute_pipeline(pipeline(), pd.DataFrame())
    assert (result["failed_step"], result["failed_function"]) == (0, "post_validation")


def test_post_validation_warnings(caplog):
    df = pd.DataFrame([[1, 2, 3, np.nan, np.nan, np.nan]], columns=["Unnamed: 4", "__col_2__", "col_3", "x", "d", "d"])
    with caplog.at_level(logging.WARNING, logger="vantorel.collection.excel.sheetflow"):
        result = execute_pipeline(pipeline(), df)
    assert result["status"] == "success"
    assert result["warnings"] == ["Unnamed columns remain: ['Unnamed: 4', '__col_2__']", "All-NaN columns: ['x']"]
    assert [r.args for r in caplog.records] == [(w,) for w in result["warnings"]]


def test_errors_outside_the_guard_reach_the_caller(raw):
    with pytest.raises(AttributeError):
        execute_pipeline(pipeline(), object())
    with pytest.raises(AttributeError):
        execute_pipeline(object(), raw)


def test_step_models_validate():
    assert TransformationStep(function_name="clip_rows", arguments={"max_rows": 10}).arguments == {"max_rows": 10}
    with pytest.raises(ValidationError):
        TransformationStep(function_name="transpose_table")
    with pytest.raises(ValidationError):
        TransformationPipeline()
    assert TransformationPipeline(steps=[]).steps == []
    schema = TransformationPipeline.model_json_schema()
    assert schema["properties"]["steps"]["items"] == {"$ref": "#/$defs/TransformationStep"}
    step = schema["$defs"]["TransformationStep"]
    assert step["required"] == ["function_name", "arguments"]
    assert step["properties"]["function_name"]["description"] == "Name of the TidyEngine method (e.g., 'unpivot_data')"
    assert step["properties"]["arguments"]["description"] == "Arguments to pass to the method"
    assert TransformationStep.__module__ == "vantorel.collection.excel.sheetflow"


@pytest.mark.parametrize(
    "name, arguments",
    [
        ("select_columns", {"names": ["k"]}),
        ("drop_empty_rows", {}),
        ("clip_rows", {"max_rows": 1}),
        ("clean_text", {"columns": ["k"], "ops": ["strip"]}),
        ("replace_values", {"column": "k", "old": "a", "new": "b"}),
        ("promote_header", {}),
        ("flatten_header", {"start_row": 0, "end_row": 0}),
        ("unpivot_data", {"id_vars": ["k"], "value_vars": ["v"], "var_name": "n", "value_name": "x"}),
        ("transpose_table", {}),
        ("transpose_grid", {}),
        ("fill_forward", {"columns": ["v"]}),
        ("rename_columns", {"mapping": {"k": "key"}}),
        ("cast_types", {"mapping": {"v": "float"}}),
        ("add_constant", {"column": "c", "value": 1}),
        ("filter_by_keyword", {"column": "k", "keywords": ["zz"]}),
        ("drop_trailing_summary_rows", {"identity_columns": ["k"]}),
    ],
)
def test_every_operation_runs_as_a_step(name, arguments):
    result = execute_pipeline(pipeline((name, arguments)), pd.DataFrame({"k": ["a", "b", "c"], "v": [1, None, 3]}))
    assert result["status"] == "success", result.get("errors")
