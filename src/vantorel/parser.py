"""Stand-in for the transform-graph spec reader: the sheet-name sanitiser.

``_sanitize_name(sheet)`` turns a sheet name into an identifier-safe text: the
name's text form with every character outside ``[A-Za-z0-9_]`` replaced by
``_``, and the prefix ``s_`` when the result is empty or starts with a digit.
The same name always gives the same text.
"""

from __future__ import annotations

import re

_UNSAFE = re.compile(r"[^A-Za-z0-9_]")


def _sanitize_name(sheet) -> str:
    name = _UNSAFE.sub("_", str(sheet))
    if not name or name[0].isdigit():
        name = "s_" + name
    return name
