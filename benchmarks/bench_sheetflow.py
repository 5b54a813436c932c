"""A compiled tidy pipeline against the same pandas steps written by hand.

The raw table is 200,000 data rows under two header rows, 40 columns, as a
sheet read into an object frame: an item column and 39 yearly value columns
under a grouped header. The compiled pipeline flattens the header, drops empty
rows, renames, unpivots and casts; the hand-written version does the same with
plain pandas calls. Checks both give the same frame, then prints the median
time of each and their ratio, measured alternately in one process.

    python benchmarks/bench_sheetflow.py [--rows N] [--repeat K]
"""

from __future__ import annotations

import argparse
import gc
import statistics
import time

import numpy as np
import pandas as pd
from openpyxl.utils import get_column_letter

from vantorel.collection.excel.cartograph import TableStructure
from vantorel.collection.excel.mapper import RegionMapping
from vantorel.collection.excel.sheetflow import compile_region_mapping_to_pipeline, execute_pipeline

N_COLS = 40


def make_raw(n_rows: int, seed: int = 3) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    letters = [get_column_letter(i) for i in range(1, N_COLS + 1)]
    top = ["Item", "Sales"] + [None] * (N_COLS - 2)
    bottom = [None] + [str(2000 + i) for i in range(N_COLS - 1)]
    body = pd.DataFrame(rng.random((n_rows, N_COLS - 1)) * 1000, columns=letters[1:])
    body.insert(0, "A", [f" item {i % 5000} " for i in range(n_rows)])
    header = pd.DataFrame([top, bottom], columns=letters)
    return pd.concat([header, body.astype(object)], ignore_index=True)


def compiled_pipeline(n_rows: int, raw: pd.DataFrame):
    last = get_column_letter(N_COLS)
    box = lambda rng: {"range": rng, "start_cell": rng.split(":")[0], "end_cell": rng.split(":")[1]}
    table = TableStructure.model_validate({
        "table_id": "t", "label": "t", "sheet_name": "S", "type": "data_grid", "has_headers": True,
        "full_range": box(f"A1:{last}{n_rows + 2}"), "data_range": box(f"A3:{last}{n_rows + 2}"),
        "header_range": box(f"A1:{last}2"), "header_complexity": "multi_row",
    })
    mapping = RegionMapping.model_validate({
        "table_id": "t", "pattern": "cross_tab",
        "anchors": {"columns": [{"col_idx": "A", "semantic_name": "item", "data_type": "string"}]},
        "pivot_axis": {"col_range_start": "B", "col_range_end": last, "target_name": "year"},
        "value_body": [{"target_name": "value", "data_type": "float"}],
    })
    return compile_region_mapping_to_pipeline(mapping, table, raw)


def with_vantorel(pipeline, raw):
    return execute_pipeline(pipeline, raw)["final_df"]


def header_labels(block: pd.DataFrame) -> list[str]:
    block = block.replace({None: np.nan, "nan": np.nan, "NaN": np.nan}).ffill(axis=0).fillna("")
    labels = []
    for j in range(block.shape[1]):
        kept = []
        for value in block.iloc[:, j].astype(str):
            text = value.strip()
            if text and text.lower() not in ("nan", "none") and not text.startswith("Unnamed:"):
                if not kept or kept[-1] != text:
                    kept.append(text)
        labels.append(" ".join(kept).strip() or f"col_{j}")
    return labels


def with_pandas(raw: pd.DataFrame) -> pd.DataFrame:
    df = raw.copy()
    labels = header_labels(df.iloc[0:2].copy())
    df.columns = labels
    df = df.iloc[2:].reset_index(drop=True)
    df = df.dropna(axis=0, thresh=max(int((1 - 0.8) * df.shape[1]), 1))
    df = df.rename(columns={"Item": "item"})
    df = df.melt(id_vars=["item"], value_vars=labels[1:], var_name="year", value_name="value")
    df["item"] = df["item"].astype(str)
    df["year"] = df["year"].astype(str)
    df["value"] = pd.to_numeric(df["value"], errors="coerce")
    df["item"] = df["item"].astype(str).str.strip()
    return df


def timed(fn, *args) -> float:
    gc.collect()
    start = time.perf_counter()
    fn(*args)
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    raw = make_raw(args.rows)
    pipeline = compiled_pipeline(args.rows, raw)
    pd.testing.assert_frame_equal(with_vantorel(pipeline, raw), with_pandas(raw))
    print(f"raw table: {raw.shape[0]:,} x {raw.shape[1]}; steps: {[s.function_name for s in pipeline.steps]}")

    times = {"pandas": [], "vantorel": []}
    for _ in range(args.repeat):
        times["pandas"].append(timed(with_pandas, raw))
        times["vantorel"].append(timed(with_vantorel, pipeline, raw))
    medians = {name: statistics.median(t) for name, t in times.items()}
    for name, median in medians.items():
        print(f"{name:>9}: {median * 1000:8.1f} ms (median of {args.repeat})")
    print(f"    ratio: {medians['vantorel'] / medians['pandas']:.2f}x (vantorel / pandas by hand)")


if __name__ == "__main__":
    main()
