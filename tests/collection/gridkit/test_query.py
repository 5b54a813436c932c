"""The module's schema classes and constants, the Markdown sample and the
structure query through LangChain (the hosted model replaced by a scripted one)."""

import sys

import numpy as np
import pandas as pd
import pydantic
import pytest
from langchain_core.messages import HumanMessage, SystemMessage

from vantorel.collection import gridkit
from vantorel.collection.gridkit import (
    LLMTableStructure,
    MeltParameters,
    NewTableStructure,
    df_to_markdown,
    get_table_structure,
)


def test_constants():
    assert gridkit.DIM_SAMPLE == (25, 50)
    assert (gridkit.WARNING, gridkit.ERROR, gridkit.DEBUG, gridkit.INFO) == (
        "[WARNING]",
        "[ERROR]",
        "[DEBUG]",
        "[INFO]",
    )


def test_schema_classes():
    for cls in (NewTableStructure, MeltParameters, LLMTableStructure):
        assert cls.__bases__ == (pydantic.BaseModel,) and cls.__module__ == "vantorel.collection.gridkit"
    assert list(NewTableStructure.model_fields) == ["column_name", "data_range", "transpose"]
    assert list(MeltParameters.model_fields) == ["id_vars", "value_vars", "var_name", "value_name"]
    assert list(LLMTableStructure.model_fields) == ["table_structures", "column_names_index", "melt_parameters"]
    item = NewTableStructure(column_name="a", data_range="A2:A$")
    assert item.transpose is False
    with pytest.raises(pydantic.ValidationError):
        NewTableStructure(column_name="a")
    first = LLMTableStructure(table_structures=[item], column_names_index="1")
    second = LLMTableStructure(table_structures=[], column_names_index="None")
    assert first.melt_parameters == {} and first.melt_parameters is not second.melt_parameters
    parsed = LLMTableStructure.model_validate_json(
        '{"table_structures": [{"column_name": "x", "data_range": "B1:*1", "transpose": true}],'
        ' "column_names_index": "A", "melt_parameters": {"id_vars": ["x"], "value_vars": ["y"],'
        ' "var_name": "v", "value_name": "w"}}'
    )
    assert isinstance(parsed.melt_parameters, MeltParameters) and parsed.table_structures[0].transpose
    assert "table_structures" in LLMTableStructure.model_json_schema()["required"]


@pytest.mark.parametrize(
    "df, text",
    [
        (
            pd.DataFrame([[1, "x|y"], [None, 3]], columns=["a", "b"], dtype=object),
            "| a | b |\n| 1 | x\\|y |\n|  | 3 |\n",
        ),
        (pd.DataFrame(columns=["a|b", np.nan]), "| a\\|b | nan |\n"),
        (pd.DataFrame(index=range(2)), "|  |\n|  |\n|  |\n"),
        (pd.DataFrame({"t": pd.to_datetime(["2024-05-01", None]), "f": [1.5, np.nan]}),
         "| t | f |\n| 2024-05-01 00:00:00 | 1.5 |\n|  |  |\n"),
        (pd.DataFrame({"s": ["two\nlines", pd.NA]}, dtype=object), "| s |\n| two\nlines |\n|  |\n"),
    ],
)
def test_markdown(df, text):
    assert df_to_markdown(df) == text


def test_markdown_of_a_non_frame():
    with pytest.raises(TypeError):
        df_to_markdown([[1, 2]])


ANSWER = {
    "table_structures": [{"column_name": "Region", "data_range": "A2:A$", "transpose": False}],
    "column_names_index": "1",
}


def test_structure_query(gemini, monkeypatch, capsys):
    monkeypatch.setenv("GOOGLE_API_KEY", "key-from-env")
    gemini.respond = lambda messages: ANSWER
    table = pd.DataFrame(np.arange(40 * 60).reshape(40, 60), columns=[f"c{i}" for i in range(60)])

    answer = get_table_structure(df=table)

    assert isinstance(answer, LLMTableStructure) and answer.table_structures[0].data_range == "A2:A$"
    assert gemini.created == [{"model": "gemini-2.5-flash", "google_api_key": "key-from-env"}]
    (messages,) = gemini.prompts
    assert [type(m) for m in messages] == [SystemMessage, HumanMessage]
    system, user = messages[0].content, messages[1].content
    assert system.startswith("\n") and all(line.startswith("    ") for line in system.split("\n")[2:-1])
    for literal in ("TIDY DATA RULES", "OUTPUT & ADDRESSING RULES", "`A2:A$`", "`B1:*1`", '`"None"`', "MeltParameters"):
        assert literal in system
    sample = df_to_markdown(table.iloc[:25, :50])
    assert user.startswith("\n    Here is my table:\n    " + sample + "\n\n    ") and user.endswith("\n    ")
    assert "c49" in user and "c50" not in user and str(24 * 60) in user and str(25 * 60) not in user
    out = capsys.readouterr().out
    usage = {"gemini-2.5-flash": {"input_tokens": 120, "output_tokens": 30, "total_tokens": 150}}
    assert out == f"[INFO] Usage metadata: {usage}\n"
    assert "key-from-env" not in out


def test_key_is_read_at_every_call(gemini, monkeypatch):
    table = pd.DataFrame({"a": [1]})
    monkeypatch.delenv("GOOGLE_API_KEY", raising=False)
    get_table_structure(table)
    monkeypatch.setenv("GOOGLE_API_KEY", "second")
    get_table_structure(table)
    assert [c["google_api_key"] for c in gemini.created] == [None, "second"]


def test_prefix_is_looked_up_at_print_time(gemini, monkeypatch, capsys):
    monkeypatch.setattr(gridkit, "INFO", "[usage]")
    get_table_structure(pd.DataFrame({"a": [1]}))
    assert capsys.readouterr().out.startswith("[usage] Usage metadata: ")


@pytest.mark.parametrize(
    "failure",
    [ConnectionError("service unreachable"), lambda: {"table_structures": "not a list", "column_names_index": "1"}],
)
def test_failures_propagate_and_print_nothing(gemini, capsys, failure):
    gemini.respond = lambda messages: failure() if callable(failure) else failure
    with pytest.raises(Exception) as caught:
        get_table_structure(pd.DataFrame({"a": [1]}))
    assert isinstance(caught.value, (ConnectionError, pydantic.ValidationError))
    assert capsys.readouterr().out == ""


def test_missing_langchain_is_an_import_error(monkeypatch):
    monkeypatch.setitem(sys.modules, "langchain_google_genai", None)
    with pytest.raises(ImportError):
        get_table_structure(pd.DataFrame({"a": [1]}))
