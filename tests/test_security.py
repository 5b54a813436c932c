"""Path and file-name guards of the security stand-in, and the writes, moves, deletes and
reads of files in a folder that may hold links planted by someone else."""

import os
import stat
from pathlib import Path

import pytest

from hostile import run_fresh
from vantorel.security import (
    InputPath,
    check_input,
    checked_folder,
    hold_folder,
    is_inside,
    is_plain_file,
    is_workspace_own,
    move,
    open_file,
    open_input,
    read_file,
    remove,
    replacing,
    safe_path,
    sanitize_filename,
    write_file,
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


class TestReplacing:
    @pytest.mark.parametrize("relative", ["real/file_link", "real/hard_link", "real/file.txt", "new/deep/file.txt"])
    def test_the_file_is_replaced_never_written_through(self, root, relative):
        with replacing(root / relative, root) as file:
            file.write(b"new")
        assert not (root / relative).is_symlink() and os.stat(root / relative).st_nlink == 1
        assert (root / relative).read_bytes() == b"new" and outside_untouched(root)

    def test_a_failed_write_leaves_the_file_and_no_temporary(self, root):
        with pytest.raises(RuntimeError):
            with replacing(root / "real" / "file.txt", root) as file:
                file.write(b"half")
                raise RuntimeError("stop")
        assert sorted(p.name for p in (root / "real").iterdir()) == ["file.txt", "file_link", "hard_link"]
        assert (root / "real" / "file.txt").read_text() == "inside"

    @pytest.mark.parametrize("relative", ["folder_link/new.txt", "folder_link/deep/new.txt"])
    def test_a_linked_folder_is_refused_or_replaced(self, root, relative):
        with pytest.raises(ValueError, match="^Refused to follow the link .*folder_link: writes stay inside"):
            with replacing(root / relative, root):
                pass
        assert outside_untouched(root)
        write_file(root / relative, root, b"x", replace_links=True)
        assert not (root / "folder_link").is_symlink() and (root / relative).read_bytes() == b"x"
        assert outside_untouched(root)

    def test_a_file_written_again_keeps_its_permissions(self, root):
        os.chmod(root / "real" / "file.txt", 0o640)
        write_file(root / "real" / "file.txt", root, b"again")
        assert stat.S_IMODE(os.stat(root / "real" / "file.txt").st_mode) == 0o640

    @pytest.mark.parametrize("path", ["../escape.txt", "real/../../escape.txt", "/etc/passwd", ".", "a\x00b",
                                      "real/" + "n" * 256])
    def test_paths_that_leave_the_root_or_name_nothing(self, root, path):
        target = path if path.startswith("/") else os.path.join(root, path)
        with pytest.raises(ValueError):
            write_file(target, root, b"x")
        assert outside_untouched(root)

    def test_missing_root_is_not_made(self, tmp_path):
        with pytest.raises(FileNotFoundError):
            write_file(tmp_path / "none" / "f.txt", tmp_path / "none", b"x")
        assert not (tmp_path / "none").exists()

    def test_a_folder_in_the_way_is_not_a_folder(self, root):
        with pytest.raises(NotADirectoryError, match="file.txt is not a folder"):
            write_file(root / "real" / "file.txt" / "x", root, b"x")
        with pytest.raises(IsADirectoryError, match="real is a folder: no file replaces it"):
            write_file(root / "real", root, b"x")
        assert sorted(p.name for p in root.iterdir()) == ["folder_link", "real"]


class TestRemoveAndMove:
    @pytest.mark.parametrize("relative, removed, left", [
        ("real", True, ["folder_link"]),
        ("real/file_link", True, ["file.txt", "hard_link"]),
        ("folder_link", True, ["real"]),
        ("folder_link/precious.txt", True, ["real"]),  # the link on the way goes, not what lies behind it
        ("missing/x", False, ["folder_link", "real"]),
    ])
    def test_remove_never_follows_a_link(self, root, relative, removed, left):
        assert remove(root / relative, root) is removed
        folder = root / "real" if relative == "real/file_link" else root
        assert sorted(p.name for p in folder.iterdir()) == left and outside_untouched(root)

    def test_move_renames_without_replacing(self, root):
        move(root / "real" / "file.txt", root / "in" / "f.txt", root)
        assert (root / "in" / "f.txt").read_text() == "inside" and not (root / "real" / "file.txt").exists()
        (root / "real" / "other.txt").write_text("other")
        with pytest.raises(FileExistsError):
            move(root / "real" / "other.txt", root / "in" / "f.txt", root)
        assert (root / "in" / "f.txt").read_text() == "inside"

    @pytest.mark.parametrize("source, target, error", [
        ("real/file_link", "in/x", "Refused to follow the link"),
        ("folder_link/precious.txt", "in/x", "Refused to follow the link"),
        ("real/file.txt", "folder_link/x", "Refused to follow the link"),
        ("real", "in/x", "is a folder, not a file"),
    ])
    def test_move_refuses_links_and_folders(self, root, source, target, error):
        with pytest.raises(ValueError, match=error):
            move(root / source, root / target, root)
        assert outside_untouched(root) and (root / "real" / "file.txt").read_text() == "inside"


class TestReads:
    def test_a_regular_file_is_read(self, root):
        assert read_file(root / "real" / "file.txt", root) == b"inside"
        assert read_file(root / "real" / "file.txt") == b"inside"

    @pytest.mark.parametrize("relative, root_given, message", [
        ("real/file_link", True, "is reached through a link"),
        ("real/file_link", False, "is reached through a link"),
        ("folder_link/precious.txt", True, "is reached through a link"),
        ("real", True, "is a folder, not a regular file"),
        ("real/file.txt/x", True, "cannot be read: .*file.txt is not a folder"),
    ])
    def test_anything_else_is_refused_naming_the_file(self, root, relative, root_given, message):
        with pytest.raises(ValueError, match=f"^Spec file '{root / relative}' {message}"):
            read_file(root / relative, root if root_given else None, what="Spec file")

    def test_missing_and_too_large(self, root):
        with pytest.raises(FileNotFoundError):
            read_file(root / "real" / "missing", root)
        with pytest.raises(ValueError, match="larger than the 5 bytes"):
            read_file(root / "real" / "file.txt", root, limit=5)

    @pytest.mark.parametrize("special", ["fifo", "/dev/zero", "/dev/null"])
    def test_special_files_are_refused_never_waited_on(self, tmp_path, special):
        path = tmp_path / "special"
        if special == "fifo":
            os.mkfifo(path)
        code = f"""
            import os
            from vantorel.security import read_file, open_input, check_input
            for call in (lambda: read_file({str(path)!r}), lambda: read_file({special!r}),
                         lambda: open_input({str(path)!r}), lambda: open_input({special!r})):
                try:
                    call()
                    print("read")
                except (ValueError, FileNotFoundError) as error:
                    print(type(error).__name__, error)
        """
        lines = run_fresh(code, timeout=60)
        if special == "fifo":
            assert lines[0] == f"ValueError File '{path}' is a FIFO, not a regular file."
            assert lines[2] == f"ValueError Input '{path}' is a FIFO, not a data file."
        else:
            assert lines[1].startswith(f"ValueError File '{special}' is a character device")
            assert lines[3] == f"ValueError Input '{special}' is a character device, not a data file."

    def test_inputs_follow_links_to_regular_files(self, root):
        with open_input(root / "real" / "file_link") as file:
            assert file.read() == b"precious"
        check_input(root / "real" / "missing")  # left to whoever reads it


class TestHeldFolder:
    def test_entries_are_reached_from_the_held_folder(self, root, tmp_path):
        with hold_folder(root / "real", root) as folder:
            os.rename(root / "real", root / "moved")
            (root / "real").symlink_to(root.parent / "outside", target_is_directory=True)
            with folder.create("made.txt") as file:
                file.write(b"made")
        assert (root / "moved" / "made.txt").read_bytes() == b"made" and outside_untouched(root)

    def test_create_never_takes_an_existing_name(self, root):
        with hold_folder(root / "real", root) as folder:
            for name in ("file.txt", "file_link"):
                with pytest.raises(FileExistsError):
                    folder.create(name)
        assert outside_untouched(root)

    def test_the_openat2_and_the_walk_agree(self, root, monkeypatch):
        import vantorel.security as security

        found = []
        for kernel in (security._calls(), (None, *security._calls()[1:])):
            monkeypatch.setattr(security, "_kernel", kernel)
            with hold_folder(root / "real", root) as folder:
                found.append(sorted(entry.name for entry in folder.scandir()))
            with pytest.raises(ValueError, match="folder_link"):
                hold_folder(root / "folder_link", root)
        assert found[0] == found[1] == ["file.txt", "file_link", "hard_link"]


@pytest.mark.parametrize("relative, plain", [("real/file.txt", True), ("real/file_link", False),
                                             ("folder_link/precious.txt", False), ("real", False),
                                             ("real/missing", False)])
def test_is_plain_file(root, relative, plain):
    assert is_plain_file(root / relative, root) is plain


def test_checked_folder(root):
    assert checked_folder(root / "n" / "m", root) == root / "n" / "m" and (root / "n" / "m").is_dir()
    with pytest.raises(ValueError, match="folder_link"):
        checked_folder(root / "folder_link", root)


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


# --- the one answer to "is this path inside that folder" --------------------------------------------

@pytest.mark.parametrize("path, folder, follow_links, inside", [
    ("/ws/a.csv", "/ws", False, True),
    ("/ws", "/ws", False, True),  # the folder itself
    ("/ws/", "/ws", False, True),
    ("/ws/a", "/ws/", False, True),  # trailing slashes change nothing
    ("/ws//a/./b", "/ws", False, True),
    ("/ws2/a.csv", "/ws", False, False),  # a longer name is no folder below
    ("/ws2", "/ws", False, False),
    ("/w", "/ws", False, False),
    ("/ws/../etc/passwd", "/ws", False, False),
    ("/ws/a/../../ws/b", "/ws", False, True),
    ("/ws/a/../..", "/ws", False, False),
    ("/", "/ws", False, False),
    ("/anything", "/", False, True),
    ("{root}/folder_link/precious.txt", "{root}", False, True),  # by the names, the link is inside
    ("{root}/folder_link/precious.txt", "{root}", True, False),  # resolved, it leads out
    ("{root}/real/file_link", "{root}/real", True, False),
    ("{root}/real/file.txt", "{root}/real", True, True),
    ("{outside}/precious.txt", "{root}/folder_link", True, True),  # the folder itself resolved as well
])
def test_is_inside(root, path, folder, follow_links, inside):
    names = {"root": str(root), "outside": str(root.parent / "outside")}
    assert is_inside(path.format(**names), folder.format(**names), follow_links=follow_links) is inside
    assert is_inside(Path(path.format(**names)), Path(folder.format(**names)), follow_links=follow_links) is inside


def test_is_inside_relative_paths_and_nul(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert is_inside("ws/a", tmp_path / "ws") and not is_inside("ws2/a", "ws")
    with pytest.raises(ValueError, match="NUL"):
        is_inside("ws/a\x00b", "ws")


# --- the door for files a spec, data or a node names --------------------------------------------------

class TestOpenFile:
    @pytest.mark.parametrize("path", ["real/file.txt", "{root}/real/file.txt", "real/sub/../file.txt"])
    def test_a_file_beneath_the_root_is_read(self, root, path):
        with open_file(path.format(root=root), root) as file:
            assert file.read() == b"inside"

    @pytest.mark.parametrize("path, message", [
        ("real/file_link", "'{root}/real/file_link' is reached through a link"),
        ("folder_link/precious.txt", "'{root}/folder_link/precious.txt' is reached through a link"),
        ("../outside/precious.txt", "'../outside/precious.txt' is not a file inside {root}"),
        ("{root}/../outside/precious.txt", "'{root}/../outside/precious.txt' is not a file inside {root}"),
        ("{root}2/x", "'{root}2/x' is not a file inside {root}"),
        (".", "'.' is not a file inside {root}"),
        ("real", "'{root}/real' is a folder, not a data file."),
    ])
    def test_anything_else_is_refused_naming_it(self, root, monkeypatch, path, message):
        import vantorel.security as security

        # The same answers from openat2 and from the walk one name at a time.
        for kernel in (security._calls(), (None, *security._calls()[1:])):
            monkeypatch.setattr(security, "_kernel", kernel)
            with pytest.raises(ValueError) as refused:
                open_file(path.format(root=root), root)
            assert str(refused.value).startswith("Input " + message.format(root=root))
        assert outside_untouched(root)

    def test_without_a_root_links_are_followed(self, root):
        with open_file(root / "real" / "file_link") as file:
            assert file.read() == b"precious"
        with pytest.raises(FileNotFoundError):
            open_file("real/missing", root)

    def test_an_input_path_remembers_its_root(self, root):
        import pickle

        path = InputPath(root / "real" / "file_link", root)
        assert path == str(root / "real" / "file_link") and pickle.loads(pickle.dumps(path)).root == str(root)
        with pytest.raises(ValueError, match="is reached through a link"):
            open_file(path)
        with pytest.raises(ValueError, match="is reached through a link"):
            open_input(pickle.loads(pickle.dumps(path)))
        with open_file(InputPath(root / "real" / "file_link")) as file:  # no root: an absolute location
            assert file.read() == b"precious"

    @pytest.mark.parametrize("special", ["fifo", "/dev/zero"])
    def test_special_files_beneath_a_root_are_never_waited_on(self, tmp_path, special):
        if special == "fifo":
            os.mkfifo(tmp_path / "special")
            path, kind = tmp_path / "special", "a FIFO"
        else:
            path, kind = Path(special), "a character device"
        lines = run_fresh(f"""
            from vantorel.security import open_file
            for root in ({str(path.parent)!r}, None):
                try:
                    open_file({str(path)!r}, root, what="Volume")
                    print("read")
                except ValueError as error:
                    print(error)
        """, timeout=60)
        assert lines == [f"Volume '{path}' is {kind}, not a data file."] * 2
