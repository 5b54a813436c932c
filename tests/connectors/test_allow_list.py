"""The datasets a viewer may see: seeds from the graph, everything upstream of
them, and the Parquet files of the generated project's data folders."""

import pandas as pd
import pytest

from vantorel.connectors import CacheProxy, OrvoConnector
from vantorel.metadata import Metadata
from vantorel.parser import InputPortSpec, InputSpec, NodeSpec, OutputPortSpec, OutputSpec

from connector_projects import project_class


def graph(project, inputs, nodes, outputs=()):
    """inputs: (id, label, visible); nodes: (id, label, [source ids], [(port id, visible)])."""
    spec = project.spec
    spec.inputs[:] = [InputSpec(id=i, label=label, visibility=v) for i, label, v in inputs]
    spec.nodes[:] = [
        NodeSpec(id=n, label=label, type="t", input_ports=[InputPortSpec(name="df", source_ref=s) for s in sources],
                 output_ports=[OutputPortSpec(id=p, name="result", type="DATAFRAME", visibility=v) for p, v in ports])
        for n, label, sources, ports in nodes
    ]
    spec.outputs[:] = [OutputSpec(id=o) for o in outputs]
    return spec


@pytest.fixture
def ws_project(tmp_path):
    ws = tmp_path / "ws"
    ws.mkdir()
    project = project_class()(workspace_path=ws)
    yield project
    project.close()


def allow(project):
    return OrvoConnector(CacheProxy(project))._compute_allow_list()


def names(spec, *ids):
    return sorted(spec.get_name(i) for i in ids)


def test_a_named_output_allows_its_port_and_everything_upstream(ws_project):
    spec = graph(ws_project, [("1", "raw", False), ("2", "lookup", True)],
                 [("3", "clean", ["1"], [("4", False)]), ("5", "report", ["4"], [("6", False)])], outputs=["6"])
    assert sorted(allow(ws_project)) == names(spec, "1", "4", "6")


def test_without_seeds_the_terminal_ports_and_their_sources(ws_project):
    spec = graph(ws_project, [("1", "raw", False)],
                 [("2", "a", ["1"], [("3", False)]), ("4", "b", ["3"], [("5", False)])])
    assert sorted(allow(ws_project)) == names(spec, "1", "3", "5")


def test_numeric_and_text_ids_meet(ws_project):
    spec = graph(ws_project, [(1, "raw", False)], [(2, "a", ["1"], [(3, False)]), (4, "b", [3], [(5, False)])])
    assert sorted(allow(ws_project)) == names(spec, "1", "3", "5")
    graph(ws_project, [(1, "raw", False)], [(2, "a", ["1"], [(3, True)]), (4, "b", [3], [(5, False)])])
    assert sorted(allow(ws_project)) == names(spec, "1", "3")


def test_a_cycle_makes_every_port_a_seed(ws_project):
    spec = graph(ws_project, [], [("1", "a", ["4"], [("2", False)]), ("3", "b", ["2"], [("4", False)])])
    assert sorted(allow(ws_project)) == names(spec, "2", "4")


def test_shared_sources_are_visited_once_and_none_sources_add_nothing(ws_project):
    spec = graph(ws_project, [("1", "raw", False)],
                 [("2", "a", ["1", None], [("3", True)]), ("4", "b", ["1"], [("5", True)]),
                  ("6", "join", ["3", "5"], [("7", True)])])
    result = allow(ws_project)
    assert sorted(result) == names(spec, "1", "3", "5", "7") and len(result) == 4


def test_inputs_only(ws_project, tmp_path):
    data = ws_project.workspace_path / "pipeline" / "data"
    pd.DataFrame({"a": [1]}).to_parquet(data / "inputs" / "loose.parquet")
    spec = graph(ws_project, [("1", "shown", True), ("2", "hidden", False)], [])
    assert allow(ws_project) == [spec.get_name("1")]
    graph(ws_project, [("1", "shown", False)], [])
    assert allow(ws_project) is None


def test_parquet_files_of_the_data_folders(ws_project):
    data = ws_project.workspace_path / "pipeline" / "data"
    frame = pd.DataFrame({"a": [1]})
    frame.to_parquet(data / "inputs" / "x.parquet")
    (data / "sales_partitioned").mkdir()
    frame.to_parquet(data / "sales_partitioned" / "a.parquet")
    frame.to_parquet(data / "sales_partitioned" / "x.parquet")
    (data / "other_partitioned").write_text("a plain file")
    spec = graph(ws_project, [], [("1", "sales", [], [("2", True)])])
    assert spec.get_name("2") == "sales"
    result = allow(ws_project)
    assert sorted(result) == ["a", "x"] and len(result) == 2


def test_without_project_or_spec():
    from kedro.io import DataCatalog

    assert OrvoConnector(DataCatalog())._compute_allow_list() is None
    assert OrvoConnector(CacheProxy(None))._compute_allow_list() is None


def test_from_vantorel(ws_project, bare_project):
    connector = OrvoConnector.from_vantorel(ws_project)
    assert isinstance(connector, OrvoConnector) and isinstance(connector.catalog, CacheProxy)
    assert connector.catalog.cg is ws_project
    assert isinstance(connector.metadata, Metadata)
    assert OrvoConnector.from_vantorel(cg=bare_project).metadata is None
    plain = OrvoConnector("catalog")
    assert (plain.catalog, plain.metadata) == ("catalog", None)


def test_spec_errors_propagate(ws_project):
    graph(ws_project, [], [("1", "a", [], [("2", True)])])

    def broken(id):
        raise LookupError("no such id")

    ws_project.spec.get_name = broken
    with pytest.raises(LookupError, match="no such id"):
        allow(ws_project)
