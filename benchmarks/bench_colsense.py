"""Dtype inference against what a user would write by hand, in one process.

Cases (one million rows unless --rows says otherwise):

* dates: day-first date strings, against the same pandas steps written by hand
  (null tokens, seeded sample, day-first scan, sample parse, whole-column parse);
* labels: text that stays text, as most CSV columns of names and categories,
  against the same steps (null tokens, sample, day-first scan, sample parses,
  boolean test);
* yesno: yes/no answers in mixed case, against
  `s.str.lower().map({"yes": True, "no": False})`;
* frame7: seven text columns (day-first dates, ISO timestamps, whole numbers,
  decimals, yes/no, true/false, labels), against the conversions a user who
  knows the types writes: to_datetime, to_numeric, a lower-cased map;
* longcell: a column of day-first dates (100,000 rows) whose first cell holds
  400,000 digits (pandas then finds no format to read the column by and reads
  every text on its own); and longcell_labels: forty labels and that cell, as
  a small CSV gives them. Each against the same column with that cell
  missing: the long cell should cost no more than any other cell.

Each side's output is compared before timing. A case runs in rounds; a round
alternates the two sides --repeat times and takes the median of each; the
ratio printed is the median of the rounds' ratios, with the lowest and highest
round, since other work on the machine moves single figures. For yesno and
frame7 the peak memory of each side is printed too, measured in interpreters
of their own (median of three).

    python benchmarks/bench_colsense.py [--case NAME ...] [--rows N] [--repeat K] [--rounds R]
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import re
import statistics
import subprocess
import sys
import time
import warnings
from pathlib import Path

import numpy as np
import pandas as pd

from vantorel.colsense import infer_dtypes

NULLS = frozenset({"none", "nan", "null", "n/a", "na", "#n/a", "#na", "#value!", "missing", "undefined", "<na>"})
DMY = re.compile(r"^(\d{1,2})[/\-.](\d{1,2})[/\-.]")
LONG_CELL_DIGITS = 400_000
LONG_CELL_ROWS = 100_000


def day_first_texts(n: int, rng: np.random.Generator) -> np.ndarray:
    days = pd.Timestamp("2000-01-01") + pd.to_timedelta(rng.integers(0, 9000, n), unit="D")
    return days.strftime("%d/%m/%Y").to_numpy(dtype=object)


def make_frame(n: int, seed: int = 5) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    texts = day_first_texts(n, rng)
    texts[rng.integers(0, n, n // 100)] = "n/a"
    return pd.DataFrame({"day": texts})


def make_labels(n: int, seed: int = 5) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    names = np.array(["north", "south", "east", "west", "centre", "harbour", "airport", "uptown"], dtype=object)
    texts = names[rng.integers(0, len(names), n)]
    texts[rng.integers(0, n, n // 100)] = "n/a"
    return pd.DataFrame({"region": texts})


def make_yesno(n: int, seed: int = 5) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    words = np.array(["yes", "no", "Yes", "No", "YES", "NO"], dtype=object)
    return pd.DataFrame({"answer": words[rng.choice(6, n, p=[0.4, 0.4, 0.08, 0.08, 0.02, 0.02])]})


def make_seven(n: int, seed: int = 5) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    stamps = pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 10**8, n), unit="s")
    names = np.array(["north", "south", "east", "west", "centre", "harbour", "airport", "uptown"], dtype=object)
    return pd.DataFrame({
        "day": day_first_texts(n, rng),
        "stamp": stamps.strftime("%Y-%m-%d %H:%M:%S").to_numpy(dtype=object),
        "count": rng.integers(0, 100_000, n).astype(str).astype(object),
        "price": np.char.mod("%.2f", rng.random(n) * 1000).astype(object),
        "answer": np.array(["yes", "no", "Yes", "No"], dtype=object)[rng.integers(0, 4, n)],
        "flag": np.array(["true", "false", "True", "FALSE"], dtype=object)[rng.integers(0, 4, n)],
        "region": names[rng.integers(0, len(names), n)],
    })


def make_long_cell(n: int, seed: int = 5) -> pd.DataFrame:
    texts = day_first_texts(n, np.random.default_rng(seed))
    texts[0] = "7" * LONG_CELL_DIGITS
    return pd.DataFrame({"day": texts})


def make_long_cell_labels(n: int) -> pd.DataFrame:
    return pd.DataFrame({"day": [f"label{i}" for i in range(40)] + ["7" * LONG_CELL_DIGITS]})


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


def yesno_by_hand(df: pd.DataFrame) -> pd.DataFrame:
    df["answer"] = df["answer"].str.lower().map({"yes": True, "no": False})
    return df


def seven_by_hand(df: pd.DataFrame) -> pd.DataFrame:
    df["day"] = pd.to_datetime(df["day"], dayfirst=True)
    df["stamp"] = pd.to_datetime(df["stamp"])
    df["count"] = pd.to_numeric(df["count"]).astype("Int64")
    df["price"] = pd.to_numeric(df["price"])
    df["answer"] = df["answer"].str.lower().map({"yes": True, "no": False}).astype("boolean")
    df["flag"] = df["flag"].str.lower().map({"true": True, "false": False}).astype("boolean")
    return df


def without_long_cell(frame: pd.DataFrame) -> pd.DataFrame:
    """The long-cell frame with its long cell missing: a short text would change
    the way pandas reads the column (it finds its format from the first text)."""
    df = frame.copy()
    if df["day"].dtype == object:
        df.loc[df["day"].str.len() > 100, "day"] = None
    return df


def same_but_long_cell(got: pd.DataFrame, want: pd.DataFrame) -> None:
    """Equal frames, where a long cell left as text counts as missing."""
    pd.testing.assert_frame_equal(without_long_cell(got), want)


def same_as_yesno(got: pd.DataFrame, want: pd.DataFrame) -> None:
    pd.testing.assert_frame_equal(got, want.astype("boolean"))


# name: (make frame, by-hand side, frame of the by-hand side, output check)
CASES = {
    "dates": (make_frame, by_hand, None, pd.testing.assert_frame_equal),
    "labels": (make_labels, labels_by_hand, None, pd.testing.assert_frame_equal),
    "yesno": (make_yesno, yesno_by_hand, None, same_as_yesno),
    "frame7": (make_seven, seven_by_hand, None, pd.testing.assert_frame_equal),
    "longcell": (make_long_cell, infer_dtypes, without_long_cell, same_but_long_cell),
    "longcell_labels": (make_long_cell_labels, infer_dtypes, without_long_cell, same_but_long_cell),
}
PEER = {"yesno": "s.str.lower().map", "frame7": "conversions by hand", "longcell": "same column, cell missing",
        "longcell_labels": "same column, cell missing"}


def timed(fn, frame) -> float:
    df = frame.copy()
    gc.collect()
    start = time.perf_counter()
    fn(df)
    return time.perf_counter() - start


def trim() -> None:
    """Hands the memory freed so far back to the system, so that a later peak
    shows as a rise of the resident size rather than as reuse (glibc)."""
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def peak_extra_mib(fn, frame) -> float:
    """How far the process's resident size rises above its size before the call (Linux)."""
    df = frame.copy()
    gc.collect()
    trim()
    status = Path("/proc/self/status")
    Path("/proc/self/clear_refs").write_text("5")  # resets the peak to the current size

    def kib(field: str) -> int:
        line = next(line for line in status.read_text().splitlines() if line.startswith(field))
        return int(line.split()[1])

    before = kib("VmRSS:")
    fn(df)
    return (kib("VmHWM:") - before) / 1024


def peak_in_fresh_process(case: str, side: str, rows: int) -> float:
    """peak_extra_mib of one side in an interpreter of its own, whose heap holds
    nothing freed by earlier rounds that the call could reuse unseen."""
    done = subprocess.run([sys.executable, __file__, "--case", case, "--rows", str(rows), "--peak-of", side],
                          capture_output=True, text=True, check=True)
    return float(done.stdout.split()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--case", choices=sorted(CASES), action="append", help="default: all")
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--peak-of", choices=["ours", "theirs"], help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.peak_of:
        make, reference, _, _ = CASES[args.case[0]]
        print(peak_extra_mib(infer_dtypes if args.peak_of == "ours" else reference, make(args.rows)))
        return

    for case in args.case or CASES:
        make, reference, peer_frame, same = CASES[case]
        frame = make(LONG_CELL_ROWS if case == "longcell" else args.rows)
        theirs_frame = peer_frame(frame) if peer_frame else frame
        same(infer_dtypes(frame.copy()), reference(theirs_frame.copy()))

        rounds = []
        for _ in range(args.rounds):
            times: dict[str, list[float]] = {"theirs": [], "ours": []}
            for _ in range(args.repeat):
                times["theirs"].append(timed(reference, theirs_frame))
                times["ours"].append(timed(infer_dtypes, frame))
            ours, theirs = statistics.median(times["ours"]), statistics.median(times["theirs"])
            rounds.append((ours / theirs, ours, theirs))
        rounds.sort()
        ratio, ours, theirs = rounds[len(rounds) // 2]
        rows = len(frame)
        print(f"{case}, {rows:,} rows x {frame.shape[1]} columns: infer_dtypes {ours * 1000:.1f} ms; "
              f"{PEER.get(case, 'pandas steps by hand')} {theirs * 1000:.1f} ms; ratio {ratio:.2f}x "
              f"(median of {args.rounds} rounds of {args.repeat}, rounds {rounds[0][0]:.2f}x to {rounds[-1][0]:.2f}x)",
              flush=True)
        if case in ("yesno", "frame7") and Path("/proc/self/clear_refs").exists():
            ours_mib = statistics.median(peak_in_fresh_process(case, "ours", args.rows) for _ in range(3))
            theirs_mib = statistics.median(peak_in_fresh_process(case, "theirs", args.rows) for _ in range(3))
            print(f"    peak memory above the frame: infer_dtypes {ours_mib:.0f} MiB; by hand {theirs_mib:.0f} MiB",
                  flush=True)


if __name__ == "__main__":
    main()
