"""File characterisation used by the input builder.

``characterize_csv(path)`` reads the start of a delimited text file and
returns ``{"header": bool, "fieldSeparator": str, "skipLines": int}``, or ``{}``
when the file cannot be read or no separator among ``, ; TAB |`` fits. The
dialect and the header come from ``csv.Sniffer``; ``skipLines`` counts the
leading lines (blank lines, or preamble lines without the separator) that
come before the table.
"""

from __future__ import annotations

import csv

_SEPARATORS = ",;\t|"
_SAMPLE_BYTES = 16 * 1024
_SAMPLE_LINES = 20


def _table_start(lines: list[str], sep: str) -> int:
    """Index of the first line that holds the separator as often as most lines do."""
    counts = [line.count(sep) for line in lines]
    usual = max(set(c for c in counts if c), key=counts.count, default=0)
    for index, count in enumerate(counts):
        if usual and count == usual:
            return index
    return 0


def characterize_csv(path) -> dict:
    try:
        with open(path, newline="", encoding="utf-8", errors="replace") as handle:
            sample = handle.read(_SAMPLE_BYTES)
    except OSError:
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
    table = "\n".join(lines[skip:])
    try:
        header = sniffer.has_header(table)
    except csv.Error:
        header = True
    return {"header": bool(header), "fieldSeparator": sep, "skipLines": skip}
