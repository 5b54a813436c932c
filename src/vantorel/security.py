"""Path and file-name guards.

``safe_path(p)`` turns a caller's path into an absolute path object (which need
not exist yet): ``~`` expanded, symbolic links and ``..`` resolved. It refuses a
NUL character, and, when ``ALLOWED_ROOTS`` names folders, any path that does not
lie inside one of them.

``sanitize_filename(name)`` keeps the last component of a name that came from
outside (a server, a URL) and makes it a plain file name.
"""

from __future__ import annotations

import os
import re
from pathlib import Path

# Folders that paths must stay inside; empty means no restriction.
ALLOWED_ROOTS: list[str | os.PathLike] = []

_UNSAFE_CHARS = re.compile(r"[^A-Za-z0-9._ -]")
_CONTROL_CHARS = re.compile(r"[\x00-\x1f\x7f]")


def safe_path(p: str | os.PathLike) -> Path:
    text = os.fspath(p)
    if isinstance(text, bytes):
        text = os.fsdecode(text)
    if "\x00" in text:
        raise ValueError("Path contains a NUL character.")
    path = Path(text).expanduser().resolve(strict=False)
    if ALLOWED_ROOTS:
        roots = [Path(r).expanduser().resolve(strict=False) for r in ALLOWED_ROOTS]
        if not any(path == root or root in path.parents for root in roots):
            raise ValueError(f"Path '{path}' is outside the allowed folders.")
    return path


def sanitize_filename(name: str) -> str:
    last = re.split(r"[/\\]", str(name))[-1]
    last = _CONTROL_CHARS.sub("", last)
    last = _UNSAFE_CHARS.sub("_", last).lstrip(". ")
    if last in ("", ".", ".."):
        return "download"
    return last
