"""Path and file-name guards of the security stand-in."""

from pathlib import Path

import pytest

from vantorel.security import safe_path, sanitize_filename


@pytest.mark.parametrize(
    "name, expected",
    [
        ("data.csv", "data.csv"),
        ("url_data.json", "url_data.json"),
        ("t.xlsx", "t.xlsx"),
        ("report", "report"),
        ("my report-2.csv", "my report-2.csv"),
        ("../../etc/passwd", "passwd"),
        ("C:\\Users\\x\\evil.csv", "evil.csv"),
        ("dir/", "download"),
        ("", "download"),
        ("..", "download"),
        ("...", "download"),
        (" .hidden", "hidden"),
        ("a\x00b\r\n.csv", "ab.csv"),
        ("naïve;rm -rf.csv", "na_ve_rm -rf.csv"),
    ],
)
def test_sanitize_filename(name, expected):
    assert sanitize_filename(name) == expected


def test_safe_path_resolves_and_guards(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert safe_path("sub/../a.csv") == tmp_path / "a.csv"
    assert safe_path(Path("~")) == Path.home().resolve()
    assert safe_path(tmp_path / "not" / "yet") == tmp_path / "not" / "yet"
    with pytest.raises(ValueError, match="NUL"):
        safe_path("a\x00b")
    assert safe_path(tmp_path / "in", allowed_roots=[tmp_path]) == tmp_path / "in"
    with pytest.raises(ValueError, match="outside the allowed folders"):
        safe_path(tmp_path / ".." / "out", allowed_roots=[tmp_path])
