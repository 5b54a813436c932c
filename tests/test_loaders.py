"""CSV characterisation stand-in: separator, header and leading lines from
Python's csv sniffing, checked against pandas reading the file with them."""

import pandas as pd
import pytest

from vantorel.loaders import characterize_csv


@pytest.mark.parametrize(
    "text, expected",
    [
        ("name,value\nx,1\ny,2\n", {"header": True, "fieldSeparator": ",", "skipLines": 0}),
        ("name;value\nx;1,5\ny;2,5\n", {"header": True, "fieldSeparator": ";", "skipLines": 0}),
        ("name\tvalue\nx\t1\ny\t2\n", {"header": True, "fieldSeparator": "\t", "skipLines": 0}),
        ("name|value\nx|1\ny|2\n", {"header": True, "fieldSeparator": "|", "skipLines": 0}),
        ("1,2,3\n4,5,6\n7,8,9\n", {"header": False, "fieldSeparator": ",", "skipLines": 0}),
        ("Export of station 4\nCreated today\n\ntime;temp\n10:00;3\n11:00;4\n",
         {"header": True, "fieldSeparator": ";", "skipLines": 3}),
    ],
)
def test_characterize_csv(tmp_path, text, expected):
    path = tmp_path / "t.csv"
    path.write_text(text)
    found = characterize_csv(path)
    assert found == expected
    frame = pd.read_csv(path, sep=found["fieldSeparator"], skiprows=found["skipLines"],
                        header=0 if found["header"] else None)
    assert frame.shape[1] >= 2


@pytest.mark.parametrize("text", ["", "\n\n", "single\ncolumn\n"])
def test_nothing_found_gives_empty_dict(tmp_path, text):
    path = tmp_path / "t.csv"
    path.write_text(text)
    assert characterize_csv(path) == {}


def test_unreadable_file_gives_empty_dict(tmp_path):
    assert characterize_csv(tmp_path / "absent.csv") == {}
    assert characterize_csv(tmp_path) == {}
