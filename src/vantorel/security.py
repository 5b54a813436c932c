"""Path and file-name guards used wherever a path or a name comes from outside.

``safe_path(p, allowed_roots=None)`` turns a str or Path into an absolute Path
(``~`` expanded, ``..`` resolved, the target need not exist). It refuses, with
ValueError, a path holding a NUL character and, when ``allowed_roots`` is given,
one that lies outside every root.

``sanitize_filename(name)`` keeps the last component after ``/`` or ``\\``,
drops control characters, turns every character outside ``[A-Za-z0-9._ -]``
into ``_`` and strips leading dots and spaces; an empty result, ``.`` or ``..``
becomes ``download``.
"""

from __future__ import annotations

import os
import re
from pathlib import Path

_UNSAFE = re.compile(r"[^A-Za-z0-9._ -]")
_CONTROL = re.compile(r"[\x00-\x1f\x7f]")


def safe_path(p, allowed_roots=None) -> Path:
    text = os.fspath(p)
    if isinstance(text, bytes):
        text = os.fsdecode(text)
    if "\x00" in text:
        raise ValueError("Path contains a NUL character.")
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
