"""Path and file-name guards of the security stand-in, and the checks of writes into a folder
that may hold links planted by someone else."""

import os
from pathlib import Path

import pytest

from vantorel.security import (
    checked_folder,
    checked_target,
    is_plain_file,
    is_workspace_own,
    replacing,
    safe_path,
    sanitize_filename,
)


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


@pytest.fixture
def root(tmp_path):
    """A trusted folder holding a link to a folder outside it and a link to a file outside it."""
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "precious.txt").write_text("precious")
    root = tmp_path / "root"
    (root / "real").mkdir(parents=True)
    (root / "real" / "file.txt").write_text("inside")
    (root / "folder_link").symlink_to(outside, target_is_directory=True)
    (root / "real" / "file_link").symlink_to(outside / "precious.txt")
    os.link(outside / "precious.txt", root / "real" / "hard_link")
    return root


def outside_untouched(root):
    outside = root.parent / "outside"
    return [p.name for p in outside.iterdir()] == ["precious.txt"] and (outside / "precious.txt").read_text() == "precious"


@pytest.mark.parametrize("relative, created", [("real/new.txt", []), ("a/b/new.txt", ["a", "a/b"]),
                                                ("real/file.txt", [])])
def test_checked_target_inside(root, relative, created):
    assert checked_target(root / relative, root) == root / relative
    assert all((root / folder).is_dir() for folder in created)
    assert checked_target(str(root / "x" / ".." / "real" / "y"), str(root)) == root / "real" / "y"


@pytest.mark.parametrize("relative", ["folder_link/new.txt", "folder_link/deep/new.txt", "real/file_link",
                                      "real/hard_link"])
def test_checked_target_refuses_or_replaces_links(root, relative):
    with pytest.raises(ValueError, match="Refused to follow the link .*_link"):
        checked_target(root / relative, root)
    assert outside_untouched(root)
    assert checked_target(root / relative, root, replace_links=True) == root / relative
    assert outside_untouched(root)
    link = root / relative.split("/")[0] if relative.startswith("folder_link") else root / relative
    assert not link.is_symlink() and (link.is_dir() or not link.exists())


@pytest.mark.parametrize("path", ["../escape.txt", "real/../../escape.txt", "/etc/passwd", ".", "a\x00b"])
def test_checked_target_outside_the_root(root, path):
    target = path if path.startswith("/") else os.path.join(root, path)
    with pytest.raises(ValueError):
        checked_target(target, root)


def test_checked_target_and_folder_need_folders(root):
    with pytest.raises(NotADirectoryError):
        checked_target(root / "real" / "file.txt" / "x", root)
    assert checked_folder(root / "n" / "m", root) == root / "n" / "m" and (root / "n" / "m").is_dir()
    with pytest.raises(ValueError, match="folder_link"):
        checked_folder(root / "folder_link", root)


class TestReplacing:
    def test_a_link_is_replaced_by_the_file(self, root):
        with replacing(root / "real" / "file_link", root) as temporary:
            assert temporary.parent == root / "real" and temporary.exists()
            temporary.write_text("new")
        assert not (root / "real" / "file_link").is_symlink()
        assert (root / "real" / "file_link").read_text() == "new" and outside_untouched(root)

    def test_a_failed_write_leaves_the_file_and_no_temporary(self, root):
        with pytest.raises(RuntimeError):
            with replacing(root / "real" / "file.txt", root) as temporary:
                temporary.write_text("half")
                raise RuntimeError("stop")
        assert sorted(p.name for p in (root / "real").iterdir()) == ["file.txt", "file_link", "hard_link"]
        assert (root / "real" / "file.txt").read_text() == "inside"

    def test_a_linked_folder_is_refused(self, root):
        with pytest.raises(ValueError, match="folder_link"):
            with replacing(root / "folder_link" / "new.txt", root):
                pass
        assert outside_untouched(root)


@pytest.mark.parametrize("relative, plain", [("real/file.txt", True), ("real/file_link", False),
                                             ("folder_link/precious.txt", False), ("real", False),
                                             ("real/missing", False)])
def test_is_plain_file(root, relative, plain):
    assert is_plain_file(root / relative, root) is plain


@pytest.mark.parametrize("relative, own", [
    ("vantorel.xml", True), ("specifications.xml", True), (".vantorel/metadata.json", True), ("pipeline", True),
    ("pipeline/conf/base/catalog.yml", True), ("pipeline/data", True), ("pipeline/data/inputs", True),
    ("", True), ("pipeline/data/cheap.parquet", False), ("pipeline/data/inputs/1.parquet", False),
    ("pipeline/data/x_partitioned/p.parquet", False), ("sales.csv", False), ("sub/vantorel.xml", False),
    ("spec_link", True),
])
def test_is_workspace_own(tmp_path, relative, own):
    (tmp_path / "vantorel.xml").write_text("<spec/>")
    (tmp_path / "spec_link").symlink_to(tmp_path / "vantorel.xml")
    assert is_workspace_own(tmp_path / relative, tmp_path) is own
    assert is_workspace_own(tmp_path.parent / "elsewhere.xml", tmp_path) is False
