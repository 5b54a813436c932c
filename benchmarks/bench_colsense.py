"""Dtype inference on one million values, against the same pandas steps
written by hand, for two kinds of text column:

* dates: day-first date strings (null tokens, seeded sample, day-first scan,
  sample parse, whole-column parse);
* labels: text that stays text, as most CSV columns of names and categories
  (null tokens, seeded sample, day-first scan, sample parses, boolean test).

Checks both give the same column, then prints the median time of each and
their ratio, measured alternately in one process.

    python benchmarks/bench_colsense.py [--case dates|labels] [--rows N] [--repeat K]
"""

from __future__ import annotations

import argparse
import gc
import re
import statistics
import time
import warnings

import numpy as np
import pandas as pd

from vantorel.colsense import infer_dtypes

NULLS = frozenset({"none", "nan", "null", "n/a", "na", "#n/a", "#na", "#value!", "missing", "undefined", "<na>"})
DMY = re.compile(r"^(\d{1,2})[/\-.](\d{1,2})[/\-.]")


def make_frame(n: int, seed: int = 5) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    days = pd.Timestamp("2000-01-01") + pd.to_timedelta(rng.integers(0, 9000, n), unit="D")
    texts = days.strftime("%d/%m/%Y").to_numpy(dtype=object)
    texts[rng.integers(0, n, n // 100)] = "n/a"
    return pd.DataFrame({"day": texts})


def make_labels(n: int, seed: int = 5) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    names = np.array(["north", "south", "east", "west", "centre", "harbour", "airport", "uptown"], dtype=object)
    texts = names[rng.integers(0, len(names), n)]
    texts[rng.integers(0, n, n // 100)] = "n/a"
    return pd.DataFrame({"region": texts})


def detect_dayfirst(values: pd.Series) -> bool:
    for text in values.head(500).astype(str).str.strip():
        m = DMY.match(text)
        if m:
            a, b = int(m.group(1)), int(m.group(2))
            if a > 12:
                return True
            if b > 12:
                return False
    return False


def sample_as_dates(df: pd.DataFrame, col: str):
    """The steps every text column takes: null tokens, the seeded sample, its
    numeric look, the day-first scan and the sample read as dates."""
    present = df[col].notna()
    lowered = df.loc[present, col].astype(str).str.strip().str.lower()
    is_null = lowered.isin(NULLS) | (lowered == "")
    if is_null.any():
        df.loc[is_null[is_null].index, col] = pd.NA
    non_null = df[col].dropna()
    sample = non_null.sample(n=min(len(non_null), 50), random_state=0)
    looks_numeric = pd.to_numeric(sample.astype(str).str.strip(), errors="coerce").notna().mean() > 0.8
    assert not looks_numeric
    dayfirst = detect_dayfirst(non_null)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        coerced = pd.to_datetime(sample, dayfirst=dayfirst, utc=True, errors="coerce")
    return non_null, sample, dayfirst, coerced


def labels_by_hand(df: pd.DataFrame) -> pd.DataFrame:
    non_null, sample, _, coerced = sample_as_dates(df, "region")
    assert coerced.notna().sum() / len(sample) < 0.8
    assert pd.to_numeric(sample, errors="coerce").notna().sum() / len(sample) < 0.8
    lowered = non_null.astype(str).str.strip().str.lower()
    assert not lowered.isin({"true", "false", "0", "1", "yes", "no"}).all()
    return df


def by_hand(df: pd.DataFrame) -> pd.DataFrame:
    col = "day"
    _, sample, dayfirst, coerced = sample_as_dates(df, col)
    ok = coerced.dropna()
    assert ok.dt.year.between(1900, 2100).mean() >= 0.8 and coerced.notna().sum() / len(sample) >= 0.8
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        converted = pd.to_datetime(df[col], dayfirst=dayfirst, utc=True, errors="coerce")
    df[col] = converted.dt.tz_localize(None)
    return df


def timed(fn, frame) -> float:
    df = frame.copy()
    gc.collect()
    start = time.perf_counter()
    fn(df)
    return time.perf_counter() - start


CASES = {"dates": (make_frame, by_hand), "labels": (make_labels, labels_by_hand)}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--case", choices=sorted(CASES), action="append", help="default: all")
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    for case in args.case or CASES:
        make, reference = CASES[case]
        frame = make(args.rows)
        pd.testing.assert_frame_equal(infer_dtypes(frame.copy()), reference(frame.copy()))

        times = {"pandas": [], "vantorel": []}
        for _ in range(args.repeat):
            times["pandas"].append(timed(reference, frame))
            times["vantorel"].append(timed(infer_dtypes, frame))
        medians = {name: statistics.median(t) for name, t in times.items()}
        print(f"{case}, {args.rows:,} rows:")
        for name, median in medians.items():
            print(f"{name:>9}: {median * 1000:8.1f} ms (median of {args.repeat})")
        print(f"    ratio: {medians['vantorel'] / medians['pandas']:.2f}x (vantorel / pandas by hand)")


if __name__ == "__main__":
    main()
