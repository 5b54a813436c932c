"""CSV characterisation stand-in: separator, header and leading lines,
checked against pandas reading the file with them."""

import pandas as pd
import pytest

from vantorel.loaders import characterize_csv


def read_as_characterised(path, found):
    """The frame that the project's CSV dataset reads with these options."""
    return pd.read_csv(path, sep=found["fieldSeparator"], skiprows=found["skipLines"],
                       header=0 if found["header"] else None)


@pytest.mark.parametrize(
    "text, header, sep, skip, columns",
    [
        ("name,value\nx,1\ny,2\n", True, ",", 0, ["name", "value"]),
        ("name;value\nx;1,5\ny;2,5\n", True, ";", 0, ["name", "value"]),
        ("name\tvalue\nx\t1\ny\t2\n", True, "\t", 0, ["name", "value"]),
        ("name|value\nx|1\ny|2\n", True, "|", 0, ["name", "value"]),
        ("1,2,3\n4,5,6\n7,8,9\n", False, ",", 0, [0, 1, 2]),
        ("Export of station 4\nCreated today\n\ntime;temp\n10:00;3\n11:00;4\n", True, ";", 3, ["time", "temp"]),
        # Small files, where a vote over rows has too little to go on.
        ("v;w\n1;a\n8;b\n", True, ";", 0, ["v", "w"]),
        ("a,b\n1,2\n", True, ",", 0, ["a", "b"]),
        ("v;w\n-1.5e3;a\n.5;b\n", True, ";", 0, ["v", "w"]),
        ("v,w\n1,\n,2\n", True, ",", 0, ["v", "w"]),
        ("t,v\n2024-01-01,3\n2024-01-02,4\n", True, ",", 0, ["t", "v"]),
        # Texts only: nothing tells, so the first row names the columns.
        ("name,city\nAda,Paris\n", True, ",", 0, ["name", "city"]),
        # A number above numbers is data; a text above numbers is a name; a tie takes the header.
        ("1,2\n3,4\n", False, ",", 0, [0, 1]),
        ("a,1,2\nb,3,4\n", False, ",", 0, [0, 1, 2]),
        ("id,2020\n1,5\n2,6\n", True, ",", 0, ["id", "2020"]),
        # Decimal commas in every line: the semicolon separates.
        ("x;1,5\ny;2,5\n", False, ";", 0, [0, 1]),
        ('"a;b",c\n"d;e",1\n', True, ",", 0, ["a;b", "c"]),
        ("a|b\n", True, "|", 0, ["a", "b"]),
    ],
)
def test_characterize_csv(tmp_path, text, header, sep, skip, columns):
    path = tmp_path / "t.csv"
    path.write_text(text)
    found = characterize_csv(path)
    assert found == {"header": header, "fieldSeparator": sep, "skipLines": skip}
    assert list(read_as_characterised(path, found).columns) == columns


@pytest.mark.parametrize("text", ["", "\n\n", "single\ncolumn\n"])
def test_nothing_found_gives_empty_dict(tmp_path, text):
    path = tmp_path / "t.csv"
    path.write_text(text)
    assert characterize_csv(path) == {}


def test_unreadable_file_gives_empty_dict(tmp_path):
    assert characterize_csv(tmp_path / "absent.csv") == {}
    assert characterize_csv(tmp_path) == {}


def test_small_semicolon_file_runs_by_its_column_names(tmp_path):
    from vantorel.inputforge import build_vantorel_inputs
    from vantorel.parser import InputPortSpec, OutputPortSpec
    from vantorel.vantorel import Vantorel

    workspace = tmp_path / "ws"
    workspace.mkdir()
    (workspace / "small.csv").write_text("v;w\n1;a\n8;b\n")
    build_vantorel_inputs(str(workspace), [str(workspace / "small.csv")])
    with Vantorel(workspace_path=workspace, kedro_viz=False) as project:
        [(input_id, _)] = project.get_inputs()
        ports = [InputPortSpec("df", source_ref=input_id), InputPortSpec("column", value="v"),
                 InputPortSpec("value", value="4", type="FLOAT")]
        project.add_node("1", "filter_greater_than", ports, [OutputPortSpec("2", "result", "DATAFRAME", True, "big")])
        assert project.run() == (True, "")
        big = project.get_dataset("big")
    assert big.reset_index(drop=True).to_dict("list") == {"v": [8], "w": ["b"]}
