"""Project runs: a 3-node project run through Vantorel.run beside the same
generated pipeline run in a bare Kedro session, in one process; and the lazy
run of an unchanged 200-node project, which only has to find that nothing
changed.

    python benchmarks/bench_run.py [--rows N] [--repeat R]
"""

from __future__ import annotations

import argparse
import os
import statistics
import tempfile
import time
from pathlib import Path

os.environ.setdefault("DO_NOT_TRACK", "1")

# The core first: it quiets Kedro's logging, which is configured when Kedro is first imported.
from vantorel.vantorel import Vantorel  # noqa: E402  isort: skip

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from kedro.framework.session import KedroSession  # noqa: E402
from kedro.framework.startup import bootstrap_project  # noqa: E402
from kedro.runner import SequentialRunner  # noqa: E402

from vantorel.parser import InputPortSpec, OutputPortSpec  # noqa: E402


def timed(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def filter_node(project, node_id, source, port_id, column, bound, label):
    project.add_node(node_id, "filter_less_than",
                     [InputPortSpec("df", source_ref=source), InputPortSpec("column", value=column),
                      InputPortSpec("value", value=str(bound), type="FLOAT")],
                     [OutputPortSpec(port_id, "result", "DATAFRAME", True, label)])


def three_nodes(ws: Path, rows: int) -> Vantorel:
    rng = np.random.default_rng(0)
    pd.DataFrame({"price": rng.uniform(0, 100, rows), "qty": rng.integers(0, 50, rows)}).to_csv(
        ws / "sales.csv", index=False)
    project = Vantorel(workspace_path=ws, kedro_viz=False)
    project.add_input("1", str(ws / "sales.csv"), label="sales", header="True")
    filter_node(project, "2", "1", "3", "price", 50, "cheap")
    filter_node(project, "4", "3", "5", "qty", 25, "few")
    project.add_node("6", "calculate_max",
                     [InputPortSpec("df", source_ref="5"), InputPortSpec("column", value="price")],
                     [OutputPortSpec("7", "result", "FLOAT", True, "top")])
    return project


def bare_session(project_path: Path) -> None:
    Vantorel._purge_wrapper_modules()
    bootstrap_project(project_path)
    with KedroSession.create(project_path=project_path, env="local") as session:
        session.run(runner=SequentialRunner(is_async=True))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=10_000)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        ws = Path(tmp) / "small"
        ws.mkdir()
        project = three_nodes(ws, args.rows)
        assert project.run() == (True, "")
        cwd = os.getcwd()

        def bare():
            os.chdir(ws / "pipeline")
            try:
                bare_session(ws / "pipeline")
            finally:
                os.chdir(cwd)

        t_run = timed(lambda: project.run(lazy=False), args.repeat)
        t_bare = timed(bare, args.repeat)
        print(f"3-node run, {args.rows} rows: Vantorel.run {t_run * 1e3:.0f} ms; bare Kedro session "
              f"{t_bare * 1e3:.0f} ms (ratio {t_run / t_bare:.2f}, goal <= 1.3)")

        big = Path(tmp) / "big"
        big.mkdir()
        pd.DataFrame({"price": [1.0, 2.0]}).to_csv(big / "sales.csv", index=False)
        project = Vantorel(workspace_path=big, kedro_viz=False)
        project.add_input("1", str(big / "sales.csv"), label="sales", header="True")
        for i in range(200):
            filter_node(project, str(1000 + 2 * i), "1" if i == 0 else str(999 + 2 * i), str(1001 + 2 * i),
                        "price", 100, f"step_{i}")
        project.export_to_xml(big / "vantorel.xml")
        assert project.run() == (True, "")
        t_lazy = timed(project.run, args.repeat * 3)
        print(f"lazy run of an unchanged 200-node project: {t_lazy * 1e3:.2f} ms (goal < 10 ms)")


if __name__ == "__main__":
    main()
