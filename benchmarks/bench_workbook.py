"""Workbook analysis: analyze_excel_structure on workbooks of 2, 4 and 8 sheets,
against one pd.read_excel(sheet_name=None) of the same file, the read that the
analysis cannot do without.

Each sheet holds two tables of text and numbers side by side and a third one
below them, as a report sheet would; most of its texts are its own (order
codes, comments), so the workbook's shared-string table grows with its sheets. The keys of analyze_excel_structure are
compared with those built by hand from the frames of that one read (flood
fill and sanitised sheet names) before timing. Each case runs in rounds: a
round alternates the two sides --repeat times and takes the median of each;
the ratio printed is the median of the rounds' ratios, with the lowest and
highest round, since other work on the machine moves single figures.

    python benchmarks/bench_workbook.py [--sheets N ...] [--rows R] [--repeat K] [--rounds M]
"""

from __future__ import annotations

import argparse
import statistics
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd

from vantorel.collection.gridkit import _find_tables_flood_fill, analyze_excel_structure
from vantorel.parser import _sanitize_name

GOAL = {4: 1.3}


def write_workbook(path: Path, sheets: int, rows: int, seed: int = 11) -> None:
    rng = np.random.default_rng(seed)
    cities = np.array(["Lyon", "Porto", "Gent", "Turku", "Brno", "Graz", "Cork", "Bari"], dtype=object)
    with pd.ExcelWriter(path, engine="openpyxl") as writer:
        for s in range(sheets):
            name = f"Region {s + 1}"
            left = pd.DataFrame({
                "city": cities[rng.integers(0, len(cities), rows)],
                "units": rng.integers(0, 500, rows),
                "price": np.round(rng.random(rows) * 100, 2),
                "code": [f"R{s + 1}-{i:06d}" for i in range(rows)],
                "comment": [f"order {v} shipped from {c}" for v, c in
                            zip(rng.integers(0, 10**9, rows), cities[rng.integers(0, len(cities), rows)])],
            })
            right = pd.DataFrame({
                "month": rng.integers(1, 13, rows),
                "target": rng.integers(100, 900, rows),
                "note": np.array(["ok", "late", "check", "done"], dtype=object)[rng.integers(0, 4, rows)],
            })
            below = pd.DataFrame({"total": rng.integers(0, 10_000, rows // 10), "share": rng.random(rows // 10)})
            left.to_excel(writer, sheet_name=name, index=False, startrow=0, startcol=0)
            right.to_excel(writer, sheet_name=name, index=False, startrow=0, startcol=7)
            below.to_excel(writer, sheet_name=name, index=False, startrow=rows + 3, startcol=0)


def read_all(path: Path) -> dict:
    return pd.read_excel(path, sheet_name=None, header=None)


def keys_by_hand(sheets: dict) -> list[str]:
    keys = []
    for name, sheet in sheets.items():
        for t, table in enumerate(_find_tables_flood_fill(sheet)):
            if not table.empty and len(table) >= 1:
                keys.append(f"{_sanitize_name(name)}_table{t + 1}")
    return keys


def timed(fn, *args) -> float:
    start = time.perf_counter()
    fn(*args)
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sheets", type=int, action="append", help="default: 2, 4 and 8")
    parser.add_argument("--rows", type=int, default=200, help="rows of each sheet's two tables side by side")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        for sheets in args.sheets or [2, 4, 8]:
            path = Path(tmp) / f"report_{sheets}.xlsx"
            write_workbook(path, sheets, args.rows)
            keys = analyze_excel_structure(str(path))
            assert keys == keys_by_hand(read_all(path)), keys
            assert len(keys) == 3 * sheets, keys

            rounds = []
            for _ in range(args.rounds):
                ours, theirs = [], []
                for _ in range(args.repeat):
                    theirs.append(timed(read_all, path))
                    ours.append(timed(analyze_excel_structure, str(path)))
                o, t = statistics.median(ours), statistics.median(theirs)
                rounds.append((o / t, o, t))
            rounds.sort()
            ratio, o, t = rounds[len(rounds) // 2]
            goal = f", goal <= {GOAL[sheets]}x" if sheets in GOAL else ""
            print(f"{sheets} sheets of {args.rows:,} rows: analyze_excel_structure {o * 1000:.0f} ms; "
                  f"pd.read_excel(sheet_name=None) {t * 1000:.0f} ms; ratio {ratio:.2f}x{goal} "
                  f"(median of {args.rounds} rounds of {args.repeat}, rounds {rounds[0][0]:.2f}x to "
                  f"{rounds[-1][0]:.2f}x)", flush=True)


if __name__ == "__main__":
    main()
