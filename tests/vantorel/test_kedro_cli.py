"""The generated project as a Kedro user meets it: the real ``kedro`` command run in
the project folder, with each of Kedro's runners, gives what ``Vantorel.run`` gives."""

import json
import os
import subprocess
import sys

import pandas as pd
import pytest

from vantorel import vantorel as core
from vantorel.metadata import Metadata
from vantorel.parser import InputPortSpec, OutputPortSpec

# Day-first dates: read as text they fail extract_date_part; the dtype hook reads them as dates.
DAYS = "day,price,item\n05/01/2024,5.5,a\n20/02/2024,12.0,b\n03/03/2024,8.25,c\n"


def out(port_id, label, type="DATAFRAME"):
    return OutputPortSpec(port_id, "result", type, True, label=label)


def literal(name, value, type=None):
    return InputPortSpec(name, value=value, type=type)


@pytest.fixture
def project(ws):
    (ws / "days.csv").write_text(DAYS, encoding="utf-8")
    project = core.Vantorel(workspace_path=ws, kedro_viz=False)
    project.add_input("1", "days.csv", label="days", header="True", fieldSeparator=",")
    project.add_node("2", "filter_less_than", [InputPortSpec("df", source_ref="1"), literal("column", "price"),
                                               literal("value", "10", "FLOAT")], [out("3", "cheap")])
    project.add_node("4", "extract_date_part", [InputPortSpec("df", source_ref="3"), literal("column", "day"),
                                                literal("part", "month")], [out("5", "month")])
    project.add_node("6", "calculate_max", [InputPortSpec("df", source_ref="3"), literal("column", "price")],
                     [out("7", "top", "FLOAT")])
    # Two sources on one port make a list; typed literals arrive converted.
    project.add_node("8", "union", [InputPortSpec("dfs", source_ref="3"), InputPortSpec("dfs", source_ref="5"),
                                    literal("ignore_index", "true", "BOOLEAN")], [out("9", "both")])
    project.add_node("10", "sort_values", [InputPortSpec("df", source_ref="9"), literal("columns", '["price"]', "JSON"),
                                           literal("ascending", "false", "BOOLEAN")], [out("11", "sorted")])
    return project


def outputs(ws):
    """Every dataset a run saved, read back, then removed for the next run."""
    found = {}
    for path in sorted((ws / "pipeline" / "data").iterdir()):
        if path.suffix == ".parquet":
            found[path.stem] = pd.read_parquet(path)
        elif path.suffix == ".json":
            found[path.stem] = json.loads(path.read_text(encoding="utf-8"))
        else:
            continue
        path.unlink()
    return found


def statistics(ws):
    records = Metadata(ws).read_from_cache().to_api_format()
    Metadata(ws).clear()
    return sorted(records, key=lambda record: record["name"])


def kedro(ws, *arguments):
    """``kedro`` in the project folder, as a user types it."""
    return subprocess.run([sys.executable, "-m", "kedro", *arguments], cwd=ws / "pipeline", capture_output=True,
                          text=True, timeout=300, env=dict(os.environ, DO_NOT_TRACK="1"))


def assert_same(found, expected):
    assert sorted(found) == sorted(expected)
    for name, value in expected.items():
        if isinstance(value, pd.DataFrame):
            pd.testing.assert_frame_equal(found[name], value)
        else:
            assert found[name] == value


@pytest.mark.parametrize("runner", [None, "ThreadRunner", "ParallelRunner"])
def test_kedro_run_gives_what_vantorel_run_gives(project, runner):
    """Dates included (the dtype hook runs in kedro run too), statistics included."""
    ws = project.workspace_path
    assert project.run() == (True, "")
    expected, expected_statistics = outputs(ws), statistics(ws)
    assert expected["month"]["day_month"].tolist() == [1, 3]  # the dates were read as dates

    result = kedro(ws, "run", *([f"--runner={runner}"] if runner else []))
    assert result.returncode == 0, result.stderr[-3000:]
    assert_same(outputs(ws), expected)
    assert statistics(ws) == expected_statistics


@pytest.mark.parametrize("arguments, ran", [
    (["--nodes", "filter_less_than_2"], ["cheap"]),
    (["--nodes", "filter_less_than_2,calculate_max_6", "--runner=ThreadRunner"], ["cheap", "top"]),
    (["--to-nodes", "extract_date_part_4", "--runner=vantorel.vantorel.ProjectRunner"], ["cheap", "month"]),
    (["--nodes", "filter_less_than_2", "--runner=SequentialRunner", "--params", "filter_less_than_2.value=6"],
     ["cheap"]),
])
def test_kedro_options_pick_the_nodes_and_the_runner(project, arguments, ran):
    ws = project.workspace_path
    assert project.run() == (True, "")
    expected = outputs(ws)
    result = kedro(ws, "run", *arguments)
    assert result.returncode == 0, result.stderr[-3000:]
    found = outputs(ws)
    assert sorted(found) == sorted(ran)
    if "--params" in arguments:
        assert found["cheap"]["price"].tolist() == [5.5]
    else:
        assert_same(found, {name: expected[name] for name in ran})


def test_kedro_run_is_a_sequential_run_to_kedro_viz(ws):
    """kedro run's own runner by default, Kedro-Viz's hooks on: they record the run."""
    (ws / "days.csv").write_text(DAYS, encoding="utf-8")
    project = core.Vantorel(workspace_path=ws, kedro_viz=True)
    project.add_input("1", "days.csv", label="days", header="True")
    project.add_node("2", "calculate_max", [InputPortSpec("df", source_ref="1"), literal("column", "price")],
                     [out("3", "top", "FLOAT")])
    project.export_to_xml(ws / "vantorel.xml")
    project._ensure_wrapper()
    result = kedro(ws, "run")
    assert result.returncode == 0, result.stderr[-3000:]
    assert "non-sequential" not in result.stdout + result.stderr
    events = json.loads((ws / "pipeline" / ".viz" / "kedro_pipeline_events.json").read_text(encoding="utf-8"))
    assert [e["node"] for e in events if e["event"] == "after_node_run"] == ["calculate_max_2"]
    assert json.loads((ws / "pipeline" / "data" / "top.json").read_text(encoding="utf-8")) == 12.0


def test_params_override_a_literal(project):
    ws = project.workspace_path
    result = kedro(ws, "run", "--params", "filter_less_than_2.value=6,sort_values_10.ascending=true")
    assert result.returncode == 0, result.stderr[-3000:]
    found = outputs(ws)
    assert found["cheap"]["price"].tolist() == [5.5]
    assert found["top"] == 5.5


def test_an_input_held_in_memory_is_named_when_kedro_runs_without_the_host(ws):
    project = core.Vantorel(workspace_path=ws, kedro_viz=False)
    project.add_input("4", data=pd.DataFrame({"price": [1.0]}), label="basket")
    project.add_node("5", "calculate_max", [InputPortSpec("df", source_ref="4"), literal("column", "price")],
                     [out("6", "top", "FLOAT")])
    assert project.run() == (True, "")  # the host hands it over

    result = kedro(ws, "run")
    assert result.returncode != 0
    text = " ".join((result.stdout + result.stderr).split())  # Kedro wraps long lines
    assert "Input 'basket' is held in memory by the host application" in text
    assert "No such file or directory" not in text


def test_a_relative_workspace_runs(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "relative" / "ws").mkdir(parents=True)
    (tmp_path / "relative" / "ws" / "days.csv").write_text(DAYS, encoding="utf-8")
    project = core.Vantorel(workspace_path="relative/ws", kedro_viz=False)
    project.add_input("1", "days.csv", label="days", header="True")
    project.add_node("2", "calculate_max", [InputPortSpec("df", source_ref="1"), literal("column", "price")],
                     [out("3", "top", "FLOAT")])
    assert project.run() == (True, "")
    assert project.get_dataset("3") == 12.0
    assert (tmp_path / "relative" / "ws" / "pipeline" / "data" / "top.json").is_file()


def test_kedro_viz_shows_each_node_with_its_literals_as_parameters(project, tmp_path):
    """Through the wrapper copy the host's Kedro-Viz server serves, built as a static site."""
    import shutil

    from vantorel.viz import KedroVizServer

    server = KedroVizServer(port=20999)  # never started: the port only names the wrapper folder
    server._sync_wrapper(project.workspace_path / "pipeline")
    wrapper = server._stable_wrapper
    try:
        built = subprocess.run([sys.executable, "-m", "kedro", "viz", "build"], cwd=wrapper, capture_output=True,
                               text=True, timeout=300, env=dict(os.environ, DO_NOT_TRACK="1"))
        assert built.returncode == 0, built.stderr[-3000:]
        api = wrapper / "build" / "api"
        shown = {}
        for node in json.loads((api / "main").read_text())["nodes"]:
            if node["type"] == "task":
                shown[node["name"]] = json.loads((api / "nodes" / node["id"]).read_text())["parameters"]
    finally:
        for link in ("cache", ".viz"):
            (wrapper / link).unlink(missing_ok=True)
        shutil.rmtree(wrapper)
    assert shown == {
        "filter_less_than_2": {"filter_less_than_2": {"column": "price", "value": 10.0}},
        "extract_date_part_4": {"extract_date_part_4": {"column": "day", "part": "month"}},
        "calculate_max_6": {"calculate_max_6": {"column": "price"}},
        "union_8": {"union_8": {"ignore_index": True}},
        "sort_values_10": {"sort_values_10": {"columns": ["price"], "ascending": False}},
    }
