"""build_vantorel_inputs on 500 data files, against the same edits made
directly on a project object.

The files are CSV (characterised), JSON (analysed) and Parquet, written once
into a scratch workspace. The direct side opens a Vantorel object, adds the
same inputs with the options the builder found, writes vantorel.xml and
closes, so the ratio shows what the builder adds on top of the core's edits.

    python benchmarks/bench_build_inputs.py [--files 500] [--runs 3]
"""

from __future__ import annotations

import argparse
import json
import shutil
import statistics
import tempfile
import time
from pathlib import Path

from lxml import etree

from vantorel.inputforge import build_vantorel_inputs


def make_files(folder: Path, count: int) -> list[str]:
    paths = []
    for i in range(count):
        kind = i % 5
        if kind < 3:
            path = folder / f"table_{i}.csv"
            path.write_text("time;station;value\n" + "".join(f"{t};s{t % 7};{t * 0.5}\n" for t in range(200)))
        elif kind == 3:
            path = folder / f"doc_{i}.json"
            path.write_text(json.dumps({"rows": [{"a": t, "b": {"c": str(t)}} for t in range(200)]}))
        else:
            path = folder / f"frame_{i}.parquet"
            path.write_bytes(b"")
        paths.append(str(path))
    return paths


def direct_edits(workspace: Path, recorded: list[dict]) -> None:
    from vantorel.vantorel import Vantorel

    project = Vantorel(workspace_path=str(workspace))
    project.reset_spec()
    for attributes in recorded:
        project.add_input(**attributes)
    project.export_to_xml(workspace / "vantorel.xml")
    project.close()


def recorded_inputs(workspace: Path) -> list[dict]:
    inputs = []
    for element in etree.parse(str(workspace / "vantorel.xml")).getroot().iter("input"):
        a = dict(element.attrib)
        a["visibility"] = a["visibility"] == "true"
        a["label"] = a["label"] or None
        inputs.append(a)
    return inputs


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=500)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    try:
        import vantorel.vantorel  # noqa: F401
    except ImportError as error:
        print(f"skipped: the pipeline core is not installed ({error})")
        return
    data = Path(tempfile.mkdtemp(prefix="bench-inputs-data-"))
    paths = make_files(data, args.files)
    times: dict[str, list[float]] = {"build_vantorel_inputs": [], "direct edits": []}
    try:
        for _ in range(args.runs):
            workspace = Path(tempfile.mkdtemp(prefix="bench-inputs-ws-"))
            start = time.perf_counter()
            build_vantorel_inputs(str(workspace), paths)
            times["build_vantorel_inputs"].append(time.perf_counter() - start)
            recorded = recorded_inputs(workspace)
            assert len(recorded) == args.files
            shutil.rmtree(workspace)

            workspace = Path(tempfile.mkdtemp(prefix="bench-inputs-ws-"))
            start = time.perf_counter()
            direct_edits(workspace, recorded)
            times["direct edits"].append(time.perf_counter() - start)
            shutil.rmtree(workspace)
    finally:
        shutil.rmtree(data)
    medians = {name: statistics.median(t) for name, t in times.items()}
    for name, median in medians.items():
        print(f"{name:<22} {median:8.3f} s  ({median / args.files * 1e3:.2f} ms per file, median of {args.runs})")
    print(f"ratio builder / direct edits: {medians['build_vantorel_inputs'] / medians['direct edits']:.2f}")


if __name__ == "__main__":
    main()
