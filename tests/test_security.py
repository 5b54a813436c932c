"""Path and file-name guards."""

from pathlib import Path

import pytest

from vantorel import security


def test_safe_path_resolves(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert security.safe_path("a/../b.csv") == tmp_path.resolve() / "b.csv"
    assert security.safe_path(Path("x")).is_absolute()


def test_safe_path_refuses_nul():
    with pytest.raises(ValueError, match="NUL"):
        security.safe_path("a\x00b")


def test_allowed_roots(tmp_path, monkeypatch):
    monkeypatch.setattr(security, "ALLOWED_ROOTS", [tmp_path])
    assert security.safe_path(tmp_path / "in" / "x.csv") == tmp_path.resolve() / "in" / "x.csv"
    with pytest.raises(ValueError, match="outside the allowed folders"):
        security.safe_path(tmp_path / ".." / "escape.csv")


@pytest.mark.parametrize(
    "name,expected",
    [("data.csv", "data.csv"), ("url_data.json", "url_data.json"), ("t.xlsx", "t.xlsx"), ("report", "report"),
     ("../../etc/passwd", "passwd"), ("a\\b\\c.txt", "c.txt"), ("..", "download"), ("", "download"),
     (".hidden", "hidden"), ("we ird$name\x07.csv", "we ird_name.csv")],
)
def test_sanitize_filename(name, expected):
    assert security.sanitize_filename(name) == expected
