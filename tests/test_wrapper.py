"""The generated Kedro project: its files, and real Kedro sessions running it."""

import json
import sys

import pandas as pd
import pytest
import yaml
from kedro.framework.session import KedroSession
from kedro.framework.startup import bootstrap_project
from kedro.runner import SequentialRunner

from vantorel.library import TRANSFORM_REGISTRY
from vantorel.parser import InputPortSpec, InputSpec, NodeSpec, OutputPortSpec, VantorelSpec
from vantorel.vantorel import Vantorel
from vantorel.wrapper import ManagedProjectBuilder


def purge():
    Vantorel._purge_wrapper_modules()


def run_project(ws):
    """Runs the generated project in a real session; returns the error, if any."""
    purge()
    try:
        bootstrap_project(ws / "pipeline")
        with KedroSession.create(project_path=ws / "pipeline", env="local") as session:
            session.run(runner=SequentialRunner(is_async=True))
        return None
    except Exception as error:  # noqa: BLE001 - the caller inspects it
        return error
    finally:
        purge()


def out(id, name="result", type="DATAFRAME", visibility=True, label=None):
    return OutputPortSpec(id=id, name=name, type=type, visibility=visibility, label=label)


@pytest.fixture
def ws(tmp_path):
    ws = tmp_path / "ws"
    ws.mkdir()
    pd.DataFrame({"price": [5.0, 12.0, 8.0], "item": ["a", "b", "c"]}).to_csv(ws / "sales.csv", index=False)
    return ws


def sales_spec():
    spec = VantorelSpec()
    spec.inputs.append(InputSpec(id="1", label="sales", location="sales.csv",
                                 options={"header": "True", "fieldSeparator": ","}))
    spec.nodes.append(NodeSpec("2", "cheap", "filter_less_than",
                               [InputPortSpec("df", "1"), InputPortSpec("column", value="price", type="COLUMN_NAME"),
                                InputPortSpec("value", value="10", type="FLOAT")], [out("3")]))
    spec.nodes.append(NodeSpec("4", "top", "calculate_max",
                               [InputPortSpec("df", "3"), InputPortSpec("column", value="price")], [out(5)]))
    return spec


def test_generated_files(ws):
    ManagedProjectBuilder(ws).build(sales_spec(), dict(TRANSFORM_REGISTRY), include_viz_hooks=False)
    project = ws / "pipeline"
    import kedro

    pyproject = (project / "pyproject.toml").read_text(encoding="utf-8")
    assert 'package_name = "viz_wrapper"' in pyproject and f'kedro_init_version = "{kedro.__version__}"' in pyproject
    assert (project / "conf" / "local").is_dir() and (project / "data" / "inputs").is_dir()
    assert (project / ".telemetry").read_text(encoding="utf-8") == "consent: false\n"
    settings = (project / "src" / "viz_wrapper" / "settings.py").read_text(encoding="utf-8")
    assert "('kedro-telemetry', 'kedro-viz')" in settings
    catalog = yaml.safe_load((project / "conf" / "base" / "catalog.yml").read_text(encoding="utf-8"))
    assert catalog["sales"] == {"type": "vantorel.wrapper.datasets.CSVDataset", "filepath": str(ws / "sales.csv"),
                                "load_args": {"sep": ",", "header": 0}, "root": str(ws)}
    # Outputs are named "<name>#<form>" and matched by one dataset-factory pattern per form.
    data = project / "data"
    assert {name: entry for name, entry in catalog.items() if name != "sales"} == {
        "{name}#parquet": {"type": "vantorel.wrapper.datasets.ParquetDataset", "filepath": f"{data}/{{name}}.parquet"},
        "{name}#json": {"type": "vantorel.wrapper.datasets.JSONDataset", "filepath": f"{data}/{{name}}.json"},
        "{name}#partitioned": {"type": "vantorel.wrapper.datasets.PartitionedDataset", "path": f"{data}/{{name}}_partitioned",
                               "dataset": {"type": "vantorel.wrapper.datasets.ParquetDataset"}, "filename_suffix": ".parquet",
                               "overwrite": True},
    }
    records = [json.loads(line) for line in (project / "graph" / "nodes.jsonl").read_text().splitlines()]
    assert [(r["name"], r["inputs"], r["outputs"], r["literals"]) for r in records] == [
        ("filter_less_than_2", {"df": "sales", "__parameters__": "params:filter_less_than_2"}, "cheap#parquet",
         {"column": "price", "value": 10.0}),
        ("calculate_max_4", {"df": "cheap#parquet", "__parameters__": "params:calculate_max_4"}, "top#json",
         {"column": "price"}),
    ]
    assert (project / "conf" / "base" / "parameters.yml").read_text() == "{}\n"


@pytest.mark.parametrize(
    "record,expected_type",
    [
        (InputSpec(id="1", label="p", location="/abs/p.parquet", format="parquet"),
         "vantorel.wrapper.datasets.ParquetDataset"),
        (InputSpec(id="1", label="p", location="d.json", format="JSON"), "vantorel.wrapper.datasets.JSONDataset"),
        (InputSpec(id="1", label="p", location="", format="CSV"), "vantorel.wrapper.datasets.ParquetDataset"),
        (InputSpec(id="1", label="p", location="", format="MEMORY"), "vantorel.wrapper.MemoryInputDataset"),
        (InputSpec(id="1", label="p", location="scan", format="DICOM"), "vantorel.wrapper.PathDataset"),
        (InputSpec(id="1", label="p", location="r.edf", format="EDF"), "vantorel.datasets.edf.EDFDataset"),
        (InputSpec(id="1", label="p", location="r.bdf", format="BDF"), "vantorel.datasets.edf.EDFDataset"),
        (InputSpec(id="1", label="p", location="t.xlsx", format="XLSX"), None),
        (InputSpec(id="../../x", label="p", location="", format="CSV"), None),
        (InputSpec(id="1", label="p", location="s0.csv", format="CSV",
                   options={"temporalFiles": "s0.csv|s1.csv"}), "vantorel.wrapper.TemporalFilesDataset"),
    ],
)
def test_input_catalog_entries(ws, record, expected_type):
    spec = VantorelSpec()
    spec.inputs.append(record)
    ManagedProjectBuilder(ws).build(spec, dict(TRANSFORM_REGISTRY))
    catalog = yaml.safe_load((ws / "pipeline" / "conf" / "base" / "catalog.yml").read_text(encoding="utf-8")) or {}
    assert (catalog["p"]["type"] if "p" in catalog else None) == expected_type
    for entry in catalog.values():
        path = entry.get("filepath") or entry.get("folder") or entry.get("path")
        assert path.startswith("/") and ".." not in path


def test_session_runs_the_graph(ws):
    ManagedProjectBuilder(ws).build(sales_spec(), dict(TRANSFORM_REGISTRY), include_viz_hooks=False)
    assert run_project(ws) is None
    cheap = pd.read_parquet(ws / "pipeline" / "data" / "cheap.parquet")
    assert cheap["price"].tolist() == [5.0, 8.0]
    assert json.loads((ws / "pipeline" / "data" / "top.json").read_text(encoding="utf-8")) == 8.0


def test_regeneration_keeps_data_and_follows_the_spec(ws):
    builder = ManagedProjectBuilder(ws)
    builder.build(sales_spec(), dict(TRANSFORM_REGISTRY), include_viz_hooks=False)
    assert run_project(ws) is None
    (ws / "pipeline" / "data" / "inputs" / "1.parquet").write_bytes(b"kept")
    spec = sales_spec()
    spec.nodes[0].input_ports[2].value = "6"
    builder.build(spec, dict(TRANSFORM_REGISTRY), include_viz_hooks=True)
    assert (ws / "pipeline" / "data" / "inputs" / "1.parquet").read_bytes() == b"kept"
    assert run_project(ws) is None
    assert pd.read_parquet(ws / "pipeline" / "data" / "cheap.parquet")["price"].tolist() == [5.0]


def test_unknown_node_type_fails_when_it_runs(ws):
    spec = sales_spec()
    spec.nodes.append(NodeSpec("6", "odd", "no_such_node", [InputPortSpec("df", "1")], [out("7")]))
    spec.nodes.append(NodeSpec("8", "bare", "no_ports", [], []))
    ManagedProjectBuilder(ws).build(spec, dict(TRANSFORM_REGISTRY), include_viz_hooks=False)
    error = run_project(ws)
    assert isinstance(error, ValueError) and str(error) in (
        "Unknown node type 'no_such_node'", "Unknown node type 'no_ports'")


@pytest.mark.parametrize("second, lengths", [("3", [3, 2]), ("1", [3, 3])])  # another dataset, the same twice
def test_same_named_ports_form_a_list(ws, monkeypatch, second, lengths):
    seen = {}

    def gather(df, label):
        seen["df"] = df
        return pd.concat(df, ignore_index=True)

    monkeypatch.setitem(TRANSFORM_REGISTRY, "gather", {"func": gather, "output_type": pd.DataFrame})
    spec = sales_spec()
    spec.nodes.append(NodeSpec("6", "both", "gather", [InputPortSpec("df", "1"), InputPortSpec("df", second),
                                                       InputPortSpec("label", value="x")], [out("7")]))
    ManagedProjectBuilder(ws).build(spec, dict(TRANSFORM_REGISTRY), include_viz_hooks=False)
    assert run_project(ws) is None
    assert [len(frame) for frame in seen["df"]] == lengths


def test_dict_result_is_partitioned(ws):
    with pd.ExcelWriter(ws / "book.xlsx") as writer:
        pd.DataFrame({"a": [1, 2]}).to_excel(writer, sheet_name="One", index=False)
        pd.DataFrame({"b": [3]}).to_excel(writer, sheet_name="Two", index=False)
    spec = VantorelSpec()
    spec.nodes.append(NodeSpec("1", "book", "tidy_excel_data",
                               [InputPortSpec("path_excel", value=str(ws / "book.xlsx")),
                                InputPortSpec("file_context", value="")], [out("2", type="DICT")]))
    ManagedProjectBuilder(ws).build(spec, dict(TRANSFORM_REGISTRY), include_viz_hooks=False)
    assert run_project(ws) is None
    parts = sorted(p.name for p in (ws / "pipeline" / "data" / "book_partitioned").iterdir())
    assert parts == ["One_table1.parquet", "Two_table1.parquet"]  # one table per sheet


def test_core_edits_produce_a_runnable_project(ws):
    project = Vantorel(workspace_path=ws, kedro_viz=False)
    project.add_input("1", "sales.csv", label="sales", header="True", fieldSeparator=",")
    project.add_node("2", "filter_greater_than", [InputPortSpec("df", source_ref="1"),
                                                  InputPortSpec("column", value="price"),
                                                  InputPortSpec("value", value="6", type="FLOAT")])
    assert run_project(ws) is None
    name = project.spec.get_name(project.spec.nodes[0].output_ports[0].id)
    assert pd.read_parquet(ws / "pipeline" / "data" / f"{name}.parquet")["item"].tolist() == ["b", "c"]
    assert "viz_wrapper" not in sys.modules
    assert not any(str(p).rstrip("/").endswith("pipeline/src") for p in sys.path)


def test_literals_reach_the_node_as_the_spec_gives_them(ws, monkeypatch):
    """Literals pass through parameters.yml and Kedro's configuration loader unchanged:
    no interpolation, no YAML typing of texts, conversion by port type only."""
    seen = {}

    def record(df, **literals):
        seen.update(literals)
        return df

    monkeypatch.setitem(TRANSFORM_REGISTRY, "record", {"func": record, "output_type": pd.DataFrame})
    cases = {
        "env": ("${oc.env:HOME}", None, "${oc.env:HOME}"),
        "escaped": ("\\${x} \\\\${y}", None, "\\${x} \\\\${y}"),
        "number_text": ("1e3", None, "1e3"),
        "odd": ('q"\n\t\u00e9\U0001f600 ???', None, 'q"\n\t\u00e9\U0001f600 ???'),
        "empty": ("", None, ""),
        "whole": (" 7 ", "INTEGER", 7),
        "real": ("1.5", "float", 1.5),
        "not_real": ("x", "FLOAT", "x"),
        "flag": ("yes", "BOOLEAN", True),
        "listed": ('["${a}", 1, {"k": null}]', "JSON", ["${a}", 1, {"k": None}]),
        "not_json": ("{bad", "JSON", "{bad"),
        "a.b": ("dotted", None, "dotted"),
        "a-b": ("dashed", None, "dashed"),  # the same key once slugged
        "__parameters__": ("named like the node's parameters", None, "named like the node's parameters"),
    }
    spec = sales_spec()
    spec.nodes.append(NodeSpec("6", "rec", "record", [InputPortSpec("df", "1")] + [
        InputPortSpec(name, value=value, type=kind) for name, (value, kind, _) in cases.items()], [out("7")]))
    ManagedProjectBuilder(ws).build(spec, dict(TRANSFORM_REGISTRY), include_viz_hooks=False)
    assert run_project(ws) is None
    assert seen == {name: expected for name, (_, _, expected) in cases.items()}


@pytest.mark.parametrize("value,port_type,expected", [
    (5, "FLOAT", 5.0), (5.0, "INTEGER", "5.0"), (True, "BOOLEAN", True), (False, "bool", False),
    ([1, "a"], "JSON", [1, "a"]), ({"k": 1}, "LIST", {"k": 1}), (12, None, "12"), (None, "FLOAT", "None"),
])
def test_an_overridden_parameter_converts_as_its_text_would(value, port_type, expected):
    from vantorel.wrapper import convert_parameter

    assert convert_parameter(value, port_type) == expected
    assert convert_parameter(expected, port_type) == expected  # converting twice changes nothing


class TestCatalogDatasets:
    """The datasets the catalog names save beneath the workspace's data folder only,
    from held folders, and read what kedro-datasets' own read."""

    FRAME = pd.DataFrame({"a": [1, 2], "b": ["x", "y"]})

    @pytest.fixture
    def data(self, planted):
        folder = planted.ws / "pipeline" / "data"
        folder.mkdir(parents=True)
        return folder

    @pytest.mark.parametrize("kind, value, read", [
        ("ParquetDataset", FRAME, pd.read_parquet),
        ("CSVDataset", FRAME, pd.read_csv),
        ("JSONDataset", {"k": [1, 2]}, lambda path: json.loads(path.read_text())),
    ])
    def test_a_save_replaces_a_link_at_its_file(self, planted, data, kind, value, read):
        from vantorel.wrapper import datasets

        target = data / "out.bin"
        target.symlink_to(planted.outside / "precious.txt")
        dataset = getattr(datasets, kind)(filepath=str(target))
        dataset.save(value)
        assert not target.is_symlink() and planted.untouched()
        result = read(target)
        if isinstance(value, pd.DataFrame):
            pd.testing.assert_frame_equal(result, value)
            pd.testing.assert_frame_equal(dataset.load(), value)
        else:
            assert result == value == dataset.load()

    @pytest.mark.parametrize("relative", ["out.parquet", "pipeline/out.parquet", "pipeline/data/inputs/1.parquet",
                                          "pipeline/data/../../out.parquet"])
    def test_saves_elsewhere_are_refused(self, planted, data, relative):
        from kedro.io.core import DatasetError

        from vantorel.wrapper.datasets import ParquetDataset

        with pytest.raises(DatasetError, match="Refused to save outside the workspace's data folder"):
            ParquetDataset(filepath=str(planted.ws / relative)).save(self.FRAME)
        assert not list(planted.ws.rglob("*.parquet"))

    def test_partitions_stay_in_their_folder_and_a_linked_folder_is_replaced(self, planted, data):
        from kedro.io.core import DatasetError

        from vantorel.wrapper.datasets import PartitionedDataset

        (data / "p_partitioned").symlink_to(planted.outside / "folder", target_is_directory=True)
        dataset = PartitionedDataset(path=str(data / "p_partitioned"),
                                     dataset={"type": "vantorel.wrapper.datasets.ParquetDataset"},
                                     filename_suffix=".parquet")
        with pytest.raises(DatasetError, match="'../../x'.* outside "):
            dataset.save({"a": self.FRAME, "../../x": self.FRAME})
        assert not list(data.rglob("*.parquet")) and planted.untouched()
        dataset.save({"a": self.FRAME, "b/c": self.FRAME})
        assert not (data / "p_partitioned").is_symlink() and planted.untouched()
        assert sorted(str(p.relative_to(data)) for p in data.rglob("*.parquet")) == [
            "p_partitioned/a.parquet", "p_partitioned/b/c.parquet"]
        pd.testing.assert_frame_equal(dataset.load()["b/c"](), self.FRAME)

    def test_compressed_inputs_are_read_as_kedro_datasets_reads_them(self, tmp_path):
        from vantorel.wrapper.datasets import CSVDataset

        self.FRAME.to_csv(tmp_path / "in.csv.gz", index=False)
        pd.testing.assert_frame_equal(CSVDataset(filepath=str(tmp_path / "in.csv.gz")).load(), self.FRAME)


def test_the_save_check_refuses_a_dataset_without_the_guard(planted):
    from types import SimpleNamespace

    from vantorel.hooks import SaveTargetHook

    target = planted.ws / "pipeline" / "data" / "x.parquet"
    hook = SaveTargetHook(planted.ws)
    hook.after_catalog_created(SimpleNamespace(get=lambda name: SimpleNamespace(_describe=lambda: {
        "filepath": str(target), "protocol": "file"})))
    with pytest.raises(ValueError, match=f"^Dataset 'out' would be saved without the workspace's guard: {target}"):
        hook.before_dataset_saved("out", pd.DataFrame(), None)


def test_named_outputs_gives_the_spec_names_of_the_graphs_outputs(tmp_path):
    """The core's catalog: every output under its name, made from its form's
    pattern; a name that is no spec name (a tampered graph) gets no entry."""
    from vantorel.wrapper import named_outputs

    records = [{"outputs": "a#parquet"}, {"outputs": {"x": "../up#json", "y": "b#partitioned"}},
               {"outputs": "c__done"}, {"outputs": "d#other"}, {"outputs": "sales#json"}]
    (tmp_path / "nodes.jsonl").write_text("".join(json.dumps(r) + "\n" for r in records))
    config = {"sales": {"type": "pandas.CSVDataset", "filepath": "/d/s.csv"},
              "{name}#parquet": {"type": "P", "filepath": "/d/{name}.parquet"},
              "{name}#json": {"type": "J", "filepath": "/d/{name}.json"},
              "{name}#partitioned": {"type": "T", "path": "/d/{name}_partitioned", "dataset": {"type": "P"}}}
    named = named_outputs(config, tmp_path)
    assert {name: named[name] for name in set(named) - set(config)} == {
        "a": {"type": "P", "filepath": "/d/a.parquet"},
        "b": {"type": "T", "path": "/d/b_partitioned", "dataset": {"type": "P"}},
    }
    assert named["sales"] == config["sales"]  # an input keeps its entry
