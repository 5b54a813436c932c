"""Node functions of vantorel.library against the pandas expression a user
would write instead, on a frame of 1,000,000 rows.

For every node: both give the same result (asserted), then each is timed
alternately in this one process and the ratio of the medians is printed
(node time / pandas time; below 1.0 the node is faster).

    python benchmarks/bench_nodes.py [--rows N] [--repeat K] [--only NAME]

--only execute_code runs its cases: the frame of N rows, a numeric-only frame
of N rows (three float columns), the frame of N rows on a MultiIndex of two
levels said to hold no repeated labels, a frame of 20,000 columns of 10 rows
that comes back as it went, one call on 1,000 rows, and calls on 1,000
rows in a fresh host held to two cores (taskset -c 0,1), with their wall time
and the processor time of the host, the helper and its children per call,
beside that of a plain fork of the same host running the same filter.
"""

from __future__ import annotations

import argparse
import collections
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np
import pandas as pd
import pandas.testing as tm

from vantorel import library as lib


def make_frame(rows: int, seed: int = 3) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    return pd.DataFrame(
        {
            "a": rng.random(rows),
            "b": rng.integers(1, 100, rows).astype(float),
            "c": rng.choice(["north", "south", "east", "west"], rows),
            "d": rng.choice([f"city{i}" for i in range(50)], rows),
            "e": rng.integers(0, 1_000, rows),
        }
    )


def make_document(nodes: int, seed: int = 5) -> list:
    """About `nodes` graph nodes: records with a nested object and a short list."""
    rng = np.random.default_rng(seed)
    return [
        {"id": i, "label": f"r{i}", "pos": {"x": float(rng.random()), "y": 1.5}, "tags": ["t", i]}
        for i in range(nodes // 5)
    ]


def make_numeric_frame(rows: int, seed: int = 4) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    return pd.DataFrame({"x": rng.random(rows), "y": rng.random(rows), "z": rng.random(rows)})


# A host held to two cores that times `calls` calls on 1,000 rows after a
# warm-up, and prints its wall times and the processor time per call: its
# own, and that of its helper with the helper's children (reaped ones
# included), read from /proc.
TWO_CORE_HOST = """
import json, os, resource, sys, time
os.sched_setaffinity(0, {0, 1})
import numpy as np, pandas as pd
from vantorel import library as lib
sys.path.insert(0, sys.argv[1])
from bench_nodes import make_numeric_frame
calls = int(sys.argv[2])
df = make_numeric_frame(1000)
code = "result = df[df['x'] > 0.5]"
for _ in range(30):
    lib.execute_code(code, df=df)

def helper_seconds():
    total = 0
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, ValueError):
            continue
        if entry.isdigit() and int(fields[1]) == os.getpid():
            total += sum(int(v) for v in fields[11:15])  # utime, stime, cutime, cstime
    return total / os.sysconf("SC_CLK_TCK")

def own_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime

walls = []
own, helper = own_seconds(), helper_seconds()
for _ in range(calls):
    start = time.perf_counter()
    lib.execute_code(code, df=df)
    walls.append(time.perf_counter() - start)
own, helper = own_seconds() - own, helper_seconds() - helper

# For scale: the least a call in a new process costs here, a plain fork of
# this host whose child runs the same filter on the frame it inherits.
def forked_seconds():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return own_seconds() + r.ru_utime + r.ru_stime

forks = max(calls // 4, 1)
before = forked_seconds()
for _ in range(forks):
    pid = os.fork()
    if pid == 0:
        df[df['x'] > 0.5]
        os._exit(0)
    os.waitpid(pid, 0)
forked = (forked_seconds() - before) / forks
print(json.dumps({"walls": walls, "own": own / calls, "helper": helper / calls, "fork": forked}))
"""


def two_core_calls(calls: int) -> None:
    if not hasattr(os, "sched_setaffinity") or not {0, 1} <= os.sched_getaffinity(0):
        print("execute_code two cores: skipped (cores 0 and 1 are not available)")
        return
    done = subprocess.run([sys.executable, "-c", TWO_CORE_HOST, os.path.dirname(os.path.abspath(__file__)), str(calls)],
                          capture_output=True, text=True, check=True)
    seen = json.loads(done.stdout.splitlines()[-1])
    walls = sorted(seen["walls"])
    p90 = walls[int(len(walls) * 0.9)]
    cpu = seen["own"] + seen["helper"]
    print(f"execute_code two cores: {calls} calls on 1,000 rows, wall median {statistics.median(walls) * 1e3:.2f} ms,"
          f" p90 {p90 * 1e3:.2f} ms; processor time per call {cpu * 1e3:.2f} ms"
          f" (host {seen['own'] * 1e3:.2f}, helper and children {seen['helper'] * 1e3:.2f});"
          " goals: 10 ms wall, 8 ms processor time;"
          f" a plain fork whose child runs the same filter on the frame it inherits {seen['fork'] * 1e3:.2f} ms")


# Plain-Python ways of doing what two nodes do, for comparison.


def rollup_with_pandas(df: pd.DataFrame, paths: list[str]) -> pd.DataFrame:
    numeric = [c for c in df.select_dtypes(include="number").columns if c not in paths]
    levels = []
    for depth in range(len(paths)):
        cols = paths[: depth + 1]
        grouped = df.groupby(cols, observed=True)
        table = grouped.size().reset_index(name="count").merge(grouped[numeric].sum().reset_index(), on=cols)
        ids = table[cols].astype(str).agg("/".join, axis=1)
        parents = table[cols[:-1]].astype(str).agg("/".join, axis=1) if depth else "Total"
        level = pd.DataFrame({"target": ids, "source": parents, "count": table["count"], "value": table["count"]})
        for c in numeric:
            level[f"{c}_sum"] = table[c]
        levels.append(level)
    first = levels[0]
    root = {"target": ["Total"], "source": [""]}
    root.update({c: [first[c].sum()] for c in first.columns[2:]})
    return pd.concat([pd.DataFrame(root)] + levels, ignore_index=True)


def tree_nodes_in_python(data) -> pd.DataFrame:
    rows, queue, next_id = [], collections.deque([(data, 0)]), 0
    while queue:
        current, number = queue.popleft()
        if isinstance(current, dict):
            props = {}
            for k, v in current.items():
                if v is None or isinstance(v, (str, int, float)):
                    props[k] = v
                else:
                    next_id += 1
                    queue.append((v, next_id))
            label = current["label"] if isinstance(current.get("label"), str) else f"node_{number}"
            rows.append({"node_id": number, "label": label, "properties": json.dumps(props)})
        elif isinstance(current, list):
            for item in current:
                next_id += 1
                queue.append((item, next_id))
            rows.append({"node_id": number, "label": f"array_{number}", "properties": "{}"})
        else:
            rows.append({"node_id": number, "label": "value", "properties": json.dumps({"val": current})})
    return pd.DataFrame(rows)


def tree_edges_in_python(data) -> pd.DataFrame:
    rows, queue, next_id = [], collections.deque([(data, 0)]), 0
    while queue:
        current, number = queue.popleft()
        children = []
        if isinstance(current, dict):
            children = [(k, v) for k, v in current.items() if not (v is None or isinstance(v, (str, int, float)))]
        elif isinstance(current, list):
            children = [(str(j), v) for j, v in enumerate(current)]
        for kind, child in children:
            next_id += 1
            rows.append({"edge_id": len(rows), "source_node_id": number, "target_node_id": next_id, "type": kind, "properties": "{}"})
            queue.append((child, next_id))
    return pd.DataFrame(rows)


def cases(df: pd.DataFrame, doc: list):
    n = len(df)
    keyed = df.assign(k=np.arange(n))
    left = keyed[["k", "a", "e"]]
    right = keyed[["k", "a", "b"]].sample(frac=0.5, random_state=2)
    step = -(-n // 10)
    parts = {f"part{i:02d}": df.iloc[i * step : (i + 1) * step] for i in range(10)}
    yield "calculate_min", lambda: lib.calculate_min(df, "a"), lambda: df["a"].min()
    yield "calculate_max", lambda: lib.calculate_max(df, "a"), lambda: df["a"].max()
    yield "filter_less_than", lambda: lib.filter_less_than(df, "a", 0.5), lambda: df[df["a"] < 0.5]
    yield "filter_greater_than", lambda: lib.filter_greater_than(df, "a", 0.5), lambda: df[df["a"] > 0.5]
    yield "filter_in_range", lambda: lib.filter_in_range(df, "a", 0.2, 0.6), lambda: df[(df["a"] >= 0.2) & (df["a"] <= 0.6)]
    yield "filter_equal", lambda: lib.filter_equal(df, "b", "5"), lambda: df[df["b"] == 5.0]
    yield "filter_not_equal", lambda: lib.filter_not_equal(df, "c", "north"), lambda: df[df["c"] != "north"]
    yield "get_top_n", lambda: lib.get_top_n(df, "a", 1000), lambda: df.nlargest(1000, "a")
    yield "get_bottom_n", lambda: lib.get_bottom_n(df, "a", 1000), lambda: df.nsmallest(1000, "a")
    yield "get_top_percentage", lambda: lib.get_top_percentage(df, "a", 0.1), lambda: df.nlargest(n // 10, "a")
    yield "get_bottom_percentage", lambda: lib.get_bottom_percentage(df, "a", 0.1), lambda: df.nsmallest(n // 10, "a")
    yield "aggregate_mean", lambda: lib.aggregate_mean(df, "c"), lambda: df.groupby(["c"]).mean(numeric_only=True).reset_index()
    yield "aggregate_sum", lambda: lib.aggregate_sum(df, ["c", "d"]), lambda: df.groupby(["c", "d"]).sum(numeric_only=True).reset_index()
    yield "aggregate_median", lambda: lib.aggregate_median(df, "c"), lambda: df.groupby(["c"]).median(numeric_only=True).reset_index()
    yield "aggregate_count", lambda: lib.aggregate_count(df, "c"), lambda: df.groupby(["c"]).size().reset_index(name="count")
    yield "hierarchical_rollup", lambda: lib.hierarchical_rollup(df, "c, d"), lambda: rollup_with_pandas(df, ["c", "d"])
    yield "add_label", lambda: lib.add_label(df, "tag", "x"), lambda: df.assign(tag="x")
    yield "select_columns", lambda: lib.select_columns(df, ["a", "c"]), lambda: df[["a", "c"]]
    yield "drop_columns", lambda: lib.drop_columns(df, "b"), lambda: df.drop(columns=["b"])
    yield "rename_column", lambda: lib.rename_column(df, "a", "z"), lambda: df.rename(columns={"a": "z"})
    yield "count_rows", lambda: lib.count_rows(df), lambda: len(df)
    # The node's result is a frame of its own; iloc alone would be a view.
    yield "slice_rows", lambda: lib.slice_rows(df, 1000, n // 2), lambda: df.iloc[1000 : n // 2].copy()
    yield "sort_values", lambda: lib.sort_values(df, "a"), lambda: df.sort_values(by=["a"])
    yield "sample_rows", lambda: lib.sample_rows(df, 10_000, seed=1), lambda: df.sample(n=10_000, random_state=1)
    yield "calc_distance", lambda: lib.calc_distance(df, "a", "b", 0.5, 0.5), lambda: df.assign(distance=np.sqrt((df["a"] - 0.5) ** 2 + (df["b"] - 0.5) ** 2))
    yield "calc_ratio", lambda: lib.calc_ratio(df, "a", "b"), lambda: df.assign(ratio=df["a"] / df["b"])
    yield "join", lambda: lib.join([left, right], on="k"), lambda: pd.merge(left, right, on="k", suffixes=("_table_0", "_table_1"))
    yield "union", lambda: lib.union([df, df]), lambda: pd.concat([df, df], ignore_index=True)
    yield "melt", lambda: lib.melt(df, "c", "a, b"), lambda: pd.melt(df, id_vars=["c"], value_vars=["a", "b"])
    yield "arithmetic_op", lambda: lib.arithmetic_op(df, "a", "b", operator="DIV"), lambda: df.assign(result=pd.to_numeric(df["a"], errors="coerce").div(pd.to_numeric(df["b"], errors="coerce")))
    yield "normalize_column", lambda: lib.normalize_column(df, "a"), lambda: df.assign(a_norm=(df["a"] - df["a"].min()) / (df["a"].max() - df["a"].min()))
    yield "discretize", lambda: lib.discretize(df, "a"), lambda: df.assign(a_bin=pd.cut(df["a"], bins=5, labels=False))
    # The text runs in a confined child process: its inputs and result cross as Arrow data.
    yield "execute_code", lambda: lib.execute_code("result = df[df['a'] > 0.5]", df=df), lambda: df[df["a"] > 0.5]
    # Numbers only: no text column makes the bare filter slow (goal: at most 2.5x).
    numeric = make_numeric_frame(n)
    yield "execute_code numeric", lambda: lib.execute_code("result = df[df['x'] > 0.5]", df=numeric), lambda: numeric[numeric["x"] > 0.5]
    # One call on a small frame: what a call costs beyond its work (goal: at most 10 ms).
    small = df.head(1000)
    yield "execute_code 1,000 rows", lambda: lib.execute_code("result = df[df['a'] > 0.5]", df=small), lambda: small[small["a"] > 0.5]
    # A MultiIndex said to hold no repeated labels: the host checks its rows as
    # pandas packs them, then pandas checks that they are unique.
    labelled = df.set_index(["e", np.arange(n)]).set_flags(allows_duplicate_labels=False)
    yield "execute_code MultiIndex", lambda: lib.execute_code("result = df", df=labelled), lambda: labelled.copy()
    # A wide frame: 20,000 columns of 10 rows (numbers, whole numbers, texts)
    # cross both ways; the cost is per column.
    wide = pd.DataFrame({f"w{i}": df[["a", "e", "c"][i % 3]].to_numpy()[:10] for i in range(20_000)})
    yield "execute_code 20,000 columns", lambda: lib.execute_code("result = df", df=wide), lambda: wide.copy()
    yield "concat_partitions", lambda: lib.concat_partitions(parts), lambda: pd.concat([parts[k].assign(__partition__=float(i)) for i, k in enumerate(sorted(parts))], ignore_index=True)
    yield "extract_json_nodes", lambda: lib.extract_json_nodes(doc), lambda: tree_nodes_in_python(doc)
    yield "extract_json_edges", lambda: lib.extract_json_edges(doc), lambda: tree_edges_in_python(doc)


def same(a, b) -> None:
    if isinstance(a, pd.DataFrame):
        tm.assert_frame_equal(a, b)
    else:
        assert a == b, (a, b)


def timed(func) -> float:
    start = time.perf_counter()
    func()
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--only", default=None)
    parser.add_argument("--calls", type=int, default=500, help="calls of the two-core execute_code case")
    args = parser.parse_args()
    df, doc = make_frame(args.rows), make_document(args.rows)
    print(f"{args.rows:,} rows, median of {args.repeat} alternating runs; ratio = node / pandas")
    print(f"{'node':<24}{'node ms':>10}{'pandas ms':>12}{'ratio':>8}{'spread':>16}")
    over = []
    for name, node, plain in cases(df, doc):
        if args.only and name.split(" ")[0] != args.only:
            continue
        same(node(), plain())
        mine, theirs = [], []
        for _ in range(args.repeat):
            mine.append(timed(node))
            theirs.append(timed(plain))
        a, b = statistics.median(mine), statistics.median(theirs)
        ratio = a / b if b else float("inf")
        if ratio > 1.2:
            over.append(name)
        spread = f"{min(mine) * 1e3:.1f}-{max(mine) * 1e3:.1f} ms"
        print(f"{name:<24}{a * 1e3:>10.2f}{b * 1e3:>12.2f}{ratio:>8.2f}{spread:>16}")
        sys.stdout.flush()
    print("above 1.2x:", ", ".join(over) if over else "none")
    if not args.only or args.only == "execute_code":
        two_core_calls(args.calls)


if __name__ == "__main__":
    main()
