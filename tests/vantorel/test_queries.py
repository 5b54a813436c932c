"""Graph queries: inputs, visible datasets, leaves, and the owner of a port."""

import pytest

from vantorel import vantorel as core
from vantorel.parser import InputPortSpec, InputSpec, NodeSpec, OutputPortSpec


class NamingSpec(core.VantorelSpec):
    """Records what get_name receives."""

    def __init__(self):
        super().__init__()
        self.asked = []

    def get_name(self, id):
        self.asked.append(id)
        return f"name<{id}>"


def port(id, visibility=False):
    return OutputPortSpec(id=id, name="result", type="DATAFRAME", visibility=visibility)


@pytest.fixture
def project():
    project = core.Vantorel()
    project.spec = NamingSpec()
    return project


def test_empty_spec(project):
    assert project.get_inputs() == project.get_visibles() == project.get_leaves() == []
    assert project.find_node_for_output_port("1") is None


def test_inputs_listed_with_the_stored_id_given_to_get_name(project):
    project.spec.inputs[:] = [InputSpec(id=4), InputSpec(id="a")]
    assert project.get_inputs() == [("4", "name<4>"), ("a", "name<a>")]
    assert project.spec.asked == [4, "a"]


def test_visibles(project):
    project.spec.inputs[:] = [InputSpec(id="1", visibility=True), InputSpec(id="2", visibility=False)]
    project.spec.outputs.append(core.OutputSpec(id="2"))  # outputs play no part
    project.spec.nodes[:] = [NodeSpec("3", "n", "t", [], [port(1, True), port("4", True), port("5")]),
                             NodeSpec("6", "n", "t", [], [port(4, True)])]
    assert project.get_visibles() == [("1", "name<1>"), ("4", "name<4>")]


def test_leaves(project):
    project.spec.inputs[:] = [InputSpec(id="1")]
    project.spec.nodes[:] = [
        NodeSpec("2", "n", "t", [InputPortSpec("df", source_ref="1")], [port("3"), port(4)]),
        NodeSpec("5", "n", "t", [InputPortSpec("df", source_ref=3), InputPortSpec("x", value="7")],
                 [port("6", True), port("7")]),
        NodeSpec("8", "n", "t", [InputPortSpec("df", source_ref="")], [port("")]),
    ]
    # "" is a reference (only None is not); 7 as a literal value is not.
    assert project.get_leaves() == [("4", "name<4>"), ("6", "name<6>"), ("7", "name<7>")]
    assert project.spec.asked == ["4", "6", "7"]


def test_inputs_only_have_no_leaves(project):
    project.spec.inputs[:] = [InputSpec(id="1")]
    assert project.get_leaves() == []


def test_find_node_for_output_port(project):
    first = NodeSpec("1", "n", "t", [], [port("11"), port(12)])
    second = NodeSpec("2", "n", "t", [], [port("12")])
    project.spec.nodes[:] = [first, second]
    assert project.find_node_for_output_port(12) is first
    assert project.find_node_for_output_port("11") is first
    assert project.find_node_for_output_port("1") is None


def test_names_from_the_real_spec():
    project = core.Vantorel()
    project.add_input("1", "sales.csv", visibility=True)
    project.add_node("2", "filter_less_than", [InputPortSpec("df", source_ref="1")], label="cheap sales")
    assert project.get_visibles() == [("1", "sales")]
    assert project.get_leaves() == [("2", "cheap_sales")]
