"""The tidy table built from the model's answer, and the proposed melt."""

import pandas as pd
import pandas.testing as tm
import pytest

from vantorel.collection.gridkit import LLMTableStructure, MeltParameters, NewTableStructure, create_tidy_df, melt_df

WARNING_LINE = (
    "[WARNING] WARNING: The sample provided to the LLM was smaller than the original dataframe, so we need "
    "to automatically complete the structure inferred by the LLM to cover the entire dataframe\n"
)


def answer(*items, index="1", melt=None):
    structures = [NewTableStructure(column_name=name, data_range=rng) for name, rng in items]
    if melt is None:
        return LLMTableStructure(table_structures=structures, column_names_index=index)
    return LLMTableStructure(table_structures=structures, column_names_index=index, melt_parameters=melt)


@pytest.fixture
def regions():
    return pd.DataFrame({"Region": ["North", "South"], "2020": [10, 20], "2021": [11, 21]})


YEARS = (("Region", "A2:A3"), ("2020", "B2:B3"), ("2021", "C2:C$"))


def test_columns_from_ranges(regions, capsys):
    tidy = create_tidy_df(regions, answer(*YEARS))
    tm.assert_frame_equal(tidy, regions)
    assert tidy is not regions and capsys.readouterr().out == ""


def test_proposed_melt(regions, capsys):
    params = MeltParameters(id_vars=["Region"], value_vars=["2020", "2021"], var_name="Year", value_name="Sales")
    tidy = create_tidy_df(regions, answer(*YEARS, melt=params))
    expected = pd.DataFrame(
        {"Region": ["North", "South", "North", "South"], "Year": ["2020", "2020", "2021", "2021"], "Sales": [10, 20, 11, 21]}
    )
    tm.assert_frame_equal(tidy, expected)
    assert capsys.readouterr().out == f"[INFO] The LLM suggested to melt the dataframe with parameters: {params}\n"


@pytest.mark.parametrize("id_vars, value_vars", [([], ["2020"]), (["Region"], [])])
def test_melt_with_an_empty_list_is_not_applied(regions, capsys, id_vars, value_vars):
    params = MeltParameters(id_vars=id_vars, value_vars=value_vars, var_name="Year", value_name="Sales")
    tm.assert_frame_equal(create_tidy_df(regions, answer(*YEARS, melt=params)), regions)
    assert capsys.readouterr().out == ""


def test_melt_parameters_that_cannot_be_tested(regions, capsys):
    structure = LLMTableStructure.model_construct(
        table_structures=[NewTableStructure(column_name="Region", data_range="A2:A3")],
        column_names_index="1",
        melt_parameters={"id_vars": ["Region"]},
    )
    tidy = create_tidy_df(regions, structure)
    assert list(tidy.columns) == ["Region"]
    out = capsys.readouterr().out
    assert out.startswith("[ERROR] Error while melting the dataframe with parameters {'id_vars': ['Region']}: ")


def test_already_tidy_gives_the_same_object(capsys):
    big = pd.DataFrame({"a": range(100)})
    params = MeltParameters(id_vars=["a"], value_vars=["a"], var_name="v", value_name="w")
    assert create_tidy_df(big, answer(melt=params)) is big
    assert capsys.readouterr().out == ""


def test_blocks_are_flattened_row_by_row(regions):
    tidy = create_tidy_df(regions, answer(("all", "A1:B2")))
    assert tidy["all"].tolist() == ["Region", "2020", "North", 10]


def test_repeated_name_keeps_its_first_place_and_last_values(regions):
    tidy = create_tidy_df(regions, answer(("x", "A2:A3"), ("y", "B2:B3"), ("x", "C2:C3")))
    assert list(tidy.columns) == ["x", "y"] and tidy["x"].tolist() == [11, 21]


def test_columns_of_different_lengths(regions):
    with pytest.raises(ValueError):
        create_tidy_df(regions, answer(("a", "A2:A3"), ("b", "B2:B2")))


def test_ranges_without_values_give_named_empty_columns(regions):
    tidy = create_tidy_df(regions, answer(("a", "A5:A9"), ("b", "C9:C5")))
    assert list(tidy.columns) == ["a", "b"] and len(tidy) == 0


@pytest.mark.parametrize("shape, completed", [((25, 50), False), ((26, 3), True), ((3, 51), True)])
def test_completion_only_beyond_the_sample(shape, completed, capsys):
    rows, cols = shape
    df = pd.DataFrame([[r * 100 + c for c in range(cols)] for r in range(rows)], columns=[f"c{c}" for c in range(cols)])
    sample_rows = min(rows, 25)
    items = [(f"c{c}", f"{'ABC'[c]}2:{'ABC'[c]}{sample_rows + 1}") for c in range(3)]
    tidy = create_tidy_df(df, answer(*items))
    assert capsys.readouterr().out == (WARNING_LINE if completed else "")
    tm.assert_frame_equal(tidy, df if cols == 3 else df if completed else df.iloc[:, :3])


def test_widened_answer_reads_the_whole_table(capsys):
    df = pd.DataFrame([[r * 100 + c for c in range(53)] for r in range(100)], columns=[f"c{c}" for c in range(53)])
    letters = [chr(65 + c) if c < 26 else "A" + chr(65 + c - 26) for c in range(50)]
    tidy = create_tidy_df(df, answer(*[(f"c{c}", f"{letters[c]}2:{letters[c]}26") for c in range(50)]))
    tm.assert_frame_equal(tidy, df)


def test_melt_df():
    df = pd.DataFrame({"k": ["a"], "x": [1], "y": [2]})
    assert melt_df(df, {}) is df
    melted = melt_df(df, MeltParameters(id_vars=["k"], value_vars=["x", "y"], var_name="v", value_name="n"))
    tm.assert_frame_equal(melted, pd.DataFrame({"k": ["a", "a"], "v": ["x", "y"], "n": [1, 2]}))


def test_refused_melt_keeps_the_input(capsys):
    df = pd.DataFrame({"k": ["a"], "x": [1]})
    params = MeltParameters(id_vars=["k"], value_vars=["x"], var_name="v", value_name="k")
    assert melt_df(df, params) is df
    out = capsys.readouterr().out
    assert out.startswith(f"[ERROR] Error while melting the dataframe with parameters {params}: ")
    assert out.count("\n") == 1
