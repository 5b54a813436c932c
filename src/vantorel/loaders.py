"""File characterisation used by the input builder.

``characterize_csv(path)`` reads the start of a delimited text file and
returns ``{"header": bool, "fieldSeparator": str, "skipLines": int}``, or ``{}``
when the file cannot be read (a FIFO or a device is not read at all) or no
separator among ``, ; TAB |`` fits. The
dialect comes from ``csv.Sniffer``; when both ``,`` and ``;`` split every line
evenly, ``;`` is taken, as ``,`` is then the decimal mark. ``skipLines``
counts the leading lines (blank lines, or preamble lines without the
separator) that come before the table.

The header is decided column by column, which holds on files of two or three
lines too (``csv.Sniffer.has_header`` needs many rows to vote): a column whose
values are all numbers votes for a header when its first cell is a text and
against one when its first cell is a number. Other columns do not vote, and a
tie, or no vote at all, takes a header, as pandas does.
"""

from __future__ import annotations

import csv
import io
import re

from vantorel.security import open_input

_SEPARATORS = ",;\t|"
_SAMPLE_BYTES = 16 * 1024
_SAMPLE_LINES = 20
# A decimal number, with a point or a comma as the decimal mark.
_NUMBER = re.compile(r"[+-]?(?:\d+(?:[.,]\d*)?|[.,]\d+)(?:[eE][+-]?\d+)?")


def _table_start(lines: list[str], sep: str) -> int:
    """Index of the first line that holds the separator as often as most lines do."""
    counts = [line.count(sep) for line in lines]
    usual = max(set(c for c in counts if c), key=counts.count, default=0)
    for index, count in enumerate(counts):
        if usual and count == usual:
            return index
    return 0


def _is_number(cell: str) -> bool:
    return _NUMBER.fullmatch(cell.strip()) is not None


def _has_header(rows: list[list[str]]) -> bool:
    """Whether the first row names the columns (see the module docstring)."""
    if len(rows) < 2:
        return True
    first, body = rows[0], rows[1:]
    votes = 0
    for index, name in enumerate(first):
        values = [row[index] for row in body if index < len(row) and row[index].strip()]
        if not name.strip() or not values or not all(_is_number(value) for value in values):
            continue
        votes += -1 if _is_number(name) else 1
    return votes >= 0


def _splits_evenly(lines: list[str], sep: str, dialect) -> bool:
    counts = {len(row) for row in _rows(lines, sep, dialect)}
    return len(counts) == 1 and counts.pop() > 1


def _rows(lines: list[str], sep: str, dialect) -> list[list[str]]:
    reader = csv.reader((line for line in lines if line.strip()), delimiter=sep,
                        quotechar=dialect.quotechar or '"', skipinitialspace=dialect.skipinitialspace)
    return list(reader)


def characterize_csv(path) -> dict:
    try:
        # Opened without waiting: a FIFO or a device is never read.
        with open_input(path) as raw, io.TextIOWrapper(raw, newline="", encoding="utf-8", errors="replace") as handle:
            sample = handle.read(_SAMPLE_BYTES)
    except (OSError, ValueError):
        return {}
    lines = sample.splitlines()
    if len(sample) == _SAMPLE_BYTES and len(lines) > 1:
        lines = lines[:-1]  # the last line may be cut short
    lines = lines[:_SAMPLE_LINES]
    if not any(line.strip() for line in lines):
        return {}
    sniffer = csv.Sniffer()
    # A preamble (title, export notes) confuses the sniffer: drop leading lines
    # until the rest reads as one table.
    dialect = None
    for start in range(len(lines)):
        body = "\n".join(line for line in lines[start:] if line.strip())
        if not body:
            break
        try:
            dialect = sniffer.sniff(body, delimiters=_SEPARATORS)
            break
        except csv.Error:
            continue
    if dialect is None:
        return {}
    sep = dialect.delimiter
    skip = _table_start(lines, sep)
    try:
        if sep == "," and _splits_evenly(lines[skip:], ";", dialect):
            sep = ";"
            skip = _table_start(lines, sep)
        header = _has_header(_rows(lines[skip:], sep, dialect))
    except csv.Error:
        header = True
    return {"header": header, "fieldSeparator": sep, "skipLines": skip}
