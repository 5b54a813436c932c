"""A host script that runs a project over a CSV, a JSON and a workbook input,
reads the results back and exits: it exits 0 every time. pandas reads a local
Parquet file through a Python file object, which Arrow releases on a thread of
its own; during interpreter exit that thread is ended inside C++ code and the
process aborts. The project's reads must leave no such object to Arrow."""

import json
import subprocess
import sys
import textwrap

import pandas as pd
import pytest


WORKFLOW = """
import shutil, sys, warnings
from pathlib import Path
warnings.filterwarnings("ignore")
from vantorel.inputforge import build_vantorel_inputs
from vantorel.parser import InputPortSpec, OutputPortSpec
from vantorel.vantorel import Vantorel

data, workspace = Path(sys.argv[1]), Path(sys.argv[2])
workspace.mkdir()
files = [shutil.copy(data / name, workspace) for name in ("stations.csv", "readings.json", "book.xlsx")]
build_vantorel_inputs(str(workspace), files)
project = Vantorel(workspace_path=workspace, kedro_viz=False)
ids = {name: input_id for input_id, name in project.get_inputs()}

def node(node_type, sources, values, label):
    node_id = project.give_id()
    port_id = str(int(node_id) + 1)
    ports = [InputPortSpec(name, source_ref=ref) for name, refs in sources.items() for ref in refs]
    ports += [InputPortSpec(name, value=value) for name, value in values.items()]
    project.add_node(node_id, node_type, ports, [OutputPortSpec(port_id, "result", "DATAFRAME", True, label)])
    return port_id

flat = node("flatten_json", {"data": [ids["readings"]]}, {"root_key": "data.readings"}, "flat")
warm = node("filter_greater_than", {"df": [flat]}, {"column": "temperature", "value": "16"}, "warm")
node("join", {"dfs": [warm, ids["stations"]]}, {"on": "station_code"}, "joined")
assert project.run() == (True, "")
"""

READ_RESULTS = """
tables = [project.get_dataset(name) for name in ("flat", "warm", "joined")]
tables += [load() for load in project.get_dataset("Excel_Tidy_Data_book").values()]
print(sorted(len(table) for table in tables))
"""


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    folder = tmp_path_factory.mktemp("data")
    pd.DataFrame({"station_code": ["A", "B", "C"], "district": ["x", "y", "x"]}).to_csv(
        folder / "stations.csv", index=False)
    readings = [{"station_code": code, "temperature": t} for code, t in (("A", 17.0), ("B", 12.5), ("C", 20.0))]
    (folder / "readings.json").write_text(json.dumps({"data": {"readings": readings}}), encoding="utf-8")
    with pd.ExcelWriter(folder / "book.xlsx") as writer:
        pd.DataFrame({"name": list("abcd"), "qty": [1, 2, 3, 4]}).to_excel(writer, sheet_name="Sheet1", index=False)
    return folder


@pytest.mark.slow(40)
def test_the_host_exits_cleanly_every_time(data, tmp_path):
    script = textwrap.dedent(WORKFLOW + READ_RESULTS)
    outcomes = []
    for batch in range(5):
        children = [subprocess.Popen([sys.executable, "-c", script, str(data), str(tmp_path / f"ws{batch}_{i}")],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                    for i in range(4)]
        outcomes += [(child.wait(timeout=300), *child.communicate()) for child in children]
    failed = [(code, err[-1500:]) for code, out, err in outcomes if code != 0]
    assert failed == [], f"{len(failed)} of {len(outcomes)} runs failed: {failed[0]}"
    assert {out.splitlines()[-1] for _, out, _ in outcomes} == {"[2, 2, 3, 4]"}


def test_results_are_read_without_python_file_objects(data, tmp_path):
    # A file object that pandas opens by name for Arrow goes through io.open,
    # whose audit event carries a mode (os.open's carries None); a file that
    # Arrow opens itself raises no event.
    code = textwrap.dedent(WORKFLOW) + textwrap.dedent("""
        opened = []
        sys.addaudithook(lambda event, args: opened.append(str(args[0])) if event == "open" and
                         args[1] is not None and str(args[0]).endswith(".parquet") else None)
        project.close()
    """) + textwrap.dedent(READ_RESULTS) + "print(opened)\n"
    done = subprocess.run([sys.executable, "-c", code, str(data), str(tmp_path / "ws")], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines()[-2:] == ["[2, 2, 3, 4]", "[]"]
