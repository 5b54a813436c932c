"""Path and file-name guards used wherever a path or a name comes from outside.

``safe_path(p, allowed_roots=None)`` turns a str or Path into an absolute Path
(``~`` expanded, ``..`` resolved, the target need not exist). It refuses, with
ValueError, a path holding a NUL character and, when ``allowed_roots`` is given,
one that lies outside every root.

``sanitize_filename(name)`` keeps the last component after ``/`` or ``\\``,
drops control characters, turns every character outside ``[A-Za-z0-9._ -]``
into ``_`` and strips leading dots and spaces; an empty result, ``.`` or ``..``
becomes ``download``.

Writes into a workspace. A workspace folder may have been written by someone
else, links included, so every write, move and delete into it goes through one
of these, right before it happens. ``root`` is the folder the caller trusts
(the workspace the host named); everything below it is checked.

``checked_target(path, root, replace_links=False)`` returns ``path`` made
absolute without following links, after checking that it lies inside ``root``
and that every folder between them is a real folder (missing ones are
created) and that ``path`` itself is not a link, nor a file with other names
(a hard link). A link met on the way is refused with ValueError naming it or,
with ``replace_links``, removed (the link itself, never what it points to).

``checked_folder(path, root, replace_links=False)`` does the same for a
folder and creates it when it is missing.

``replacing(path, root)`` is a context manager for writing a whole file: it
yields a new temporary file beside ``path`` and, when the block succeeds,
renames it over ``path``. A link at ``path`` is replaced by the file, never
written through; a failed block leaves ``path`` as it was.

``is_plain_file(path, root)`` tells, for reading, whether ``path`` is a
regular file inside ``root`` reached without any link.

``WORKSPACE_OWN_NAMES`` are the names a workspace keeps for itself: its spec
file, its VisuSpec file, the generated project and the statistics store.
``is_workspace_own(path, workspace)`` tells whether ``path`` (links resolved)
is one of them or lies in them, except the generated project's data files,
which are run outputs.
"""

from __future__ import annotations

import contextlib
import os
import re
import secrets
import stat
from pathlib import Path

_UNSAFE = re.compile(r"[^A-Za-z0-9._ -]")
_CONTROL = re.compile(r"[\x00-\x1f\x7f]")

WORKSPACE_OWN_NAMES = ("vantorel.xml", "specifications.xml", "pipeline", ".vantorel")


def _text(p) -> str:
    text = os.fspath(p)
    if isinstance(text, bytes):
        text = os.fsdecode(text)
    if "\x00" in text:
        raise ValueError("Path contains a NUL character.")
    return text


def safe_path(p, allowed_roots=None) -> Path:
    text = _text(p)
    resolved = Path(text).expanduser().resolve(strict=False)
    if allowed_roots:
        roots = [Path(os.fspath(r)).expanduser().resolve(strict=False) for r in allowed_roots]
        if not any(resolved == r or r in resolved.parents for r in roots):
            raise ValueError(f"Path is outside the allowed folders: {text}")
    return resolved


def sanitize_filename(name) -> str:
    text = re.split(r"[/\\]", str(name))[-1]
    text = _CONTROL.sub("", text)
    text = _UNSAFE.sub("_", text)
    text = text.lstrip(". ")
    if text in ("", ".", ".."):
        return "download"
    return text


# --- writes into a workspace -------------------------------------------------------


def _parts_below(path, root) -> tuple[Path, tuple[str, ...]]:
    """``root`` made absolute and the names leading from it to ``path``, both without following links."""
    root_abs = os.path.abspath(_text(root))
    target = os.path.abspath(_text(path))
    relative = os.path.relpath(target, root_abs)
    if relative in (os.curdir, os.pardir) or relative.startswith(os.pardir + os.sep) or os.path.isabs(relative):
        raise ValueError(f"{target} is not inside {root_abs}.")
    return Path(root_abs), Path(relative).parts


def _mode(path: Path):
    """The entry's lstat mode, or None when there is none."""
    try:
        return os.lstat(path).st_mode
    except (FileNotFoundError, NotADirectoryError):
        return None


def _drop_link(link: Path, root: Path, replace_links: bool) -> None:
    if not replace_links:
        raise ValueError(f"Refused to follow the link {link}: writes stay inside {root}.")
    os.unlink(link)  # the link itself, never what it points to


def _real_folders(root: Path, names, replace_links: bool) -> Path:
    folder = root
    for name in names:
        folder = folder / name
        mode = _mode(folder)
        if mode is not None and stat.S_ISLNK(mode):
            _drop_link(folder, root, replace_links)
            mode = None
        if mode is None:
            os.mkdir(folder)  # never follows a link: an existing name fails
        elif not stat.S_ISDIR(mode):
            raise NotADirectoryError(f"{folder} is not a folder.")
    return folder


def checked_target(path, root, replace_links: bool = False) -> Path:
    root_abs, names = _parts_below(path, root)
    target = _real_folders(root_abs, names[:-1], replace_links) / names[-1]
    try:
        info = os.lstat(target)
    except (FileNotFoundError, NotADirectoryError):
        return target
    # A file with other names (a hard link) is written through just like a link.
    if stat.S_ISLNK(info.st_mode) or (not stat.S_ISDIR(info.st_mode) and info.st_nlink > 1):
        _drop_link(target, root_abs, replace_links)
    return target


def checked_folder(path, root, replace_links: bool = False) -> Path:
    root_abs, names = _parts_below(path, root)
    return _real_folders(root_abs, names, replace_links)


@contextlib.contextmanager
def replacing(path, root):
    root_abs, names = _parts_below(path, root)
    target = _real_folders(root_abs, names[:-1], False) / names[-1]
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
    while True:
        temporary = target.with_name(f".{target.name}.{secrets.token_hex(6)}.tmp")
        try:
            os.close(os.open(temporary, flags, 0o666))
            break
        except FileExistsError:
            continue
    try:
        yield temporary
        os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


def is_plain_file(path, root) -> bool:
    root_abs, names = _parts_below(path, root)
    entry, mode = root_abs, None
    for name in names:
        entry = entry / name
        mode = _mode(entry)
        if mode is None or stat.S_ISLNK(mode):
            return False
    return mode is not None and stat.S_ISREG(mode)


def is_workspace_own(path, workspace) -> bool:
    workspace = Path(_text(workspace)).resolve()
    try:
        names = Path(_text(path)).resolve().relative_to(workspace).parts
    except ValueError:
        return False
    if not names:
        return True
    if names[0] not in WORKSPACE_OWN_NAMES:
        return False
    if names[0] != "pipeline":
        return True
    # Files under pipeline/data are run outputs and inputs; the folders themselves are not.
    return len(names) < 3 or names[1] != "data" or names[2:] == ("inputs",)
