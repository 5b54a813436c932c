"""Table detection on a large sheet: vantorel's flood fill against the same
function built on scipy.ndimage.label, and on a plain-Python queue.

The sheet is 20,000 x 60 cells holding 200 tables, as pandas reads a workbook
without a header row (object cells). All three share pandas' vectorised
filled-cell mask and cut the tables out the same way; they differ in how the
groups are labelled. Checks that all three give the same tables, then prints
the median time of each and the ratios (measured alternately in one process).

    python benchmarks/bench_flood_fill.py [--repeat K]
"""

from __future__ import annotations

import argparse
import statistics
import time
from collections import deque

import numpy as np
import pandas as pd
import pandas.testing as tm
from scipy import ndimage

from vantorel.collection.gridkit import _find_tables_flood_fill

ROWS, COLS, TABLES = 20_000, 60, 200


def make_sheet(seed: int = 3) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    cells = np.full((ROWS, COLS), None, dtype=object)
    band = ROWS // (TABLES // 2)  # two tables side by side per band of rows
    for t in range(TABLES):
        top = (t // 2) * band + 2
        left = 0 if t % 2 == 0 else 31
        height, width = int(rng.integers(40, band - 4)), int(rng.integers(8, 28))
        block = rng.integers(0, 1000, size=(height, width)).astype(object)
        # Holes in odd columns only: every cell keeps a filled neighbour, so a table stays one group.
        holes = rng.random((height, width)) < 0.3
        holes[:, 0::2] = False
        block[holes] = None
        block[:, 0] = [f"row{r}" for r in range(height)]
        block[0, :] = [f"col{c}" for c in range(width)]
        cells[top : top + height, left : left + width] = block
    return pd.DataFrame(cells)


def filled_mask(df: pd.DataFrame) -> np.ndarray:
    return (df.notna() & df.ne("")).to_numpy(dtype=bool)


def cut(df: pd.DataFrame, boxes) -> list[pd.DataFrame]:
    tables = []
    for rmin, rmax, cmin, cmax in boxes:
        if rmax - rmin + 1 < 2:
            continue
        header = df.iloc[rmin, cmin : cmax + 1]
        table = df.iloc[rmin + 1 : rmax + 1, cmin : cmax + 1].reset_index(drop=True)
        table.columns = pd.Index(header.to_numpy())
        tables.append(table)
    return tables


def with_scipy(df: pd.DataFrame) -> list[pd.DataFrame]:
    labels, _ = ndimage.label(filled_mask(df))  # 4-connectivity; labels in raster order of first cells
    boxes = [(s[0].start, s[0].stop - 1, s[1].start, s[1].stop - 1) for s in ndimage.find_objects(labels)]
    return cut(df, boxes)


def with_python_queue(df: pd.DataFrame) -> list[pd.DataFrame]:
    mask = filled_mask(df)
    rows, cols = mask.shape
    todo = mask.tolist()
    boxes = []
    for r in range(rows):
        row = todo[r]
        for c in range(cols):
            if not row[c]:
                continue
            row[c] = False
            queue = deque([(r, c)])
            rmin = rmax = r
            cmin = cmax = c
            while queue:
                y, x = queue.popleft()
                rmin, rmax, cmin, cmax = min(rmin, y), max(rmax, y), min(cmin, x), max(cmax, x)
                for yy, xx in ((y + 1, x), (y - 1, x), (y, x + 1), (y, x - 1)):
                    if 0 <= yy < rows and 0 <= xx < cols and todo[yy][xx]:
                        todo[yy][xx] = False
                        queue.append((yy, xx))
            boxes.append((rmin, rmax, cmin, cmax))
    return cut(df, boxes)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    sheet = make_sheet()
    runners = {"vantorel": _find_tables_flood_fill, "scipy.ndimage.label": with_scipy, "plain Python queue": with_python_queue}

    results = {name: run(sheet) for name, run in runners.items()}
    assert len(results["vantorel"]) == TABLES
    for name, tables in results.items():
        assert len(tables) == TABLES, name
        for got, want in zip(results["vantorel"], tables):
            tm.assert_frame_equal(got, want)

    times = {name: [] for name in runners}
    for _ in range(args.repeat):
        for name, run in runners.items():
            start = time.perf_counter()
            run(sheet)
            times[name].append(time.perf_counter() - start)
    median = {name: statistics.median(t) for name, t in times.items()}
    print(f"{ROWS} x {COLS} sheet, {TABLES} tables, median of {args.repeat}:")
    for name, t in median.items():
        print(f"  {name:22s} {t * 1000:9.1f} ms")
    print(f"  vantorel / scipy.ndimage.label: {median['vantorel'] / median['scipy.ndimage.label']:.2f}x the time (goal <= 2)")
    print(f"  plain Python queue / vantorel:  {median['plain Python queue'] / median['vantorel']:.1f}x faster (goal >= 20)")


if __name__ == "__main__":
    main()
