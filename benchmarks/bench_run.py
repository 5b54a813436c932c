"""Project runs: Vantorel.run beside the same work written by hand as a plain
Kedro project, in one process, alternating, with each ratio printed against its
goal; and the lazy run of an unchanged 200-node project, which only has to find
that nothing changed.

The hand-written project lives in a folder of its own: the same node functions
(those of vantorel.library, their literal arguments bound in small closures),
the same CSV input read with the same arguments, the same Parquet (and JSON)
outputs, the same disabled plugins, and no vantorel hooks. It runs in a
KedroSession with the runner a user gets by default.

Cases:
    3 nodes (two filters and a maximum) over 100,000 and 1,000,000 rows
    chains of 200, 800 and 3,200 filter nodes over 10,000 rows
    wide graphs: 100 and 400 filters that each read the same CSV input of
    10,000 rows
    a project of 10,000 nodes: 100 chains of 99 filters, each ended by a
    maximum, over 1,000 rows; and its lazy run

The hand-written chains name their outputs by one dataset-factory pattern, as a
user does once a catalog outgrows one entry per dataset (OmegaConf refuses
configuration files of more than 10,000 YAML nodes).

`kedro run` cases: the generated project's `kedro run` (a fresh interpreter,
as a user types it in the project folder) against the hand-written project's
`kedro run`, chains of 400 and 1,600 filters over 10,000 rows; and `kedro run`
of a 3,200-node chain against `Vantorel.run` of the same project.

Both sides' outputs are compared once before timing: the figures are only
printed for runs that give the same results. Each case runs in rounds: a round
alternates the two sides R times and takes the median of each; the ratio
printed is the median of the rounds' ratios, with their spread, since other
work on the machine moves single figures.

    python benchmarks/bench_run.py [--case NAME ...] [--repeat R] [--rounds K]
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
import warnings
from pathlib import Path

os.environ.setdefault("DO_NOT_TRACK", "1")
# Kedro's configuration loader warns about OmegaConf's API at every session; it says nothing of the runs.
warnings.filterwarnings("ignore", message="register_new_resolver", category=UserWarning)

# The core first: it quiets Kedro's logging, which is configured when Kedro is first imported.
from vantorel.vantorel import Vantorel  # noqa: E402  isort: skip

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from kedro.framework.session import KedroSession  # noqa: E402
from kedro.framework.startup import bootstrap_project  # noqa: E402
from kedro.runner import SequentialRunner  # noqa: E402

from vantorel.parser import InputPortSpec, NodeSpec, OutputPortSpec  # noqa: E402

LABELS = np.array(["north", "south", "east", "west", "centre", "harbour", "airport", "uptown"], dtype=object)


def sales_csv(path: Path, rows: int) -> None:
    """Prices, quantities and a text label column, as a user's export would hold them."""
    rng = np.random.default_rng(0)
    pd.DataFrame({
        "price": rng.uniform(0, 100, rows).round(2),
        "qty": rng.integers(0, 50, rows),
        "region": LABELS[rng.integers(0, len(LABELS), rows)],
    }).to_csv(path, index=False)


# --- the Vantorel side -------------------------------------------------------------


def filter_node(project, node_id, source, port_id, column, bound, label):
    project.add_node(node_id, "filter_less_than",
                     [InputPortSpec("df", source_ref=source), InputPortSpec("column", value=column),
                      InputPortSpec("value", value=str(bound), type="FLOAT")],
                     [OutputPortSpec(port_id, "result", "DATAFRAME", True, label)])


def three_node_project(ws: Path, csv: Path) -> Vantorel:
    project = Vantorel(workspace_path=ws, kedro_viz=False)
    project.add_input("1", str(csv), label="sales", header="True")
    filter_node(project, "2", "1", "3", "price", 50, "cheap")
    filter_node(project, "4", "3", "5", "qty", 25, "few")
    project.add_node("6", "calculate_max",
                     [InputPortSpec("df", source_ref="5"), InputPortSpec("column", value="price")],
                     [OutputPortSpec("7", "result", "FLOAT", True, "top")])
    return project


def many_chains_spec(project: Vantorel, chains: int, length: int) -> None:
    """``chains`` chains of ``length - 1`` filters from input 1, each ended by a
    maximum; written straight into the spec (10,000 edits one by one would time
    the editor, not the run)."""
    spec = project.spec
    serial = 1000
    for c in range(chains):
        previous = "1"
        for i in range(length - 1):
            node_id, port_id = str(serial), str(serial + 1)
            serial += 2
            spec.nodes.append(NodeSpec(
                id=node_id, label=f"c{c}_step_{i}", type="filter_less_than",
                input_ports=[InputPortSpec("df", source_ref=previous), InputPortSpec("column", value="price"),
                             InputPortSpec("value", value=str(100 - c * 0.01 - i * 0.1), type="FLOAT")],
                output_ports=[OutputPortSpec(port_id, "result", "DATAFRAME", True, f"c{c}_step_{i}")]))
            previous = port_id
        node_id, port_id = str(serial), str(serial + 1)
        serial += 2
        spec.nodes.append(NodeSpec(
            id=node_id, label=f"c{c}_top", type="calculate_max",
            input_ports=[InputPortSpec("df", source_ref=previous), InputPortSpec("column", value="price")],
            output_ports=[OutputPortSpec(port_id, "result", "FLOAT", True, f"c{c}_top")]))


def chain_project(ws: Path, csv: Path, length: int) -> Vantorel:
    project = Vantorel(workspace_path=ws, kedro_viz=False)
    project.add_input("1", str(csv), label="sales", header="True")
    for i in range(length):
        filter_node(project, str(1000 + 2 * i), "1" if i == 0 else str(999 + 2 * i), str(1001 + 2 * i),
                    "price", 100 - i * 0.1, f"step_{i}")
    return project


def wide_project(ws: Path, csv: Path, branches: int) -> Vantorel:
    project = Vantorel(workspace_path=ws, kedro_viz=False)
    project.add_input("1", str(csv), label="sales", header="True")
    for i in range(branches):
        filter_node(project, str(1000 + 2 * i), "1", str(1001 + 2 * i), "price", 100 - i * 0.1, f"branch_{i}")
    return project


# --- the hand-written side ---------------------------------------------------------

_SETTINGS = 'DISABLE_HOOKS_FOR_PLUGINS = ("kedro-telemetry", "kedro-viz")\n'

_THREE_NODES = '''
from kedro.pipeline import Pipeline, node

from vantorel.library import calculate_max, filter_less_than


def cheap(df):
    return filter_less_than(df, "price", 50.0)


def few(df):
    return filter_less_than(df, "qty", 25.0)


def top(df):
    return calculate_max(df, "price")


def register_pipelines():
    return {"__default__": Pipeline([
        node(cheap, "sales", "cheap", name="cheap"),
        node(few, "cheap", "few", name="few"),
        node(top, "few", "top", name="top"),
    ])}
'''

_CHAIN = '''
from kedro.pipeline import Pipeline, node

from vantorel.library import filter_less_than


def below(bound):
    def step(df):
        return filter_less_than(df, "price", bound)
    return step


def register_pipelines():
    nodes = []
    previous = "sales"
    for i in range(__LENGTH__):
        nodes.append(node(below(100 - i * 0.1), previous, f"step_{i}", name=f"step_{i}"))
        previous = f"step_{i}"
    return {"__default__": Pipeline(nodes)}
'''


_WIDE = '''
from kedro.pipeline import Pipeline, node

from vantorel.library import filter_less_than


def below(bound):
    def step(df):
        return filter_less_than(df, "price", bound)
    return step


def register_pipelines():
    return {"__default__": Pipeline([node(below(100 - i * 0.1), "sales", f"branch_{i}", name=f"branch_{i}")
                                     for i in range(__BRANCHES__)])}
'''


_MANY_CHAINS = '''
from kedro.pipeline import Pipeline, node

from vantorel.library import calculate_max, filter_less_than


def below(bound):
    def step(df):
        return filter_less_than(df, "price", bound)
    return step


def top(df):
    return calculate_max(df, "price")


def register_pipelines():
    nodes = []
    for c in range(__CHAINS__):
        previous = "sales"
        for i in range(__LENGTH__ - 1):
            name = f"c{c}_step_{i}"
            nodes.append(node(below(100 - c * 0.01 - i * 0.1), previous, name, name=name))
            previous = name
        nodes.append(node(top, previous, f"c{c}_top", name=f"c{c}_top"))
    return {"__default__": Pipeline(nodes)}
'''


def hand_written_project(folder: Path, package: str, csv: Path, registry: str, outputs: dict,
                         patterns: dict | None = None) -> Path:
    """A Kedro project as a user writes it; `outputs` maps dataset name to "parquet" or "json".
    With `patterns` (dataset-factory pattern to "parquet" or "json"), the catalog
    holds those patterns in place of an entry per output."""
    files = {
        "pyproject.toml": textwrap.dedent(f"""\
            [tool.kedro]
            package_name = "{package}"
            project_name = "{package}"
            kedro_init_version = "{__import__('kedro').__version__}"
            source_dir = "src"
            """),
        "conf/base/parameters.yml": "{}\n",
        "conf/local/.keep": "",
        f"src/{package}/__init__.py": "",
        f"src/{package}/settings.py": _SETTINGS,
        f"src/{package}/pipeline_registry.py": registry,
    }
    data = folder / "data"
    catalog = [f"sales:\n  type: pandas.CSVDataset\n  filepath: {csv}\n  load_args:\n    sep: ','\n    header: 0\n"]
    for name, kind in (patterns or outputs).items():
        dataset = "pandas.ParquetDataset" if kind == "parquet" else "json.JSONDataset"
        catalog.append(f'"{name}":\n  type: {dataset}\n  filepath: {data / f"{name}.{kind}"}\n')
    files["conf/base/catalog.yml"] = "".join(catalog)
    for relative, text in files.items():
        path = folder / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
    data.mkdir(exist_ok=True)
    return folder


def run_hand_written(folder: Path) -> None:
    bootstrap_project(folder)
    with KedroSession.create(project_path=folder, env="local") as session:
        session.run(runner=SequentialRunner())


# --- timing ------------------------------------------------------------------------


def same_outputs(ws: Path, peer: Path, outputs: dict) -> None:
    for name, kind in outputs.items():
        ours, theirs = ws / "pipeline" / "data" / f"{name}.{kind}", peer / "data" / f"{name}.{kind}"
        if kind == "parquet":
            pd.testing.assert_frame_equal(pd.read_parquet(ours), pd.read_parquet(theirs))
        else:
            assert ours.read_text() == theirs.read_text(), name


def alternate(first, second, repeat):
    """Median times of two callables run in turn, so that both see the same machine load."""
    times = ([], [])
    for _ in range(repeat):
        for fn, sink in zip((first, second), times):
            start = time.perf_counter()
            fn()
            sink.append(time.perf_counter() - start)
    return statistics.median(times[0]), statistics.median(times[1])


def compare(title, goal, project: Vantorel, peer: Path, outputs: dict, repeat: int, rounds: int) -> None:
    cwd = os.getcwd()

    def ours():
        result = project.run(lazy=False)
        assert result == (True, ""), result

    def theirs():
        os.chdir(peer)
        try:
            run_hand_written(peer)
        finally:
            os.chdir(cwd)

    try:
        ours()
    except AssertionError as failure:
        print(f"{title}: Vantorel.run fails: {str(failure)[:300]}", flush=True)
        return
    theirs()
    same_outputs(project.workspace_path, peer, outputs)
    results = sorted((t_ours / t_theirs, t_ours, t_theirs)
                     for t_ours, t_theirs in (alternate(ours, theirs, repeat) for _ in range(rounds)))
    ratio, t_ours, t_theirs = results[len(results) // 2]
    verdict = "meets" if ratio <= goal else "misses"
    print(f"{title}: Vantorel.run {t_ours * 1e3:.0f} ms; hand-written Kedro project {t_theirs * 1e3:.0f} ms; "
          f"ratio {ratio:.2f}x (goal <= {goal}x, {verdict}; median of {rounds} rounds of {repeat}, "
          f"rounds {results[0][0]:.2f}x to {results[-1][0]:.2f}x)", flush=True)


def three_nodes_case(tmp: Path, rows: int, repeat: int, rounds: int) -> None:
    csv = tmp / f"sales_{rows}.csv"
    sales_csv(csv, rows)
    ws = tmp / f"ws_{rows}"
    ws.mkdir()
    outputs = {"cheap": "parquet", "few": "parquet", "top": "json"}
    peer = hand_written_project(tmp / f"peer_{rows}", f"handmade_{rows}", csv, _THREE_NODES, outputs)
    compare(f"3 nodes, {rows:,} rows", 1.2, three_node_project(ws, csv), peer, outputs, repeat, rounds)


def chain_case(tmp: Path, length: int, rows: int, repeat: int, rounds: int) -> None:
    csv = tmp / "chain.csv"
    sales_csv(csv, rows)
    ws = tmp / "ws_chain"
    ws.mkdir()
    outputs = {f"step_{i}": "parquet" for i in range(length)}
    peer = hand_written_project(tmp / "peer_chain", f"handmade_chain{length}", csv,
                                _CHAIN.replace("__LENGTH__", str(length)), outputs, {"step_{n}": "parquet"})
    compare(f"chain of {length} filter nodes, {rows:,} rows", 1.3, chain_project(ws, csv, length), peer,
            outputs, repeat, rounds)


def wide_case(tmp: Path, branches: int, rows: int, repeat: int, rounds: int) -> None:
    csv = tmp / "wide.csv"
    sales_csv(csv, rows)
    ws = tmp / "ws_wide"
    ws.mkdir()
    outputs = {f"branch_{i}": "parquet" for i in range(branches)}
    peer = hand_written_project(tmp / "peer_wide", f"handmade_wide{branches}", csv,
                                _WIDE.replace("__BRANCHES__", str(branches)), outputs, {"branch_{n}": "parquet"})
    compare(f"wide graph of {branches} filters of one input, {rows:,} rows", 1.3, wide_project(ws, csv, branches),
            peer, outputs, repeat, rounds)


def kedro_run(folder: Path) -> float:
    """Seconds of `kedro run` in ``folder``, in a fresh interpreter as a user starts it."""
    env = dict(os.environ, DO_NOT_TRACK="1", PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env.pop("KEDRO_LOGGING_CONFIG", None)  # the core's silencer, set in this process only for its own runs
    start = time.perf_counter()
    done = subprocess.run([sys.executable, "-m", "kedro", "run"], cwd=folder, env=env, capture_output=True,
                          text=True)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        raise AssertionError(f"kedro run in {folder} failed: {done.stdout[-1500:]}{done.stderr[-1500:]}")
    return elapsed


def kedro_chain_case(tmp: Path, length: int, rows: int, repeat: int, rounds: int) -> None:
    """`kedro run` in the generated project against `kedro run` in the hand-written one."""
    csv = tmp / "chain.csv"
    sales_csv(csv, rows)
    ws = tmp / "ws_chain"
    ws.mkdir()
    outputs = {f"step_{i}": "parquet" for i in range(length)}
    project = chain_project(ws, csv, length)
    assert project.run(lazy=False) == (True, "")  # the project generated as a run leaves it
    peer = hand_written_project(tmp / "peer_chain", f"handmade_kchain{length}", csv,
                                _CHAIN.replace("__LENGTH__", str(length)), outputs, {"step_{n}": "parquet"})
    generated = ws / "pipeline"
    for name in outputs:  # each side writes its outputs afresh
        (generated / "data" / f"{name}.parquet").unlink()
    try:
        kedro_run(generated)
    except AssertionError as failure:
        print(f"kedro run, chain of {length}: {str(failure)[:600]}", flush=True)
        return
    kedro_run(peer)
    same_outputs(ws, peer, outputs)
    results = sorted((t_ours / t_theirs, t_ours, t_theirs) for t_ours, t_theirs in
                     (alternate(lambda: kedro_run(generated), lambda: kedro_run(peer), repeat) for _ in range(rounds)))
    ratio, t_ours, t_theirs = results[len(results) // 2]
    verdict = "meets" if ratio <= 1.3 else "misses"
    print(f"kedro run, chain of {length} filter nodes, {rows:,} rows: generated project {t_ours:.2f} s; "
          f"hand-written project {t_theirs:.2f} s; ratio {ratio:.2f}x (goal <= 1.3x, {verdict}; median of "
          f"{rounds} rounds of {repeat}, rounds {results[0][0]:.2f}x to {results[-1][0]:.2f}x)", flush=True)


def kedro_against_run_case(tmp: Path, length: int, rows: int, rounds: int) -> None:
    """`kedro run` of the generated project against `Vantorel.run` of the same project."""
    csv = tmp / "chain.csv"
    sales_csv(csv, rows)
    ws = tmp / "ws_chain"
    ws.mkdir()
    project = chain_project(ws, csv, length)

    def ours():
        result = project.run(lazy=False)
        assert result == (True, ""), result

    ours()
    generated = ws / "pipeline"
    times = [alternate(lambda: kedro_run(generated), ours, 1) for _ in range(rounds)]
    results = sorted((t_kedro / t_run, t_kedro, t_run) for t_kedro, t_run in times)
    ratio, t_kedro, t_run = results[len(results) // 2]
    verdict = "meets" if ratio <= 2.0 else "misses"
    print(f"kedro run of a {length}-node chain, {rows:,} rows: {t_kedro:.1f} s; Vantorel.run {t_run:.1f} s; "
          f"ratio {ratio:.2f}x (goal <= 2x, {verdict}; median of {rounds} rounds, "
          f"rounds {results[0][0]:.2f}x to {results[-1][0]:.2f}x)", flush=True)


def many_chains_case(tmp: Path, chains: int, length: int, rows: int, repeat: int, rounds: int) -> None:
    """A project of chains * length nodes; then the lazy run of the unchanged project."""
    csv = tmp / "sales.csv"
    sales_csv(csv, rows)
    ws = tmp / "ws_many"
    ws.mkdir()
    project = Vantorel(workspace_path=ws, kedro_viz=False)
    project.add_input("1", str(csv), label="sales", header="True")
    many_chains_spec(project, chains, length)
    project.export_to_xml(ws / "vantorel.xml")
    project = Vantorel(workspace_path=ws, kedro_viz=False)  # opened as a host opens it
    outputs = {}
    for c in range(chains):
        outputs.update({f"c{c}_step_{i}": "parquet" for i in range(length - 1)})
        outputs[f"c{c}_top"] = "json"
    registry = _MANY_CHAINS.replace("__CHAINS__", str(chains)).replace("__LENGTH__", str(length))
    peer = hand_written_project(tmp / "peer_many", "handmade_many", csv, registry, outputs,
                                {"{chain}_step_{n}": "parquet", "{chain}_top": "json"})
    compare(f"{chains * length:,} nodes ({chains} chains of {length}), {rows:,} rows", 1.3, project, peer,
            outputs, repeat, rounds)
    if project._last_run_hash is None:
        return
    times = []
    for _ in range(max(3, repeat)):
        start = time.perf_counter()
        assert project.run() == (True, "")
        times.append(time.perf_counter() - start)
    print(f"lazy run of the unchanged {chains * length:,}-node project: {statistics.median(times) * 1e3:.1f} ms")


def lazy_case(tmp: Path, repeat: int) -> None:
    big = tmp / "lazy"
    big.mkdir()
    pd.DataFrame({"price": [1.0, 2.0]}).to_csv(big / "sales.csv", index=False)
    project = chain_project(big, big / "sales.csv", 200)
    project.export_to_xml(big / "vantorel.xml")
    assert project.run() == (True, "")
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        project.run()
        times.append(time.perf_counter() - start)
    print(f"lazy run of an unchanged 200-node project: {statistics.median(times) * 1e3:.2f} ms (goal < 10 ms)")


CASES = {
    "small": lambda tmp, r, k: three_nodes_case(tmp, 100_000, r, k),
    "large": lambda tmp, r, k: three_nodes_case(tmp, 1_000_000, r, k),
    "chain": lambda tmp, r, k: chain_case(tmp, 200, 10_000, r, k),
    "chain800": lambda tmp, r, k: chain_case(tmp, 800, 10_000, max(1, r // 2), k),
    "chain3200": lambda tmp, r, k: chain_case(tmp, 3200, 10_000, 1, k),
    "wide100": lambda tmp, r, k: wide_case(tmp, 100, 10_000, r, k),
    "wide400": lambda tmp, r, k: wide_case(tmp, 400, 10_000, max(1, r // 2), k),
    "kedro400": lambda tmp, r, k: kedro_chain_case(tmp, 400, 10_000, max(1, r // 2), k),
    "kedro1600": lambda tmp, r, k: kedro_chain_case(tmp, 1600, 10_000, 1, k),
    "kedro3200": lambda tmp, r, k: kedro_against_run_case(tmp, 3200, 10_000, k),
    "nodes10k": lambda tmp, r, k: many_chains_case(tmp, 100, 100, 1_000, 1, k),
    "lazy": lambda tmp, r, k: lazy_case(tmp, r * 3),
}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--case", choices=sorted(CASES), action="append",
                        help="run only these cases (default: all)")
    parser.add_argument("--repeat", type=int, default=5, help="runs of each side per round")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        for name in args.case or CASES:
            folder = Path(tmp) / name
            folder.mkdir()
            CASES[name](folder, args.repeat, args.rounds)


if __name__ == "__main__":
    main()
