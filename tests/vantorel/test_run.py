"""Project runs: real Kedro sessions over real files in a temporary workspace."""

import json
import logging
import os
import subprocess
import sys
from pathlib import Path

import pandas as pd
import pytest

from vantorel import colsense
from vantorel import vantorel as core
from vantorel.metadata import Metadata

from vantorel.parser import InputPortSpec, OutputPortSpec


def port(id, type="DATAFRAME", visibility=True, label=None):
    return OutputPortSpec(id=id, name="result", type=type, visibility=visibility, label=label)


def source(name, ref):
    return InputPortSpec(name=name, source_ref=ref)

@pytest.fixture
def registry_entry(monkeypatch):
    """Adds a node type for one test; generated projects look node types up at run time."""
    from vantorel.library import TRANSFORM_REGISTRY

    def add(name, func, output_type):
        monkeypatch.setitem(TRANSFORM_REGISTRY, name, {"func": func, "output_type": output_type})

    return add


SALES = pd.DataFrame({"price": [5.0, 12.0, 8.0], "item": ["a", "b", "c"]})


def literal(name, value, type=None):
    return InputPortSpec(name=name, value=value, type=type)


def cheap_node(project, node_id="2", src="1", out="3", bound="10", label="cheap"):
    project.add_node(node_id, "filter_less_than",
                     [source("df", src), literal("column", "price"), literal("value", bound, "FLOAT")],
                     [port(out, visibility=True, label=label)])


@pytest.fixture
def sales_ws(ws):
    SALES.to_csv(ws / "sales.csv", index=False)
    return ws


@pytest.fixture
def project(sales_ws, events):
    project = core.Vantorel(workspace_path=sales_ws, kedro_viz=False)
    project.add_input("1", str(sales_ws / "sales.csv"), label="sales", visibility=True, header="True")
    cheap_node(project)
    project.subscribe(events)
    events.clear()
    return project


def data_file(ws, name):
    return ws / "pipeline" / "data" / name


class TestSession:
    def test_run_then_lazy_skip(self, project, sales_ws, events, caplog):
        assert project.run() == (True, "")
        assert events == [("status", {"status": "running"}), ("graph_update", {}),
                          ("status", {"status": "completed"})]
        assert pd.read_parquet(data_file(sales_ws, "cheap.parquet"))["price"].tolist() == [5.0, 8.0]
        assert project._last_run_hash == project._get_project_hash()

        events.clear()
        catalog_file = sales_ws / "pipeline" / "conf" / "base" / "catalog.yml"
        before = catalog_file.stat().st_mtime_ns
        with caplog.at_level(logging.INFO, logger="vantorel.vantorel"):
            assert project.run() == (True, "")
        assert events == [("status", {"status": "completed"})]
        assert caplog.messages == ["Pipeline inputs/spec unchanged. Skipping run."]
        assert catalog_file.stat().st_mtime_ns == before

    def test_not_lazy_and_after_an_edit_it_runs_again(self, project, sales_ws, events):
        project.run()
        events.clear()
        assert project.run(lazy=False) == (True, "")
        assert events[0] == ("status", {"status": "running"})
        cheap_node(project, bound="6")
        events.clear()
        assert project.run() == (True, "")
        assert events[0] == ("status", {"status": "running"})
        assert pd.read_parquet(data_file(sales_ws, "cheap.parquet"))["price"].tolist() == [5.0]

    def test_changed_input_file_makes_the_lazy_run_execute(self, project, sales_ws, events):
        project.run()
        SALES.assign(price=[1.0, 2.0, 30.0]).to_csv(sales_ws / "sales.csv", index=False)
        os.utime(sales_ws / "sales.csv", ns=(1, 1))
        events.clear()
        project.run()
        assert events[0] == ("status", {"status": "running"})
        assert pd.read_parquet(data_file(sales_ws, "cheap.parquet"))["price"].tolist() == [1.0, 2.0]

    def test_failing_node_keeps_workspace_and_next_run_works(self, project, sales_ws, events, caplog):
        assert project.run() == (True, "")
        good = data_file(sales_ws, "cheap.parquet").read_bytes()
        project.export_to_xml(sales_ws / "vantorel.xml")
        spec_text = (sales_ws / "vantorel.xml").read_text(encoding="utf-8")
        project.add_node("4", "filter_less_than",
                         [source("df", "1"), literal("column", "no_such_column"), literal("value", "1", "FLOAT")],
                         [port("5", visibility=True, label="broken")])
        cache = {"sentinel": object()}
        project._data_cache.update(cache)
        events.clear()
        cwd = os.getcwd()
        with caplog.at_level(logging.ERROR, logger="vantorel.vantorel"):
            ok, message = project.run()
        assert not ok and "no_such_column" in message
        assert events == [("status", {"status": "running"}), ("status", {"error": message})]
        assert [r.getMessage() for r in caplog.records if r.name == "vantorel.vantorel"] == [
            f"Kedro Run failed: {message}"]
        assert os.getcwd() == cwd
        assert project._last_run_hash is None and project._data_cache["sentinel"] is cache["sentinel"]
        assert (sales_ws / "vantorel.xml").read_text(encoding="utf-8") == spec_text
        assert data_file(sales_ws, "cheap.parquet").read_bytes() == good

        project.remove_node("4")
        events.clear()
        assert project.run() == (True, "")
        assert events[-1] == ("status", {"status": "completed"})

    def test_interrupt_restores_the_working_directory(self, project, monkeypatch):
        class Interrupted(core.ProjectRunner):
            def __init__(self, **kwargs):
                raise KeyboardInterrupt

        monkeypatch.setattr(core, "ProjectRunner", Interrupted)
        cwd = os.getcwd()
        with pytest.raises(KeyboardInterrupt):
            project.run()
        assert os.getcwd() == cwd and project._last_run_hash is None

    def test_without_workspace(self, events):
        project = core.Vantorel()
        project.subscribe(events)
        with pytest.raises(ValueError, match="^Workspace path required for execution.$"):
            project.run()
        assert events == []

    def test_hooks_registered_in_order(self, project, monkeypatch):
        import vantorel.hooks as hooks

        order = []
        for name in ("DataInjectionHook", "ColsenseHook", "MetadataStatsHook"):
            original = getattr(hooks, name)
            monkeypatch.setattr(hooks, name, type(name, (original,), {
                "__init__": lambda self, *a, _o=original, _n=name: (order.append(_n), _o.__init__(self, *a))[1]}))
        project.run()
        assert order == ["ColsenseHook", "MetadataStatsHook"]  # no in-memory DataFrames
        project.add_input("7", label="mem", data=pd.DataFrame({"price": [1.0]}))
        order.clear()
        project.run()
        assert order == ["DataInjectionHook", "ColsenseHook", "MetadataStatsHook"]

    def test_statistics_of_saved_outputs(self, project, sales_ws):
        project.run()
        stats = {r["name"]: r for r in project.get_datasets_metadata()}
        assert stats["cheap"]["rows"] == 2 and stats["cheap"]["id"] == "3"
        assert [f["name"] for f in stats["cheap"]["fields"]] == ["price", "item"]

    @pytest.mark.parametrize("target", [(Metadata, "update_stats"), (colsense, "infer_dtypes")])
    def test_statistics_and_dtype_errors_never_fail_a_run(self, project, sales_ws, monkeypatch, target):
        def broken(*args, **kwargs):
            raise RuntimeError("broken")

        monkeypatch.setattr(*target, broken)
        assert project.run() == (True, "")
        assert pd.read_parquet(data_file(sales_ws, "cheap.parquet"))["price"].tolist() == [5.0, 8.0]

    def test_csv_columns_get_dtypes_inferred(self, sales_ws, registry_entry):
        pd.DataFrame({"day": ["2024-01-05", "2024-02-06", "2024-03-07"], "n": [1, 2, 3]}).to_csv(
            sales_ws / "days.csv", index=False)
        seen = {}

        def keep(df):
            seen["dtype"] = df["day"].dtype
            return df

        registry_entry("keep", keep, pd.DataFrame)
        project = core.Vantorel(workspace_path=sales_ws, kedro_viz=False)
        project.add_input("1", str(sales_ws / "days.csv"), label="days", header="True")
        project.add_node("2", "keep", [source("df", "1")], [port("3", visibility=True)])
        assert project.run() == (True, "")
        assert pd.api.types.is_datetime64_any_dtype(seen["dtype"])

    @pytest.mark.parametrize(
        "error, message",
        [(MemoryError(), "MemoryError"), (KeyError(), "KeyError"), (ValueError("  "), "ValueError"),
         (ValueError("bad value"), "bad value"), (KeyError(""), "''")],
        ids=["MemoryError()", "KeyError()", "blank text", "own text", "KeyError('')"],
    )
    def test_a_failed_run_says_why(self, sales_ws, registry_entry, events, caplog, error, message):
        def fail(df):
            raise error

        registry_entry("fail", fail, pd.DataFrame)
        project = core.Vantorel(workspace_path=sales_ws, kedro_viz=False)
        project.add_input("1", str(sales_ws / "sales.csv"), label="sales", header="True")
        project.add_node("2", "fail", [source("df", "1")], [port("3", visibility=True)])
        project.subscribe(events)
        with caplog.at_level(logging.ERROR, logger="vantorel.vantorel"):
            assert project.run() == (False, message)
        assert events[-1] == ("status", {"error": message})
        assert f"Kedro Run failed: {message}" in caplog.messages

    def test_an_error_of_a_class_of_its_own_is_named_with_its_module(self, sales_ws, registry_entry):
        class Quiet(Exception):
            pass

        def fail(df):
            raise Quiet

        registry_entry("fail", fail, pd.DataFrame)
        project = core.Vantorel(workspace_path=sales_ws, kedro_viz=False)
        project.add_input("1", str(sales_ws / "sales.csv"), label="sales", header="True")
        project.add_node("2", "fail", [source("df", "1")], [port("3", visibility=True)])
        assert project.run() == (False, f"{__name__}.{Quiet.__qualname__}")

    @pytest.mark.slow(4)
    def test_two_hundred_nodes(self, sales_ws):
        project = core.Vantorel(workspace_path=sales_ws, kedro_viz=False)
        project.add_input("1", str(sales_ws / "sales.csv"), label="sales", header="True")
        previous = "1"
        for i in range(200):
            node_id, out = str(1000 + 2 * i), str(1001 + 2 * i)
            cheap_node(project, node_id, previous, out, bound=str(209 - i), label=f"step_{i}")
            previous = out
        assert project.run() == (True, "")
        assert pd.read_parquet(data_file(sales_ws, "step_199.parquet"))["price"].tolist() == [5.0, 8.0]


class TestInMemoryInputs:
    def test_files_by_type(self, project, sales_ws, caplog):
        frame = pd.DataFrame({"x": [1, 2]})
        project.add_input("30", "", format="CSV", label="typed")
        project.external_inputs.update({"30": frame, "5": {"é": [1, 2]}, "6": [1, 2], "9": 42})
        with caplog.at_level(logging.WARNING, logger="vantorel.vantorel"):
            assert project.run() == (True, "")
        inputs = sales_ws / "pipeline" / "data" / "inputs"
        pd.testing.assert_frame_equal(pd.read_parquet(inputs / "30.parquet"), frame)
        assert (inputs / "5.json").read_text(encoding="utf-8") == json.dumps({"é": [1, 2]}, indent=4)
        assert json.loads((inputs / "6.json").read_text(encoding="utf-8")) == [1, 2]
        assert not list(inputs.glob("9.*"))
        assert caplog.messages == ["Unsupported input data type for 9: <class 'int'>"]

    def test_memory_frame_stays_in_memory(self, sales_ws, events):
        frame = pd.DataFrame({"price": [1.0, 50.0, 2.0]})
        project = core.Vantorel(workspace_path=sales_ws, kedro_viz=False)
        project.add_input("1", label="mem", data=frame, visibility=True)
        cheap_node(project)
        assert project.run() == (True, "")
        assert not list((sales_ws / "pipeline" / "data" / "inputs").iterdir())
        assert pd.read_parquet(data_file(sales_ws, "cheap.parquet"))["price"].tolist() == [1.0, 2.0]
        assert project._data_cache == {"mem": frame} and project._data_cache["mem"] is frame
        assert project.get_dataset("1") is frame

    def test_memory_json_is_written_and_read_by_the_project(self, sales_ws):
        project = core.Vantorel(workspace_path=sales_ws, kedro_viz=False)
        project.add_input("1", label="doc", data={"rows": [{"a": 1, "b": {"c": 2}}, {"a": 3, "b": {"c": 4}}]})
        project.add_node("2", "flatten_json", [source("data", "1"), literal("root_key", "rows")],
                         [port("3", visibility=True, label="flat")])
        assert project.run() == (True, "")
        flat = pd.read_parquet(data_file(sales_ws, "flat.parquet"))
        assert flat.to_dict("list") == {"a": [1, 3], "b_c": [2, 4]}

    @pytest.mark.parametrize("key", ["../escape", "a/b", "/tmp/abs"])
    def test_ids_cannot_lead_out_of_the_inputs_folder(self, project, sales_ws, key, events):
        project.add_input(key, "", format="PARQUET")
        project.external_inputs[key] = pd.DataFrame({"x": [1]})
        events.clear()
        with pytest.raises(ValueError, match="does not name a file inside the inputs folder"):
            project.run()
        assert events == [("status", {"status": "running"})]
        assert not (sales_ws / "pipeline" / "data" / "escape.parquet").exists()
        assert not Path("/tmp/abs.parquet").exists()


class TestEmptyPipeline:
    def test_statistics_pass(self, sales_ws, events, caplog):
        (sales_ws / "vol.mhd").write_text("ElementType = MET_FLOAT\nDimSize = 4 5\n", encoding="utf-8")
        project = core.Vantorel(workspace_path=sales_ws, kedro_viz=False)
        project.add_input("1", str(sales_ws / "sales.csv"), label="sales", header="True")
        project.add_input("2", label="mem", data=pd.DataFrame({"v": [1, 2, 3, 4]}))
        project.add_input("3", "vol.mhd", format="mhd", label="vol")
        project.add_input("4", "vol.zraw", format="ZRAW", label="raw")
        project.subscribe(events)
        with caplog.at_level(logging.WARNING, logger="vantorel.vantorel"):
            assert project.run() == (True, "")
        assert events == [("status", {"status": "running"}), ("graph_update", {}),
                          ("status", {"status": "completed"})]
        stats = {r["name"]: r for r in project.get_datasets_metadata()}
        assert set(stats) == {"sales", "mem", "vol"}
        assert stats["sales"]["rows"] == 3 and stats["mem"]["rows"] == 4 and stats["mem"]["id"] == "2"
        assert [f["distinctCount"] for f in stats["vol"]["fields"][1:]] == [4, 5]  # read from the real header
        assert not caplog.records
        assert project._data_cache["mem"] is project.external_inputs["2"]
        events.clear()
        assert project.run() == (True, "")
        assert events == [("status", {"status": "completed"})]

    @pytest.mark.parametrize("location, format", [("missing.csv", "CSV"), ("sales.csv", "XYZ")])
    def test_an_input_left_out_fails_the_run(self, sales_ws, events, caplog, location, format):
        project = core.Vantorel(workspace_path=sales_ws, kedro_viz=False)
        project.add_input("1", str(sales_ws / "sales.csv"), label="sales", header="True")
        project.add_input("5", location, format=format, label="gone")
        project.subscribe(events)
        with caplog.at_level(logging.WARNING, logger="vantorel.vantorel"):
            ok, message = project.run()
        assert not ok and message.startswith("Could not extract stats for input 'gone': ")
        assert events == [("status", {"status": "running"}), ("status", {"error": message})]
        warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
        assert len(warnings) == 1 and warnings[0].startswith("Could not extract stats for input 'gone'")
        assert {r["name"] for r in project.get_datasets_metadata()} == {"sales"}
        assert project._last_run_hash is None
        events.clear()
        assert project.run()[0] is False and events[0] == ("status", {"status": "running"})

    def test_an_input_left_out_for_an_error_without_text_names_its_class(self, sales_ws, monkeypatch):
        from vantorel.metadata import Metadata

        def no_memory(self, *args, **kwargs):
            raise MemoryError()

        monkeypatch.setattr(Metadata, "update_stats", no_memory)
        project = core.Vantorel(workspace_path=sales_ws, kedro_viz=False)
        project.add_input("1", str(sales_ws / "sales.csv"), label="sales", header="True")
        assert project.run() == (False, "Could not extract stats for input 'sales': MemoryError")

    def test_a_spreadsheet_input_is_no_failure(self, sales_ws):
        (sales_ws / "book.xlsx").write_bytes(b"not read")
        project = core.Vantorel(workspace_path=sales_ws, kedro_viz=False)
        project.add_input("1", str(sales_ws / "book.xlsx"), format="XLSX", label="book")
        assert project.run() == (True, "")

    @pytest.mark.parametrize("suffix", [".edf", ".bdf"])
    def test_recordings_are_read_by_the_edf_dataset(self, sales_ws, suffix):
        pyedflib = pytest.importorskip("pyedflib")
        import numpy as np

        path = sales_ws / f"rec{suffix}"
        header = pyedflib.highlevel.make_signal_header("Fp1", sample_frequency=64, physical_min=-200,
                                                       physical_max=200)
        pyedflib.highlevel.write_edf(str(path), [np.sin(np.arange(128) / 10.0) * 100], [header])
        project = core.Vantorel(workspace_path=sales_ws, kedro_viz=False)
        project.add_input("1", str(path), format=suffix[1:].upper(), label="eeg")
        assert project.run() == (True, "")
        reader = project.get_dataset("1")
        try:
            assert reader.getSignalLabels() == ["Fp1"] and reader.getNSamples().tolist() == [128]
        finally:
            reader.close()

    def test_known_statistics_are_not_recomputed(self, sales_ws, monkeypatch):
        project = core.Vantorel(workspace_path=sales_ws, kedro_viz=False)
        project.add_input("1", str(sales_ws / "sales.csv"), label="sales", header="True")
        project.run()
        calls = []
        monkeypatch.setattr(Metadata, "update_stats", lambda self, *a, **k: calls.append(a))
        project.run(lazy=False)
        assert calls == []

    @pytest.mark.parametrize("mode, label", [(None, "partition"), ("daily", "time")])
    def test_time_slice_files(self, sales_ws, mode, label):
        for i in range(3):
            SALES.iloc[[i]].to_csv(sales_ws / f"t{i}.csv", index=False)
        options = {"temporalFiles": "t0.csv|t1.csv|t2.csv", "header": "True"}
        if mode:
            options["collectionTimeMode"] = mode
        project = core.Vantorel(workspace_path=sales_ws, kedro_viz=False)
        project.add_input("1", str(sales_ws / "t0.csv"), label="series", **options)
        assert project.run() == (True, "")
        record = Metadata(sales_ws).read_from_cache()["series"]
        assert record.rows == 3 and record.partitions == {"count": 3, "label": label}
        assert project.get_dataset("1")["item"].tolist() == ["a"]  # the first slice
        assert project.get_dataset("1", time=2)["item"].tolist() == ["c"]

    def test_time_slices_that_all_fail(self, sales_ws, caplog):
        project = core.Vantorel(workspace_path=sales_ws, kedro_viz=False)
        project.add_input("1", str(sales_ws / "sales.csv"), label="series", temporalFiles="x.csv|y.csv")
        with caplog.at_level(logging.WARNING, logger="vantorel.vantorel"):
            assert project.run() == (True, "")
        record = Metadata(sales_ws).read_from_cache()["series"]
        assert record.fields == [] and record.partitions == {"count": 2, "label": "partition"}
        assert caplog.messages == []

    def test_failing_pass_is_not_recorded_as_run(self, sales_ws, monkeypatch):
        project = core.Vantorel(workspace_path=sales_ws, kedro_viz=False)
        monkeypatch.setattr(Metadata, "read_from_cache", lambda self: 1 / 0)
        with pytest.raises(ZeroDivisionError):
            project.run()
        assert project._last_run_hash is None


class TestDatasetKinds:
    def test_every_kind_round_trips(self, sales_ws):
        SALES.to_parquet(sales_ws / "sales.parquet")
        (sales_ws / "doc.json").write_text(json.dumps({"rows": [{"k": 1}, {"k": 2}]}), encoding="utf-8")
        project = core.Vantorel(workspace_path=sales_ws, kedro_viz=False)
        project.add_input("1", str(sales_ws / "sales.csv"), label="from_csv", header="True")
        project.add_input("2", str(sales_ws / "sales.parquet"), format="PARQUET", label="from_parquet")
        project.add_input("3", str(sales_ws / "doc.json"), format="JSON", label="from_json")
        project.add_input("4", label="from_memory", data=SALES)
        cheap_node(project, "10", "1", "11", label="csv_cheap")
        cheap_node(project, "12", "2", "13", label="parquet_cheap")
        cheap_node(project, "14", "4", "15", label="memory_cheap")
        project.add_node("16", "flatten_json", [source("data", "3"), literal("root_key", "rows")],
                         [port("17", label="flat")])
        project.add_node("18", "calculate_max", [source("df", "11"), literal("column", "price")],
                         [port("19", type="FLOAT", label="top")])
        assert project.run() == (True, "")
        for name in ("11", "13", "15", "csv_cheap"):
            assert project.get_dataset(name)["price"].tolist() == [5.0, 8.0]
        assert project.get_dataset("flat")["k"].tolist() == [1, 2]
        assert project.get_dataset("19") == 8.0
        assert json.loads(data_file(sales_ws, "top.json").read_text()) == 8.0
        assert project.get_dataset("3") == {"rows": [{"k": 1}, {"k": 2}]}

    def test_dict_output_is_partitioned(self, sales_ws, registry_entry):
        registry_entry("split_test", lambda df: {"low": df[df.price < 10], "high": df[df.price >= 10]}, dict)
        project = core.Vantorel(workspace_path=sales_ws, kedro_viz=False)
        project.add_input("1", str(sales_ws / "sales.csv"), label="sales", header="True")
        project.add_node("2", "split_test", [source("df", "1")], [port("3", type="DICT", label="parts")])
        assert project.run() == (True, "")
        folder = data_file(sales_ws, "parts_partitioned")
        assert sorted(p.name for p in folder.iterdir()) == ["high.parquet", "low.parquet"]
        assert project.get_dataset("3", time=0)["item"].tolist() == ["b"]  # "high" sorts first
        record = Metadata(sales_ws).read_from_cache()["parts"]
        assert record.rows == 3 and record.partitions == {"count": 2, "label": "partition"}
        assert {"high", "low"} <= set(project.list_data())


def test_kedro_run_in_the_project_folder(project, sales_ws):
    """The generated project is a plain Kedro project: its own CLI runs it."""
    project.run()
    first = data_file(sales_ws, "cheap.parquet")
    first.unlink()
    env = dict(os.environ, DO_NOT_TRACK="1")
    kedro = Path(sys.executable).with_name("kedro")
    done = subprocess.run([str(kedro), "run"], cwd=sales_ws / "pipeline", env=env, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    assert pd.read_parquet(first)["price"].tolist() == [5.0, 8.0]


def events_file(ws):
    return ws / "pipeline" / ".viz" / "kedro_pipeline_events.json"


def test_kedro_viz_follows_the_run(sales_ws, caplog):
    """With Kedro-Viz's hooks on, the run is a sequential run to them: they
    record its events as they record kedro run with Kedro's own runner."""
    project = core.Vantorel(workspace_path=sales_ws, kedro_viz=True)
    project.add_input("1", str(sales_ws / "sales.csv"), label="sales", header="True")
    cheap_node(project)
    with caplog.at_level(logging.WARNING):
        assert project.run() == (True, "")
        assert project.run(lazy=False) == (True, "")  # the file holds the last run's events
    assert not [r for r in caplog.records if "sequential" in r.getMessage()]

    def recorded():
        found = json.loads(events_file(sales_ws).read_text(encoding="utf-8"))
        events_file(sales_ws).unlink()
        return [{k: v for k, v in event.items() if k not in ("timestamp", "duration")} for event in found]

    ours = recorded()
    assert [e["event"] for e in ours] == ["before_pipeline_run", "after_dataset_loaded", "after_dataset_loaded",
                                         "after_node_run", "after_dataset_saved", "after_pipeline_run"]
    assert [e["node"] for e in ours if e["event"] == "after_node_run"] == ["filter_less_than_2"]

    env = dict(os.environ, DO_NOT_TRACK="1")
    done = subprocess.run([sys.executable, "-m", "kedro", "run", "--runner=SequentialRunner"],
                          cwd=sales_ws / "pipeline", env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    assert "non-sequential" not in done.stdout + done.stderr
    assert recorded() == ours
