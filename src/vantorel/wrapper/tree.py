"""Entries of the project folder, handled without following links."""

from __future__ import annotations

import os
import shutil
import stat
from pathlib import Path

from vantorel.wrapper.layout import VIZ_FOLDER


def remove_entry(path) -> None:
    """Removes an entry without following it: a link goes, what it points to stays."""
    if stat.S_ISDIR(os.lstat(path).st_mode):
        shutil.rmtree(path)
    else:
        os.unlink(path)


def real_folder(path: Path) -> None:
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        os.mkdir(path)
        return
    if not stat.S_ISDIR(info.st_mode):  # a link, a file
        remove_entry(path)
        os.mkdir(path)


def holds(path: Path, data: bytes) -> bool:
    """Whether the regular file at ``path`` holds exactly ``data`` (a link never does)."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return False
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return False
        return f.read(len(data) + 1) == data


def prune(folder: Path, prefix: str, files: dict, folders: set) -> None:
    with os.scandir(folder) as entries:
        found = list(entries)
    for entry in found:
        relative = prefix + entry.name
        if relative in files:
            if not entry.is_file(follow_symlinks=False):
                remove_entry(entry.path)
        elif relative in folders:
            if not entry.is_dir(follow_symlinks=False):
                remove_entry(entry.path)
            elif relative != "data":
                prune(Path(entry.path), relative + "/", files, folders)
        elif relative == VIZ_FOLDER and entry.is_dir(follow_symlinks=False):
            # Kedro-Viz's run outputs (stats.json and the like) are written in
            # place: only regular files with no other name stay.
            with os.scandir(entry.path) as viz_entries:
                for viz_entry in list(viz_entries):
                    if not viz_entry.is_file(follow_symlinks=False) or viz_entry.stat(
                            follow_symlinks=False).st_nlink > 1:
                        remove_entry(viz_entry.path)
        else:
            remove_entry(entry.path)
