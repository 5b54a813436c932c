"""Results read back after every kind of change to a project whose catalog,
data and names were read before the change: nothing read from the old project
may hide the new one."""

import pandas as pd
import pytest

from vantorel import vantorel as core
from vantorel.parser import InputPortSpec, NodeSpec, OutputPortSpec

SALES = pd.DataFrame({"price": [5.0, 12.0, 8.0], "item": ["a", "b", "c"]})


def cheap_node(node_id, port_id, label, bound="10"):
    ports = [InputPortSpec("df", source_ref="1"), InputPortSpec("column", value="price"),
             InputPortSpec("value", value=bound, type="FLOAT")]
    return node_id, "filter_less_than", ports, [OutputPortSpec(port_id, "result", "DATAFRAME", True, label)]


def spec_xml(*nodes):
    body = "".join(
        f'<node id="{node_id}" label="{label}" type="filter_less_than"><inputPort name="df" sourceRef="1"/>'
        f'<inputPort name="column" value="price"/><inputPort name="value" value="{bound}" type="FLOAT"/>'
        f'<outputPort id="{port_id}" name="result" visibility="true" type="DATAFRAME" label="{label}"/></node>'
        for node_id, port_id, label, bound in nodes)
    return ('<vantorel schemaVersion="1.0"><inputs><input id="1" label="sales" location="sales.csv" '
            f'format="CSV" visibility="true" header="True"/></inputs><pipeline>{body}</pipeline></vantorel>')


@pytest.fixture
def project(ws):
    """A project that has read its input: its catalog, data cache and ID map are filled."""
    SALES.to_csv(ws / "sales.csv", index=False)
    project = core.Vantorel(workspace_path=ws, kedro_viz=False)
    project.add_input("1", str(ws / "sales.csv"), label="sales", visibility=True, header="True")
    assert project.get_dataset("1")["price"].tolist() == [5.0, 12.0, 8.0]
    assert project.get_id_for_name("sales") == "1"
    return project


def test_node_added_after_a_read(project):
    project.add_node(*cheap_node("2", "3", "cheap"))
    assert project.run() == (True, "")
    assert "cheap" in project.list_data()
    assert project.get_dataset("3")["price"].tolist() == [5.0, 8.0]
    assert project.get_dataset("cheap") is project.get_dataset("3")
    assert project.get_id_for_name("cheap") == "3"


def test_node_replaced_and_removed_after_a_run(project):
    project.add_node(*cheap_node("2", "3", "cheap"))
    project.run()
    assert project.get_dataset("3")["price"].tolist() == [5.0, 8.0]
    project.add_node(*cheap_node("2", "4", "under_six", bound="6"))
    assert project.run() == (True, "")
    names = project.list_data()
    assert "under_six" in names and "cheap" not in names
    assert project.get_dataset("4")["price"].tolist() == [5.0]
    project.remove_node("2")
    assert "under_six" not in project.list_data()


def test_input_replaced_and_removed(project, ws):
    pd.DataFrame({"price": [1.0], "item": ["z"]}).to_csv(ws / "other.csv", index=False)
    project.add_input("1", str(ws / "other.csv"), label="sales", visibility=True, header="True")
    assert project.get_dataset("1")["price"].tolist() == [1.0]
    project.remove_input("1")
    assert "sales" not in project.list_data()


def test_update_from_spec(project):
    project.update_from_spec(spec_xml(("2", "3", "cheap", "10")))
    assert project.run() == (True, "")
    assert project.get_dataset("3")["price"].tolist() == [5.0, 8.0]
    assert project.get_id_for_name("cheap") == "3"


def test_load(project, ws):
    (ws / "vantorel.xml").write_text(spec_xml(("2", "3", "cheap", "10")), encoding="utf-8")
    project.load(ws / "vantorel.xml")
    assert project.run() == (True, "")
    assert project.get_dataset("3")["price"].tolist() == [5.0, 8.0]


def test_spec_changed_by_the_host_then_run(project):
    node_id, node_type, inputs, outputs = cheap_node("2", "3", "cheap")
    project.spec.nodes.append(NodeSpec(node_id, "cheap", node_type, inputs, outputs))
    assert project.run() == (True, "")
    assert project.get_dataset("3")["price"].tolist() == [5.0, 8.0]


def test_promotion(project):
    project.add_node(*cheap_node("2", "3", "cheap"))
    project.run()
    assert project.get_dataset("3")["price"].tolist() == [5.0, 8.0]
    ((leaf, name),) = project.promote_leaves()
    assert (leaf, name) == ("3", "cheap") and project.spec.nodes == []
    new_id = project.get_id_for_name("cheap")
    assert new_id is not None and new_id in {i for i, _ in project.get_inputs()}
    assert "cheap" in project.list_data()
    assert project.get_dataset(new_id)["price"].tolist() == [5.0, 8.0]
