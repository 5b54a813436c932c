"""The run's statistics hook: statistics worked out beside the pipeline, held in
memory and written once per run, also when the run fails or is interrupted."""

import json
import os
import threading

import pandas as pd
import pytest
from kedro.config import OmegaConfigLoader
from kedro.io import DataCatalog

import vantorel.metadata as metadata
from vantorel import vantorel as core
from vantorel.hooks import MetadataStatsHook, ProjectCatalog, ProjectConfigLoader
from vantorel.metadata import Metadata
from vantorel.parser import InputPortSpec, OutputPortSpec, VantorelSpec

SALES = pd.DataFrame({"price": [5.0, 12.0, 8.0], "item": ["a", "b", "c"]})


def filter_node(project, node_id, src, out, column="price", bound="100", label=None):
    project.add_node(node_id, "filter_less_than",
                     [InputPortSpec("df", source_ref=src), InputPortSpec("column", value=column),
                      InputPortSpec("value", value=bound, type="FLOAT")],
                     [OutputPortSpec(out, "result", "DATAFRAME", True, label)])


@pytest.fixture
def project(tmp_path):
    ws = tmp_path / "ws"
    ws.mkdir()
    SALES.to_csv(ws / "sales.csv", index=False)
    project = core.Vantorel(workspace_path=ws, kedro_viz=False)
    project.add_input("1", str(ws / "sales.csv"), label="sales", header="True")
    filter_node(project, "2", "1", "3", bound="10", label="cheap")
    return project


def on_disk(ws):
    return json.loads((ws / ".vantorel" / "metadata.json").read_text(encoding="utf-8"))


def test_a_chain_writes_its_statistics_once(project, monkeypatch):
    for i in range(20):
        filter_node(project, str(100 + 2 * i), "3" if i == 0 else str(99 + 2 * i), str(101 + 2 * i),
                    label=f"step_{i}")
    writes = []
    real = metadata._write_file
    monkeypatch.setattr(metadata, "_write_file",
                        lambda workspace, path, content: (writes.append(path), real(workspace, path, content)))
    assert project.run() == (True, "")
    assert len(writes) == 1
    stats = on_disk(project.workspace_path)
    assert {f"step_{i}" for i in range(20)} | {"cheap"} <= set(stats)
    assert stats["step_19"]["dataset_id"] == "139" and stats["step_19"]["rows"] == 2
    assert [f["distinctCount"] for f in stats["step_19"]["fields"]] == [2, 2]


def test_a_failed_run_keeps_the_statistics_of_what_it_saved(project):
    filter_node(project, "4", "3", "5", column="no_such_column", label="broken")
    ok, message = project.run()
    assert not ok and "no_such_column" in message
    stats = on_disk(project.workspace_path)
    assert stats["cheap"]["rows"] == 2 and "broken" not in stats
    # The run's hold is over: a store writes straight to the file again.
    Metadata(project.workspace_path).store_stats("probe", [], 1)
    assert "probe" in on_disk(project.workspace_path)


def test_an_interrupted_run_loses_no_statistics(project, monkeypatch):
    from vantorel.library import TRANSFORM_REGISTRY

    def interrupt(df):
        raise KeyboardInterrupt

    monkeypatch.setitem(TRANSFORM_REGISTRY, "interrupt_test", {"func": interrupt, "output_type": pd.DataFrame})
    project.add_node("4", "interrupt_test", [InputPortSpec("df", source_ref="3")],
                     [OutputPortSpec("5", "result", "DATAFRAME", True, "never")])
    with pytest.raises(KeyboardInterrupt):
        project.run()
    assert Metadata(project.workspace_path).read_from_cache()["cheap"].rows == 2
    project.remove_node("4")
    filter_node(project, "6", "3", "7", bound="6", label="cheaper")
    assert project.run() == (True, "")
    stats = on_disk(project.workspace_path)
    assert stats["cheap"]["rows"] == 2 and stats["cheaper"]["rows"] == 1


class RecordingStore:
    """Statistics that wait for the test to let them through."""

    def __init__(self):
        self.started = []
        self.stored = []
        self.go = threading.Event()

    def update_stats(self, name, data, dataset_id=None):
        self.started.append(name)
        self.go.wait(timeout=60)
        self.stored.append((name, len(data), dataset_id))


def test_saves_wait_for_statistics_that_fall_behind(monkeypatch):
    monkeypatch.setattr(MetadataStatsHook, "_INLINE_CELLS", 0)  # every table goes to the thread
    store = RecordingStore()
    hook = MetadataStatsHook(store, VantorelSpec())
    hook.before_pipeline_run()
    saver = threading.Thread(
        target=lambda: [hook.after_dataset_saved(f"d{i}", pd.DataFrame({"x": range(i + 1)})) for i in range(6)])
    saver.start()
    saver.join(timeout=1)
    # One frame in work and one queued: the third save waits, the pipeline does not run ahead.
    assert saver.is_alive() and store.started == ["d0"]
    store.go.set()
    saver.join(timeout=60)
    hook.after_pipeline_run()
    assert store.stored == [(f"d{i}", i + 1, None) for i in range(6)]


def test_outside_a_run_statistics_are_stored_at_once(tmp_path):
    spec = VantorelSpec()
    hook = MetadataStatsHook(Metadata(tmp_path), spec)
    hook.after_dataset_saved("sales", SALES)
    assert on_disk(tmp_path)["sales"]["rows"] == 3


def test_statistics_another_process_stored_meanwhile_stay(tmp_path):
    """A hold's release writes over only what it changed (a worker process of
    ParallelRunner, or a kedro run beside the host, stores to the file itself)."""
    import subprocess
    import sys

    store = Metadata(tmp_path)
    store.store_stats("old", [], 1)
    handle = store.hold()
    store.update_stats("mine", SALES, dataset_id="4")
    subprocess.run([sys.executable, "-c", "import sys; from vantorel.metadata import Metadata; "
                    "Metadata(sys.argv[1]).store_stats('theirs', [], 7, dataset_id='9')", str(tmp_path)], check=True)
    handle.release()
    stats = on_disk(tmp_path)
    assert sorted(stats) == ["mine", "old", "theirs"]
    assert stats["theirs"]["rows"] == 7 and stats["mine"]["rows"] == 3 and stats["mine"]["dataset_id"] == "4"


def test_the_settings_load_without_pandas(project):
    """Every kedro command in the project folder imports its settings; one that
    reads no data (the Kedro-Viz launcher, kedro --help) does not pay for
    pandas. The first frame a hook sees is described all the same."""
    import subprocess
    import sys

    settings = project.workspace_path / "pipeline" / "src" / "viz_wrapper" / "settings.py"
    code = f"""
import runpy, sys
hooks = runpy.run_path({str(settings)!r})["HOOKS"]
print(sorted(m for m in ("pandas", "numpy") if m in sys.modules))
import pandas as pd
hooks[2].after_dataset_saved("fresh", pd.DataFrame({{"n": [1, 2, 2]}}))
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines() == ["[]"]
    assert on_disk(project.workspace_path)["fresh"]["fields"][0]["distinctCount"] == 2


def test_hooks_made_afresh_in_a_worker_process_read_the_project_catalog(tmp_path, planted):
    """Hooks a worker process makes from the settings never see the session
    create the catalog: dtype inference and the save check read the project's."""
    from kedro.io import DataCatalog

    from vantorel.hooks import ColsenseHook, SaveTargetHook, _project_catalog

    ws = planted.ws
    pd.DataFrame({"day": ["05/01/2024", "20/02/2024", "03/03/2024"]}).to_csv(ws / "days.csv", index=False)
    project = core.Vantorel(workspace_path=ws, kedro_viz=False)
    project.add_input("1", str(ws / "days.csv"), label="days", header="True")
    filter_node(project, "2", "1", "3", column="day", label="out")

    loaded = pd.read_csv(ws / "days.csv")
    ColsenseHook(ws).after_dataset_loaded("days", loaded)
    assert str(loaded["day"].dtype).startswith("datetime64")
    saved = pd.read_csv(ws / "days.csv")
    ColsenseHook(ws).after_dataset_loaded("out", saved)  # not read from a CSV file
    assert saved["day"].dtype == object

    # The save check takes the project's own dataset, which writes beneath the
    # data folder itself: a link at its file is replaced, never written through.
    target = planted.link("pipeline/data/out.parquet", "precious.txt")
    SaveTargetHook(ws).before_dataset_saved("out#parquet", saved, None)  # the output's name in the run
    DataCatalog.from_config(_project_catalog(ws)).save("out#parquet", saved)
    assert not target.is_symlink() and planted.untouched()
    pd.testing.assert_frame_equal(pd.read_parquet(target), saved)


@pytest.mark.parametrize("key, value", [
    ("params:node", {"column": "price", "value": [1.5, {"k": None}]}),
    ("params:node.value", [1.5, {"k": None}]),
    ("parameters", {"node": {"column": "price"}}),
    ("params:n", 5), ("params:t", "text"), ("params:none", None),
    ("params:frame", pd.DataFrame({"a": [1]})),
    ("sales", {"not": "a parameter"}),
])
def test_the_project_catalog_keeps_values_as_kedro_does(key, value):
    """Each load gives what Kedro's own catalog gives: an equal value, copied
    the same way, so that a node changing its parameters changes no other load."""
    ours, kedros = ProjectCatalog(), DataCatalog()
    ours[key], kedros[key] = value, value
    first, second, reference = ours.load(key), ours.load(key), kedros.load(key)
    if isinstance(value, pd.DataFrame):
        pd.testing.assert_frame_equal(first, reference)
    else:
        assert first == reference == value
    assert (first is value) == (reference is value) and (first is second) == (reference is kedros.load(key))
    if isinstance(first, dict):
        first.clear()
        assert ours.load(key) == value


def write_conf(root, files):
    for relative, text in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
    (root / "local").mkdir(parents=True, exist_ok=True)
    return str(root)


CATALOG = 'sales:\n  type: pandas.CSVDataset\n  filepath: "data/sales.csv"\n'
CONFIGURATIONS = {
    "base": {"base/catalog.yml": CATALOG, "base/parameters.yml": "node:\n  column: price\n  value: 1.5\n"},
    "local over base": {"base/catalog.yml": CATALOG, "base/parameters.yml": "node:\n  value: 1.5\n",
                        "local/parameters.yml": "node:\n  value: 2.5\n",
                        "local/catalog.yml": 'sales:\n  type: pandas.CSVDataset\n  filepath: "other.csv"\n'},
    "globals": {"base/globals.yml": "bound: 7\n", "base/parameters.yml": "node:\n  value: ${globals:bound}\n",
                "base/catalog.yml": CATALOG},
    "nested and hidden": {"base/catalog.yml": CATALOG, "base/more/parameters_extra.yml": "extra: 1\n",
                          "base/.hidden/parameters.yml": "hidden: 1\n", "base/parameters.yml": "node: {}\n"},
    "no parameters": {"base/catalog.yml": CATALOG},
}


def read(loader_class, conf, key, runtime=None):
    """What a loader gives for ``key``, or the type of the error it raises."""
    loader = loader_class(conf, env="local", runtime_params=runtime, base_env="base", default_run_env="local")
    try:
        return loader[key]
    except Exception as error:  # noqa: BLE001 - compared with what Kedro's own loader raises
        return type(error)


class TestProjectConfigLoader:
    @pytest.mark.parametrize("runtime", [None, {"node": {"value": 9}}])
    @pytest.mark.parametrize("key", ["catalog", "parameters", "credentials"])
    @pytest.mark.parametrize("configuration", list(CONFIGURATIONS))
    def test_reads_what_kedro_reads_again_and_again(self, tmp_path, configuration, key, runtime):
        conf = write_conf(tmp_path / "conf", CONFIGURATIONS[configuration])
        expected = read(OmegaConfigLoader, conf, key, runtime)
        assert [read(ProjectConfigLoader, conf, key, runtime) for _ in range(3)] == [expected] * 3

    def test_each_read_is_a_copy(self, tmp_path):
        conf = write_conf(tmp_path / "conf", CONFIGURATIONS["base"])
        expected = read(OmegaConfigLoader, conf, "parameters")
        for _ in range(3):
            value = read(ProjectConfigLoader, conf, "parameters")
            assert value == expected
            value["node"]["column"] = "changed"
            value.clear()

    @pytest.mark.parametrize("linked", [False, True])
    def test_a_file_rewritten_with_the_same_size_and_time_is_read_again(self, tmp_path, linked):
        files = {"catalog.yml": CATALOG, "parameters.yml": "node:\n  value: 3\n"}
        if linked:  # the base folder a link to one elsewhere
            write_conf(tmp_path / "elsewhere", files)
            write_conf(tmp_path / "conf", {})
            os.symlink(tmp_path / "elsewhere", tmp_path / "conf" / "base")
            parameters = tmp_path / "elsewhere" / "parameters.yml"
        else:
            write_conf(tmp_path / "conf", {f"base/{name}": text for name, text in files.items()})
            parameters = tmp_path / "conf" / "base" / "parameters.yml"
        conf = str(tmp_path / "conf")
        assert read(ProjectConfigLoader, conf, "parameters") == {"node": {"value": 3}}
        before = os.stat(parameters)
        parameters.write_text("node:\n  value: 4\n", encoding="utf-8")
        os.utime(parameters, ns=(before.st_atime_ns, before.st_mtime_ns))
        assert read(ProjectConfigLoader, conf, "parameters") == {"node": {"value": 4}}


# --- dtype inference of an input many nodes read -------------------------------------

# Day-first dates, yes/no answers with a blank, numbers written as text, a plain number column.
MIXED = ("day,answer,amount,qty\n05/01/2024,yes,\"1,5\",1\n20/02/2024,no,2,2\n"
         "03/03/2024,,3,3\n14/04/2024,yes,4,4\n")


class Node:
    def __init__(self, *inputs):
        self.inputs = list(inputs)


class Pipeline:
    def __init__(self, *nodes):
        self.nodes = list(nodes)


def csv_hook(path, readers=3):
    """A dtype hook told of one CSV dataset ``mixed`` that ``readers`` nodes read."""
    from vantorel.hooks import ColsenseHook

    hook = ColsenseHook()
    hook.after_catalog_created({"mixed": {"type": "vantorel.wrapper.datasets.CSVDataset", "filepath": str(path)}})
    hook.before_pipeline_run(Pipeline(*[Node("mixed", "params:x") for _ in range(readers)]))
    return hook


def inferred(path):
    from vantorel.colsense import infer_dtypes

    return infer_dtypes(pd.read_csv(path))


@pytest.fixture
def inferences(monkeypatch):
    """Counts the inferences the hook makes."""
    import vantorel.colsense as colsense

    calls = []
    real = colsense.infer_dtypes

    def counted(df):
        calls.append(1)
        return real(df)

    monkeypatch.setattr(colsense, "infer_dtypes", counted)
    return calls


def test_an_input_many_nodes_read_is_inferred_once_per_run(tmp_path, inferences):
    path = tmp_path / "mixed.csv"
    path.write_text(MIXED, encoding="utf-8")
    expected = inferred(path)
    assert str(expected["day"].dtype).startswith("datetime64") and expected["answer"].dtype != object
    inferences.clear()
    hook = csv_hook(path)
    first = pd.read_csv(path)
    hook.after_dataset_loaded("mixed", first)
    pd.testing.assert_frame_equal(first, expected)
    # A node that changes its frame in place changes no other node's.
    first.iloc[0, 0] = pd.NaT
    first.iloc[0, 1] = not first.iloc[0, 1]
    for _ in range(2):
        later = pd.read_csv(path)
        hook.after_dataset_loaded("mixed", later)
        pd.testing.assert_frame_equal(later, expected)
        later.iloc[1, 0] = pd.NaT
    assert len(inferences) == 1
    assert hook._inferred == {}  # kept no longer than the loads still to come


@pytest.mark.parametrize("change", ["next run", "within the run"])
def test_types_follow_a_changed_file(tmp_path, inferences, change):
    path = tmp_path / "mixed.csv"
    path.write_text(MIXED, encoding="utf-8")
    hook = csv_hook(path)
    first = pd.read_csv(path)
    hook.after_dataset_loaded("mixed", first)
    if change == "next run":
        hook.after_pipeline_run()
        hook.before_pipeline_run(Pipeline(Node("mixed"), Node("mixed")))
    # Same columns and length, other cells: the day column no longer holds dates.
    path.write_text(MIXED.replace("05/01/2024", "someday").replace("20/02/2024", "later")
                    .replace("03/03/2024", "soon").replace("14/04/2024", "never"), encoding="utf-8")
    os.utime(path, ns=(1, 1))  # whatever the clock's resolution
    second = pd.read_csv(path)
    hook.after_dataset_loaded("mixed", second)
    pd.testing.assert_frame_equal(second, inferred(path))
    assert second["day"].dtype == object
    assert len(inferences) == 3  # two by the hook, one by inferred()


def test_a_load_unlike_the_first_is_inferred_afresh(tmp_path, inferences):
    """Same file, another frame (read with other arguments, say): never given
    another load's types."""
    path = tmp_path / "mixed.csv"
    path.write_text(MIXED, encoding="utf-8")
    from vantorel.colsense import infer_dtypes

    expected = [infer_dtypes(pd.read_csv(path, **options)) for options in ({"usecols": ["day", "qty"]},
                                                                           {"dtype": str})]
    inferences.clear()
    hook = csv_hook(path, readers=4)
    hook.after_dataset_loaded("mixed", pd.read_csv(path))
    for options, frame in zip(({"usecols": ["day", "qty"]}, {"dtype": str}), expected):
        loaded = pd.read_csv(path, **options)
        hook.after_dataset_loaded("mixed", loaded)
        pd.testing.assert_frame_equal(loaded, frame)
    assert len(inferences) == 3


def test_a_wide_run_reads_each_branch_with_the_types_of_its_input(tmp_path):
    """Many nodes read one CSV input in a real run; a changed input reaches the next run."""
    ws = tmp_path / "ws"
    ws.mkdir()
    (ws / "days.csv").write_text("day,price\n05/01/2024,5\n20/02/2024,12\n03/03/2024,8\n", encoding="utf-8")
    project = core.Vantorel(workspace_path=ws, kedro_viz=False)
    project.add_input("1", str(ws / "days.csv"), label="days", header="True")
    for i, part in enumerate(["month", "day", "month", "year"]):
        project.add_node(str(10 + 2 * i), "extract_date_part",
                         [InputPortSpec("df", source_ref="1"), InputPortSpec("column", value="day"),
                          InputPortSpec("part", value=part)],
                         [OutputPortSpec(str(11 + 2 * i), "result", "DATAFRAME", True, f"branch{i}")])
    assert project.run() == (True, "")
    assert project.get_dataset("11")["day_month"].tolist() == [1, 2, 3]
    assert project.get_dataset("13")["day_day"].tolist() == [5, 20, 3]
    assert project.get_dataset("17")["day_year"].tolist() == [2024] * 3

    (ws / "days.csv").write_text("day,price\n2023-12-24,5\n2022-06-30,12\n", encoding="utf-8")
    assert project.run() == (True, "")
    assert project.get_dataset("11")["day_month"].tolist() == [12, 6]
    assert project.get_dataset("15")["day_month"].tolist() == [12, 6]
    assert project.get_dataset("17")["day_year"].tolist() == [2023, 2022]
