"""The project folder made to hold exactly the builder's files.

Every folder is opened from the one above it (``vantorel.security``), never
through a link, and entries are removed, read and replaced by name from their
held folder: a link planted in the project, or swapped in by another process
while the build runs, is removed or replaced, never followed.
"""

from __future__ import annotations

import os
import stat
from pathlib import Path

from vantorel.security import Folder, hold_folder
from vantorel.wrapper.layout import VIZ_FOLDER


def real_folder(parent: Folder, name: str) -> Folder:
    """The folder ``name`` in ``parent``, held open; a link or a file in its place
    is removed first."""
    info = parent.lstat(name)
    if info is not None and not stat.S_ISDIR(info.st_mode):
        parent.remove(name)
    return parent.folder(name, create=True, replace_links=True)


def holds(folder: Folder, name: str, data: bytes) -> bool:
    """Whether the regular file ``name`` holds exactly ``data`` (a link never does)."""
    try:
        fd = folder.open(name, os.O_RDONLY | os.O_NONBLOCK)
    except OSError:
        return False
    with os.fdopen(fd, "rb") as file:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return False
        return file.read(len(data) + 1) == data


def prune(folder: Folder, prefix: str, files: dict, folders: set) -> None:
    with folder.scandir() as entries:
        found = list(entries)
    for entry in found:
        relative = prefix + entry.name
        if relative in files:
            if not entry.is_file(follow_symlinks=False):
                folder.remove(entry.name)
        elif relative in folders:
            if not entry.is_dir(follow_symlinks=False):
                folder.remove(entry.name)
            elif relative != "data":
                with folder.folder(entry.name) as inner:
                    prune(inner, relative + "/", files, folders)
        elif relative == VIZ_FOLDER and entry.is_dir(follow_symlinks=False):
            # Kedro-Viz's run outputs (stats.json and the like) are written in
            # place: only regular files with no other name stay.
            with folder.folder(entry.name) as viz:
                with viz.scandir() as viz_entries:
                    for viz_entry in list(viz_entries):
                        if not viz_entry.is_file(follow_symlinks=False) or viz_entry.stat(
                                follow_symlinks=False).st_nlink > 1:
                            viz.remove(viz_entry.name)
        else:
            folder.remove(entry.name)


def match_tree(workspace: Path, project_name: str, files: dict[str, str | bytes], folders: set[str]) -> None:
    """Makes ``<workspace>/<project_name>`` hold exactly ``files`` (relative path ->
    text or bytes) and ``folders``, keeping what ``data/`` holds and the regular files of
    ``.viz/``. Files that already hold their text are left as they are."""
    with hold_folder(workspace, workspace, create=True) as top, real_folder(top, project_name) as project:
        prune(project, "", files, folders)
        held = {"": project}
        try:
            for relative in sorted(folders, key=lambda f: f.count("/")):
                parent, _, name = relative.rpartition("/")
                held[relative] = real_folder(held[parent], name)
            for relative, text in files.items():
                parent, _, name = relative.rpartition("/")
                folder = held[parent]
                data = text if isinstance(text, bytes) else text.encode("utf-8")
                if not holds(folder, name, data):
                    with folder.replacing(name) as file:
                        file.write(data)
        finally:
            for relative, folder in held.items():
                if relative:
                    folder.close()
