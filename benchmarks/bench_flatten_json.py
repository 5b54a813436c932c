"""flatten_json against pandas.json_normalize on nested records.

For each size: checks that both give the same frame, then times both
alternately in this one process (the order swapped every round, so that
neither always runs on the other's leftovers) and prints the median of the
pairwise ratios against its goal; then the peak memory each adds on top of
the loaded records (each measured in a fresh child process, since the native
buffers are invisible to tracemalloc), and their ratio against its goal.

    python benchmarks/bench_flatten_json.py [--records N ...] [--repeat K]
"""

from __future__ import annotations

import argparse
import gc
import random
import statistics
import subprocess
import sys
import time

import pandas as pd

from vantorel.library import flatten_json

SPEED_GOAL = 15.0  # pandas time / vantorel time, at least
MEMORY_GOAL = 0.23  # vantorel peak / pandas peak, at most


def make_records(n: int, seed: int = 7) -> list[dict]:
    """Records shaped like an API export: nested objects, lists, gaps, nulls."""
    rng = random.Random(seed)
    cities = ["Lyon", "Porto", "Graz", "Turku", "Gent", "Brno"]
    records = []
    for i in range(n):
        record = {
            "id": i,
            "name": f"user{i}",
            "score": rng.random() * 100,
            "active": rng.random() < 0.5,
            "address": {
                "city": rng.choice(cities),
                "zip": f"{rng.randrange(10000, 99999)}",
                "geo": {"lat": rng.uniform(-90, 90), "lng": rng.uniform(-180, 180)},
            },
            "tags": [rng.choice("abcde") for _ in range(rng.randrange(3))],
            "meta": {"version": rng.randrange(5), "updated": None if i % 7 else "2024-05-01"},
        }
        if i % 5 == 0:
            record["address"]["unit"] = rng.randrange(1, 40)  # sparse: becomes float with gaps
        if i % 11 == 0:
            del record["score"]
        records.append(record)
    return records


def flatten_with_pandas(records):
    return pd.json_normalize(records, sep="_")


def flatten_with_vantorel(records):
    return flatten_json(records)


APPROACHES = {"pandas": flatten_with_pandas, "vantorel": flatten_with_vantorel}


def memory_kib(field: str) -> int:
    """VmRSS (now) or VmHWM (peak) of this process, from /proc. Unlike
    ru_maxrss, the peak is not inherited from the parent across exec."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} not found in /proc/self/status")


def reset_peak() -> None:
    with open("/proc/self/clear_refs", "w") as clear_refs:
        clear_refs.write("5")  # sets the peak back to the current size


def measure_memory(approach: str, n: int) -> None:
    """Child process: print the peak memory the approach adds, in KiB."""
    records = make_records(n)
    APPROACHES[approach](records[:10])  # load lazily imported code first
    gc.collect()
    reset_peak()
    before = memory_kib("VmRSS")
    frame = APPROACHES[approach](records)
    print(memory_kib("VmHWM") - before, len(frame))


def memory_of(approach: str, n: int) -> int:
    out = subprocess.run(
        [sys.executable, __file__, "--memory", approach, "--records", str(n)],
        check=True, capture_output=True, text=True,
    ).stdout.split()
    return int(out[0])


def verdict(met: bool) -> str:
    return "met" if met else "MISSED"


def bench(n: int, repeat: int) -> bool:
    """Times and measures one size; True when both goals are met."""
    records = make_records(n)
    pd.testing.assert_frame_equal(flatten_with_vantorel(records), flatten_with_pandas(records), check_exact=True)

    times = {name: [] for name in APPROACHES}
    ratios = []
    for round_ in range(repeat):
        order = list(APPROACHES) if round_ % 2 == 0 else list(reversed(APPROACHES))
        pair = {}
        for name in order:
            gc.collect()
            start = time.perf_counter()
            APPROACHES[name](records)
            pair[name] = time.perf_counter() - start
            times[name].append(pair[name])
        ratios.append(pair["pandas"] / pair["vantorel"])
    del records
    gc.collect()

    memory = {name: memory_of(name, n) for name in APPROACHES}
    speed_up = statistics.median(ratios)
    memory_ratio = memory["vantorel"] / max(memory["pandas"], 1)
    print(f"{n:,} nested records, same frame from both; {repeat} alternating rounds")
    for name in APPROACHES:
        print(f"  {name:<9} {statistics.median(times[name]) * 1000:9.1f} ms   peak +{memory[name] / 1024:7.1f} MiB")
    print(f"  speed-up  {speed_up:9.1f}x  pandas time / vantorel time, median of the rounds"
          f"  (goal >= {SPEED_GOAL:g}x: {verdict(speed_up >= SPEED_GOAL)})")
    print(f"  memory    {memory_ratio:9.2f}x  of pandas' peak"
          f"  (goal <= {MEMORY_GOAL:g}x: {verdict(memory_ratio <= MEMORY_GOAL)})")
    return speed_up >= SPEED_GOAL and memory_ratio <= MEMORY_GOAL


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", type=int, action="append",
                        help="number of records (repeatable; default 100,000 and 1,000,000)")
    parser.add_argument("--repeat", type=int, help="rounds per size (default 5, or 3 above 200,000 records)")
    parser.add_argument("--memory", choices=sorted(APPROACHES), help=argparse.SUPPRESS)
    args = parser.parse_args()
    sizes = args.records or [100_000, 1_000_000]
    if args.memory:
        measure_memory(args.memory, sizes[0])
        return

    met = [bench(n, args.repeat or (5 if n <= 200_000 else 3)) for n in sizes]
    print("all goals met" if all(met) else "some goals MISSED")


if __name__ == "__main__":
    main()
