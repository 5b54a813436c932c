"""vantorel.collection.nlp: automatic and hinted label binarisation, compared with
the same steps done with pandas (get_dummies, groupby, melt), on the separator
rules, the labels, the trimming to the most frequent labels, the long layout,
the rows and columns that pandas' own steps would mix up, and missing packages."""

import inspect
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pandas.testing as tm
import pytest

from hostile import run_fresh
from vantorel.collection import nlp

sys.path.insert(0, str(Path(__file__).parent))
import reference  # noqa: E402

from friendly import assert_friendly  # noqa: E402

auto, hinted = nlp.nlp_binarize_labels_auto, nlp.nlp_binarize_labels_hinted
HINTS = ["Red", "Blue", "Café", "dogs", "Green tea"]

FRAMES = {
    "semicolons with blanks": pd.DataFrame(
        {"id": [1, 2, 3, 4, 5, 6], "tags": ["Red; blue", "red;Green ", None, "nan", "  ", "NaN"], "x": list("abcdef")}
    ),
    "one comma": pd.DataFrame({"id": [1, 2, 3], "tags": ["cats, dogs", "dog", "Cats"]}),
    "pipes holding commas": pd.DataFrame({"tags": ["10,5|20|7", "20 | 30,5|8"]}),
    "first of equal counts": pd.DataFrame({"tags": ["x;y", "a,b", "c;d", "e,f"]}),
    "accents and case": pd.DataFrame({"id": [1, 2, 3], "tags": ["Café; café", "caf\u00e9 ;x", "Kaffee"]}),
    "french": pd.DataFrame({"tags": ["les chiens; les chats", "le chien", "chats noirs; chien"]}),
    "numbers": pd.DataFrame({"tags": [3, 3.5, "3"], "y": [1.0, 2.0, 3.0]}),
    "dates": pd.DataFrame({"tags": pd.to_datetime(["2024-01-01", None, "2024-01-02"])}),
    "all missing": pd.DataFrame({"id": [1, 2], "tags": [None, None]}),
    "no rows": pd.DataFrame({"id": pd.Series([], dtype=int), "tags": pd.Series([], dtype=object)}),
    "full-width comma": pd.DataFrame({"tags": ["red\uff0cblue", "blue"]}),
    "surrogate": pd.DataFrame({"tags": ["a\ud800; b", "b"]}),  # unidecode warns and drops it
}


def test_signatures():
    assert str(inspect.signature(auto)) == "(df: 'pd.DataFrame', column: 'str', max_labels: 'int' = 30) -> 'pd.DataFrame'"
    assert str(inspect.signature(hinted)) == (
        "(df: 'pd.DataFrame', column: 'str', hints: 'List[str]', max_labels: 'int' = 30) -> 'pd.DataFrame'"
    )


@pytest.mark.filterwarnings("ignore:Surrogate character")
@pytest.mark.parametrize("case", list(FRAMES))
@pytest.mark.parametrize("max_labels", [30, 1])
def test_auto_matches_the_pandas_steps(case, max_labels):
    df = FRAMES[case]
    before = df.copy()
    tm.assert_frame_equal(auto(df, "tags", max_labels), reference.nlp_binarize_labels_auto(df, "tags", max_labels))
    tm.assert_frame_equal(df, before)


@pytest.mark.filterwarnings("ignore:Surrogate character")
@pytest.mark.parametrize("case", list(FRAMES))
@pytest.mark.parametrize("max_labels", [30, 2])
def test_hinted_matches_the_pandas_steps(case, max_labels):
    df = FRAMES[case]
    expected = reference.nlp_binarize_labels_hinted(df, "tags", HINTS, max_labels)
    tm.assert_frame_equal(hinted(df, "tags", HINTS, max_labels), expected)


def labels(result, column="tags"):
    return list(dict.fromkeys(result[column]))


def carried(result, label, column="tags"):
    return list(result.loc[result[column] == label, "value"])


def test_long_layout():
    df = FRAMES["semicolons with blanks"]
    result = auto(df, "tags")
    assert list(result.columns) == ["id", "x", "tags", "value"]
    assert labels(result) == ["blue", "green", "red"]  # ascending
    assert len(result) == 3 * len(df) and result.index.equals(pd.RangeIndex(len(result)))
    assert list(result.id) == list(df.id) * 3
    assert carried(result, "red") == [1, 1, 0, 0, 0, 0]  # Red and red: one label, value 1
    assert result.dtypes["value"] == np.int64 and result.dtypes["tags"] == object


def test_separator_only_from_the_first_1000_cells():
    df = pd.DataFrame({"tags": ["plain"] * 1000 + ["a;b"]})
    assert "a;b" in labels(auto(df, "tags"))
    assert "a;b" in labels(hinted(df, "tags", ["zzz"]))


def test_lemmas_of_the_detected_language_and_commas_become_full_stops():
    result = auto(pd.DataFrame({"tags": ["maisons; voitures; chiens", "maison; chien", "voitures rouges; chiens"]}), "tags")
    assert labels(result) == ["chien", "maison", "voiture", "voitures rouges"]
    assert carried(result, "chien") == [1, 1, 1] and carried(result, "maison") == [1, 1, 0]
    assert labels(auto(FRAMES["pipes holding commas"], "tags")) == ["10.5", "20", "30.5", "7", "8"]


def test_categorical_column_is_labelled_by_its_values():
    result = hinted(pd.DataFrame({"tags": pd.Categorical(["b;a", "a", None])}), "tags", ["a", "b"])
    assert labels(result) == ["a", "b"] and carried(result, "a") == [1, 1, 0]


def test_trimming_keeps_the_most_frequent_labels_first():
    df = pd.DataFrame({"tags": ["a;b;c", "b;c", "c", "d"]})
    assert labels(auto(df, "tags", 2)) == ["c", "b"]
    assert labels(auto(df, "tags", 4)) == ["a", "b", "c", "d"]
    assert labels(auto(df, "tags", 0)) == []


def test_an_input_column_named_like_a_label_stays_an_input_column():
    df = pd.DataFrame({"red": ["keep", "me"], "tags": ["red", "blue"]})
    result = hinted(df, "tags", ["red", "blue"])
    assert list(result.columns) == ["red", "tags", "value"]
    assert list(result.red) == ["keep", "me", "keep", "me"]
    assert carried(result, "red") == [1, 0]


def test_rows_sharing_an_index_label_keep_their_own_labels():
    df = pd.DataFrame({"tags": ["a", "a;b", "b"]}, index=[7, 7, 8])
    result = hinted(df, "tags", ["a"])
    assert carried(result, "a") == [1, 1, 0] and carried(result, "b") == [0, 1, 1]


def test_a_label_named_value_is_an_ordinary_label():
    assert carried(auto(pd.DataFrame({"tags": ["value", "x"]}), "tags"), "value") == [1, 0]


def test_an_input_column_named_value_is_refused():
    with pytest.raises(ValueError) as info:
        auto(pd.DataFrame({"value": [1], "tags": ["x"]}), "tags")
    assert str(info.value) == "value_name (value) cannot match an element in the DataFrame columns."


def test_no_rows_gives_the_index_and_no_columns():
    df = pd.DataFrame({"tags": pd.Series([], dtype=object)}, index=pd.Index([], name="k"))
    tm.assert_frame_equal(auto(df, "tags"), pd.DataFrame(index=df.index))


def test_hints_are_kept_as_written_and_unmatched_tokens_cleaned():
    df = pd.DataFrame({"tags": ["red; BLUE", "Cafe; Tea", "reds"]})
    result = hinted(df, "tags", ["Red", "Blue", "Café", "Unused"])
    assert labels(result) == ["Blue", "Café", "Red", "tea"]
    assert carried(result, "Red") == [1, 0, 1]  # red and reds share the hint


@pytest.mark.parametrize("hints", [None, [], ()])
def test_no_hints_gives_the_index_and_no_columns(hints):
    df = pd.DataFrame({"tags": ["a", "b"]}, index=[4, 5])
    tm.assert_frame_equal(hinted(df, "tags", hints), pd.DataFrame(index=df.index))


def test_hints_may_be_any_iterable_and_are_left_unchanged():
    hints = ["Red", "Blue"]
    assert labels(hinted(pd.DataFrame({"tags": ["red"]}), "tags", iter(hints))) == ["Red"]
    assert hints == ["Red", "Blue"]


def test_hint_that_is_no_text_propagates_the_error():
    with pytest.raises((AttributeError, TypeError)):
        hinted(pd.DataFrame({"tags": ["red"]}), "tags", [5])


@pytest.mark.parametrize("func, args", [(auto, ()), (hinted, (None,))])
def test_missing_column(func, args):
    with pytest.raises(ValueError) as info:
        func(pd.DataFrame({"tags": ["a"]}), "labels", *args)
    assert str(info.value) == "Column 'labels' not found in DataFrame"


def test_language_detection_is_seeded_on_every_call():
    from langdetect import DetectorFactory

    DetectorFactory.seed = 5
    auto(pd.DataFrame({"tags": ["a"]}), "tags")
    assert DetectorFactory.seed == 0


@pytest.mark.parametrize(
    "func, hidden, missing",
    [
        (auto, ["unidecode", "langdetect"], "unidecode"),
        (auto, ["simplemma"], "simplemma"),
        (auto, ["langdetect"], "langdetect"),
        (hinted, ["unidecode", "rapidfuzz"], "unidecode"),
        (hinted, ["rapidfuzz"], "rapidfuzz"),
    ],
)
def test_missing_packages_are_reported_before_the_column(hide_module, func, hidden, missing):
    hide_module(*hidden)
    with pytest.raises(ImportError) as info:
        func(pd.DataFrame({"tags": ["a"]}), "labels", *([["x"]] if func is hinted else []))
    assert_friendly(info.value, missing)


@pytest.mark.parametrize("max_labels, error", [("3", TypeError), (None, TypeError)])
def test_max_labels_that_is_no_number(max_labels, error):
    with pytest.raises(error):
        auto(pd.DataFrame({"tags": ["a"]}), "tags", max_labels)


@pytest.mark.parametrize("func", ["auto", "hinted"])
def test_cell_whose_str_empties_the_lists_holding_it(func):
    # str() of a cell runs while the column is read by position; emptying the
    # list that holds the cells once brought the interpreter down: run it apart.
    code = f"""
import gc
import pandas as pd
import pandas.testing as tm
from vantorel.collection import nlp

class Emptier:
    def __str__(self):
        for holder in gc.get_referrers(self):
            if type(holder) is list:
                holder.clear()
        return "a"

run = lambda df: nlp.nlp_binarize_labels_{func}(df, "tags", *([["a", "b"]] if "{func}" == "hinted" else []))
cells = lambda first: [first, "b;c", "a;b", "c"] * 5
got = run(pd.DataFrame({{"tags": cells(Emptier())}}))
tm.assert_frame_equal(got, run(pd.DataFrame({{"tags": cells("a")}})))
print("ok")
"""
    assert run_fresh(code, timeout=300) == ["ok"]


def test_hint_whose_cleaning_empties_the_lists_holding_it():
    # Cleaning a hint runs its own methods while the hints are read one by one;
    # emptying the list that holds them once brought the interpreter down.
    code = """
import gc
import pandas as pd
from vantorel.collection import nlp

class Emptier(str):
    def encode(self, *args, **kwargs):
        for holder in gc.get_referrers(self):
            if type(holder) is list:
                holder.clear()
        return str.encode(self, *args, **kwargs)

df = pd.DataFrame({"tags": ["red;blue", "green"]})
got = nlp.nlp_binarize_labels_hinted(df, "tags", [Emptier("Red"), "Blue", "Green", "Teal"])
print(sorted(set(got["tags"])))
"""
    assert run_fresh(code, timeout=300) == ["['Blue', 'Green', 'Red']"]
