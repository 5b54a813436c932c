"""Frames whose shape, labels or value lists are not what a plain DataFrame
gives. Each case runs in a fresh interpreter, so that a crash fails its own
test instead of ending the run."""

from hostile import run_fresh


def test_a_shape_whose_cell_count_overflows_is_refused():
    # rows * columns wraps to 0 in 64 bits: the mask was empty and written past.
    out = run_fresh(
        """
        import pandas as pd
        from vantorel.collection import gridkit as G

        class Lying(pd.DataFrame):
            @property
            def shape(self):
                return (4, 2**62)

        try:
            G._find_tables_flood_fill(Lying({"a": [1, 2, 3, 4]}))
        except MemoryError as e:
            print("MemoryError", e)
        """
    )
    assert out == ["MemoryError a sheet of 4 x 4611686018427387904 cells is too large"]


def test_a_repeated_label_whose_stripped_text_is_no_str():
    # The numbered variant of a repeated name was formatted as if it were a str.
    out = run_fresh(
        """
        import pandas as pd
        from vantorel.collection import gridkit as G

        class Text(str):
            def strip(self, *chars):
                return ("x", "y")

        class Label:
            def __str__(self):
                return Text("x")

        df = pd.DataFrame([[1, 2]], columns=[Label(), Label()])
        print(repr(G._clean_dataframe_for_parquet(df).columns[1]))
        """
    )
    assert out == [repr("('x', 'y')_1")]


def test_markdown_of_a_frame_whose_value_lists_shrink_while_read():
    # A cell's str() empties the lists that to_numpy().tolist() handed out.
    out = run_fresh(
        """
        import pandas as pd
        from vantorel.collection import gridkit as G

        SHARED = []

        class Cell:
            def __str__(self):
                SHARED[0].clear()
                SHARED.clear()
                return "x"

        class Values:
            def __init__(self, cells):
                self.cells = cells

            def tolist(self):
                return SHARED if self.cells else [[True, True], [True, True]]

        class Frame(pd.DataFrame):
            @property
            def _constructor(self):
                return Frame

            def to_numpy(self, *args, **kwargs):
                return Values("dtype" in kwargs)

        SHARED[:] = [[Cell(), "b"], ["c", "d"]]
        print(repr(G.df_to_markdown(Frame({"a": [1, 2], "b": [3, 4]}))))
        """
    )
    assert out == [repr("| a | b |\n| x | b |\n| c | d |\n")]


def test_parquet_clean_up_of_a_column_whose_value_list_shrinks_while_read():
    # A value's str() empties the list that the column's tolist() handed out.
    out = run_fresh(
        """
        import pandas as pd
        from vantorel.collection import gridkit as G

        SHARED = []

        class Cell:
            def __str__(self):
                SHARED.clear()
                return "x"

        class Column(pd.Series):
            @property
            def _constructor(self):
                return Column

            def tolist(self):
                return SHARED if self.name == "a" else super().tolist()

        class Frame(pd.DataFrame):
            @property
            def _constructor(self):
                return Frame

            @property
            def _constructor_sliced(self):
                return Column

        SHARED[:] = [Cell(), "b", "c"]
        cleaned = G._clean_dataframe_for_parquet(Frame({"a": [Cell(), "b", "c"]}))
        print(list(pd.Series(cleaned["a"]).values))
        """
    )
    assert out == ["['x', 'b', 'c']"]
