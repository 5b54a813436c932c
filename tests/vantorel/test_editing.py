"""Graph edits under one ID namespace, and the next free ID."""

import pandas as pd
import pytest

from vantorel import vantorel as core
from vantorel.parser import InputPortSpec, InputSpec, NodeSpec, OutputPortSpec


def port(id, name="result", visibility=False):
    return OutputPortSpec(id=id, name=name, type="DATAFRAME", visibility=visibility)


@pytest.fixture
def project(events):
    project = core.Vantorel()
    project.subscribe(events)
    return project


def snapshot(project):
    spec = project.spec
    return (repr(spec.inputs), repr(spec.nodes), repr(spec.outputs), dict(project.external_inputs))


class TestAddInput:
    def test_defaults(self, project, events):
        project.add_input(5)
        (inp,) = project.spec.inputs
        assert (inp.id, inp.label, inp.location, inp.format, inp.visibility, inp.url, inp.options) == (
            "5", "Input 5", "", "CSV", False, None, {})
        assert project.spec.outputs == [] and events == [("graph", {})]

    @pytest.mark.parametrize("location,label", [("in/a.csv", "a"), ("data/sales.2024.csv", "sales.2024")])
    def test_label_from_the_location_stem(self, project, location, label):
        project.add_input("1", location)
        assert project.spec.inputs[0].label == label

    def test_data_makes_a_memory_input(self, project):
        frame = pd.DataFrame({"a": [1]})
        project.add_input(7, format="PARQUET", data=frame, header="True")
        (inp,) = project.spec.inputs
        assert inp.format == "MEMORY" and inp.options == {"header": "True"}
        assert project.external_inputs["7"] is frame

    def test_same_id_replaces_and_moves_to_the_end(self, project):
        project.add_input("1", "a.csv", visibility=True)
        project.add_input("2", "b.csv")
        project.add_input(1, "c.csv", visibility=True)
        assert [(i.id, i.location) for i in project.spec.inputs] == [("2", "b.csv"), ("1", "c.csv")]
        assert [o.id for o in project.spec.outputs] == ["1"]

    @pytest.mark.parametrize(
        "nodes,taken_by",
        [
            ([NodeSpec("4", "n", "t", [], [])], "a Node"),
            ([NodeSpec("3", "n", "t", [], [port(4)])], "an output port"),
            # Node 4 comes after node 3 whose port is 4: the port is met first.
            ([NodeSpec("3", "n", "t", [], [port(4)]), NodeSpec("4", "n", "t", [], [])], "an output port"),
            ([NodeSpec(4, "n", "t", [], [port("9")])], "a Node"),
        ],
    )
    def test_namespace_collisions(self, project, events, nodes, taken_by):
        project.spec.nodes.extend(nodes)
        before = snapshot(project)
        with pytest.raises(ValueError) as raised:
            project.add_input("4", "x.csv", data=[1])
        assert str(raised.value) == f"ID 4 is already used by {taken_by}. IDs must be unique across all entities."
        assert snapshot(project) == before and events == []

    def test_replacement_drops_the_cached_data_of_the_old_input(self, project):
        project.add_input("1", "a.csv", label="sales")
        project._data_cache.update({"sales": "old", "sales:t2": "old slice", "salesman": "kept"})
        project.add_input("1", "b.csv", label="sales")
        assert project._data_cache == {"salesman": "kept"}

    def test_new_memory_data_replaces_the_cached_value(self, project):
        old, new = pd.DataFrame({"a": [1]}), pd.DataFrame({"a": [2]})
        project.add_input("1", label="m", data=old)
        project._data_cache["m"] = old
        seen = []
        project.subscribe(lambda event, payload: seen.append(project.get_dataset("1")))
        project.add_input("1", label="m", data=new)
        assert seen == [new] and seen[0] is new  # listeners already read the new value
        assert project._data_cache["m"] is new and project.external_inputs["1"] is new


class TestAddNode:
    def test_default_port_and_label(self, project, events):
        for id in ["1", "2", "abc"]:
            project.add_input(id)
        events.clear()
        project.add_node(3, "filter_less_than", [])
        (node,) = project.spec.nodes
        (result,) = node.output_ports
        assert (node.id, node.label) == ("3", "filter_less_than_(3)")
        assert (result.id, result.name, result.type, result.visibility) == (3, "result", "DATAFRAME", False)
        assert project.spec.outputs == [] and events == [("graph", {}), ("graph", {})]

    @pytest.mark.parametrize("existing_port,expected", [("5", 6), ("x", 3), (" 7 ", 8), (-2, 3)])
    def test_default_port_number(self, project, existing_port, expected):
        for id in ["1", "2"]:
            project.add_input(id)
        project.spec.nodes.append(NodeSpec("40", "n", "t", [], [port(existing_port)]))
        project.add_node(3, "t", [])
        assert project.spec.nodes[-1].output_ports[0].id == expected

    def test_input_id_refused(self, project):
        project.add_input("8")
        before = snapshot(project)
        with pytest.raises(ValueError, match=r"^ID 8 is already used by an Input\. IDs must be unique across all entities\.$"):
            project.add_node(8, "t", [])
        assert snapshot(project) == before

    def test_port_id_is_not_refused(self, project):
        project.spec.nodes.append(NodeSpec("1", "n", "t", [], [port("2")]))
        project.add_node("2", "t", [], [])
        assert [n.id for n in project.spec.nodes] == ["1", "2"]

    def test_replaces_every_node_of_the_id(self, project, events):
        inputs_ports = [InputPortSpec("df", source_ref="1")]
        project.spec.nodes[:] = [NodeSpec("5", "a", "t", [], [port("6", visibility=True)]),
                                 NodeSpec(5, "b", "t", [], []), NodeSpec("7", "c", "t", [], [])]
        project.spec.outputs.append(core.OutputSpec(id="6"))
        given_ports = [port("10", visibility=True)]
        project.add_node("5", "u", inputs_ports, given_ports, label="new")
        assert [n.label for n in project.spec.nodes] == ["c", "new"]
        node = project.spec.nodes[-1]
        assert node.input_ports is inputs_ports and node.output_ports is given_ports
        assert [o.id for o in project.spec.outputs] == ["6", "10"]  # the old port's entry stays
        assert events == [("graph", {}), ("graph", {})]  # a removal, then an addition

    def test_id_of_none_fails_the_default_port(self, project):
        project.spec.inputs.append(InputSpec(id=None))
        with pytest.raises(TypeError):
            project.add_node("1", "t", [])


class TestRemove:
    def test_remove_node_leaves_everything_else(self, project, events):
        project.spec.nodes[:] = [NodeSpec("1", "a", "t", [], [port("2", visibility=True)]),
                                 NodeSpec("3", "b", "t", [InputPortSpec("df", source_ref="2")], [])]
        project.spec.outputs.append(core.OutputSpec(id="2"))
        project.remove_node(1)
        assert [n.id for n in project.spec.nodes] == ["3"]
        assert [o.id for o in project.spec.outputs] == ["2"]
        project.remove_node("nothing")
        assert events == [("graph", {}), ("graph", {})]

    def test_remove_input(self, project, events):
        project.add_input("1", visibility=True, data={"a": 1})
        project._catalog_instance = object()
        events.clear()
        project.remove_input(1)
        assert project.spec.inputs == [] and project.spec.outputs == []
        assert project.external_inputs == {"1": {"a": 1}} and project._catalog_instance is None
        project.remove_input("nothing")
        assert events == [("graph", {}), ("graph", {})]


@pytest.mark.parametrize("edit", [
    lambda p: p.add_input("9"),
    lambda p: p.add_node("9", "t", []),
    lambda p: p.remove_node("2"),
    lambda p: p.remove_input("1"),
], ids=["add_input", "add_node", "remove_node", "remove_input"])
def test_every_edit_drops_what_was_read_from_the_old_project(project, edit):
    project.add_input("1")
    project.add_node("2", "t", [InputPortSpec("df", source_ref="1")])
    project._catalog_instance, project._last_run_hash = object(), "h"
    project._id_name_map["1"] = "old name"
    edit(project)
    assert project._catalog_instance is None and project._last_run_hash is None
    assert project._id_name_map == {}


class TestWorkspaceEdits:
    def test_each_edit_regenerates_the_project(self, ws, builds, events):
        project = core.Vantorel(workspace_path=ws)
        project.subscribe(events)
        builds.calls.clear()
        project.add_input("1", "a.csv")
        project.add_node("2", "t", [InputPortSpec("df", source_ref="1")])
        project.remove_node("2")
        project.remove_input("1")
        # One build per edit; add_node's listeners hear of a removal and an addition.
        assert [c["nodes"] for c in builds.calls] == [[], ["2"], [], []]
        assert len(events) == 5


@pytest.mark.parametrize(
    "inputs,nodes,expected",
    [
        ([], [], "1"),
        (["3", "x"], [NodeSpec("10", "n", "t", [], [port("12")])], "13"),
        (["-5"], [], "-4"),
        ([], [NodeSpec("20", "n", "t", [], [port("2")])], "21"),
    ],
)
def test_give_id(inputs, nodes, expected):
    project = core.Vantorel()
    project.spec.inputs.extend(InputSpec(id=i) for i in inputs)
    project.spec.nodes.extend(nodes)
    assert project.give_id() == expected
    assert project.give_id() == expected


class Explodes:
    def __bool__(self):
        raise ValueError("bool")

    def __str__(self):
        raise ValueError("str")


def cheap_node_ports():
    return [InputPortSpec("df", source_ref="1"), InputPortSpec("column", value="price"),
            InputPortSpec("value", value="10", type="FLOAT")]


class TestRefusedEdits:
    """An edit that raises, before or after the spec changed or while the
    project is generated, leaves the project as it was."""

    @pytest.fixture
    def project(self, ws, events):
        pd.DataFrame({"price": [5.0, 12.0]}).to_csv(ws / "sales.csv", index=False)
        project = core.Vantorel(workspace_path=ws, kedro_viz=False)
        project.add_input("1", str(ws / "sales.csv"), label="sales", visibility=True)
        project.add_node("2", "filter_less_than", cheap_node_ports(), [port("3", visibility=True)], label="cheap")
        project.get_dataset("1")  # a catalog, a cached dataset and an ID map to keep
        project._last_run_hash = "hash"
        project.subscribe(events)
        return project

    @staticmethod
    def state(project):
        ws = project.workspace_path
        files = {str(f.relative_to(ws)): f.read_bytes() for f in sorted((ws / "pipeline").rglob("*"))
                 if f.is_file()}
        return (repr(project.spec.inputs), repr(project.spec.nodes), repr(project.spec.outputs),
                dict(project.external_inputs), files, id(project._catalog_instance), project._last_run_hash,
                dict(project._id_name_map), {k: id(v) for k, v in project._data_cache.items()})

    REFUSED = {
        # Refused by the project builder, after the spec took the node.
        "new node, a port that is None": (
            lambda p: p.add_node("14", "filter_less_than", [InputPortSpec("df", source_ref="1"), None]),
            AttributeError),
        "replacement, a port that is None": (lambda p: p.add_node("2", "filter_less_than", [None]), AttributeError),
        "input ports not a list": (lambda p: p.add_node("14", "t", 5), TypeError),
        "replacement input, format refused": (lambda p: p.add_input("1", "x.csv", format=Explodes()), ValueError),
        "replacement input, option refused": (lambda p: p.add_input("1", "x.csv", header=Explodes()), ValueError),
        # Refused while the spec is being changed.
        "output port that is None": (lambda p: p.add_node("14", "t", [], [None]), AttributeError),
        "replacement, second output port refused": (
            lambda p: p.add_node("2", "t", [], [port("20"), OutputPortSpec("21", "r", "DATAFRAME", Explodes())]),
            ValueError),
        "replacement memory input, visibility refused": (
            lambda p: p.add_input("1", "x.csv", visibility=Explodes(), data=pd.DataFrame()), ValueError),
        "new memory input, visibility refused": (
            lambda p: p.add_input("5", "x.csv", visibility=Explodes(), data=[1]), ValueError),
        # Refused before anything changes.
        "location not a path": (lambda p: p.add_input("1", 123), TypeError),
        "label refused": (lambda p: p.add_node("14", "t", [], label=Explodes()), ValueError),
        "node ID refused": (lambda p: p.remove_node(Explodes()), ValueError),
        "input ID refused": (lambda p: p.remove_input(Explodes()), ValueError),
    }

    @pytest.mark.parametrize("case", REFUSED)
    def test_leaves_the_project_as_it_was(self, project, events, case):
        edit, error = self.REFUSED[case]
        before = self.state(project)
        with pytest.raises(error):
            edit(project)
        assert self.state(project) == before and events == []

    def test_the_project_goes_on_working(self, project, events, ws):
        with pytest.raises(AttributeError):
            project.add_node("14", "filter_less_than", [InputPortSpec("df", source_ref="1"), None])
        with pytest.raises(AttributeError):
            project.add_node("2", "filter_less_than", [None])
        project.export_to_xml(ws / "vantorel.xml")
        assert [n.id for n in core.Vantorel(ws / "vantorel.xml").spec.nodes] == ["2"]
        project.add_node("4", "filter_less_than", cheap_node_ports(), [port("5", visibility=True)], label="also")
        assert project.run() == (True, "")
        assert project.get_dataset("3")["price"].tolist() == [5.0]
        assert project.get_dataset("5")["price"].tolist() == [5.0]


# --- IDs after the host changed the spec's lists itself ---------------------------------


def number(id):
    """int(ID) as the core reads an ID for a number."""
    try:
        return int(id)
    except ValueError:
        return None


def scanned(spec):
    """What an edit must find, read record by record: the next port number, the
    next free ID, and the IDs of nodes, ports and inputs."""
    inputs = [i.id for i in spec.inputs]
    ports = [p.id for n in spec.nodes for p in n.output_ports or ()]
    nodes = [n.id for n in spec.nodes]
    input_ids, port_ids, node_ids = ([str(id) for id in ids] for ids in (inputs, ports, nodes))
    every = [x for x in map(number, inputs + ports + nodes) if x is not None]
    ports = [x for x in map(number, inputs + ports) if x is not None]
    return max(ports, default=0) + 1, str(max(every, default=0) + 1), node_ids, port_ids, input_ids


def grown(project, count=4):
    """A chain built edit by edit, so that the edits have their index of the spec."""
    project.add_input("1", "in.csv")
    for i in range(count):
        project.add_node(str(100 + i), "t", [InputPortSpec("df", source_ref="1")])
    return project


HOST_CHANGES = {
    "node appended": lambda s: s.nodes.append(NodeSpec("900", "n", "t", [], [port("950")])),
    "node put first": lambda s: s.nodes.insert(0, NodeSpec("901", "n", "t", [], [port("951")])),
    "last node removed": lambda s: s.nodes.pop(),
    "node replaced in place": lambda s: s.nodes.__setitem__(1, NodeSpec("902", "n", "t", [], [port("952")])),
    "same length, other node": lambda s: (s.nodes.pop(), s.nodes.append(NodeSpec("903", "n", "t", [], [port("7")]))),
    "node list replaced": lambda s: setattr(s, "nodes", s.nodes + [NodeSpec("904", "n", "t", [], [port("954")])]),
    "node list emptied": lambda s: s.nodes.clear(),
    "port ID written": lambda s: setattr(s.nodes[0].output_ports[0], "id", "955"),
    "port appended to a node's list": lambda s: s.nodes[0].output_ports.append(port("956")),
    "port list replaced": lambda s: setattr(s.nodes[1], "output_ports", [port("957"), port("x")]),
    "port list a tuple": lambda s: setattr(s.nodes[1], "output_ports", (port("958"),)),
    "port attribute deleted and set": lambda s: (delattr(s.nodes[0], "id"), setattr(s.nodes[0], "id", "905")),
    "node ID written": lambda s: setattr(s.nodes[0], "id", "906"),
    "input appended": lambda s: s.inputs.append(InputSpec(id="959")),
    "input ID written": lambda s: setattr(s.inputs[0], "id", "960"),
    "input list replaced": lambda s: setattr(s, "inputs", [InputSpec(id="961")]),
    "integer IDs": lambda s: s.nodes.append(NodeSpec(907, "n", "t", [], [port(962)])),
    "IDs of another type": lambda s: s.nodes.append(NodeSpec("908", "n", "t", [], [port(963.0)])),
    "record of another type": lambda s: s.nodes.append(
        type("Node", (), {"id": "909", "label": "n", "type": "t", "input_ports": [], "output_ports": [port("964")]})()),
}


@pytest.mark.parametrize("change", HOST_CHANGES)
def test_edits_after_the_host_changed_the_spec_pick_unique_ids(change):
    project = grown(core.Vantorel())
    HOST_CHANGES[change](project.spec)
    # A record made, not added: no edit of the spec.
    NodeSpec("999", "n", "t", [], [port("99999")])
    next_port, next_id, node_ids, port_ids, input_ids = scanned(project.spec)
    assert project.give_id() == next_id
    for node_id in node_ids[:1]:
        with pytest.raises(ValueError, match="already used by a Node"):
            project.add_input(node_id)
    for port_id in port_ids[:1]:
        if port_id not in node_ids:
            with pytest.raises(ValueError, match="already used by an output port"):
                project.add_input(port_id)
    for input_id in input_ids[:1]:
        with pytest.raises(ValueError, match="already used by an Input"):
            project.add_node(input_id, "t", [])
    project.add_node("500", "t", [])
    assert project.spec.nodes[-1].output_ports[0].id == next_port
    if node_ids:  # a node of an ID the host gave is replaced, not doubled
        project.add_node(node_ids[0], "t", [], [])
        assert [str(n.id) for n in project.spec.nodes].count(node_ids[0]) == 1
    # And the next edit, as a plain scan finds it again.
    next_port = scanned(project.spec)[0]
    project.add_node("501", "t", [])
    assert project.spec.nodes[-1].output_ports[0].id == next_port
    assert project.give_id() == scanned(project.spec)[1]


def test_a_spec_of_another_project_is_indexed_as_its_own():
    first, second = grown(core.Vantorel()), grown(core.Vantorel(), 2)
    second.spec = first.spec  # shared: edits through either see the other's
    second.add_node("700", "t", [])
    first.add_node("701", "t", [])
    ports = [p.id for n in first.spec.nodes for p in n.output_ports]
    assert len(ports) == len(set(ports)) == 6
    with pytest.raises(ValueError, match="already used by a Node"):
        second.add_input("701")


def test_a_refused_edit_leaves_the_index_right():
    project = grown(core.Vantorel())
    with pytest.raises(AttributeError):
        project.add_node("14", "t", [], [None])
    project.add_node("15", "t", [])
    assert project.spec.nodes[-1].output_ports[0].id == scanned(project.spec)[0] - 1
    assert [n.id for n in project.spec.nodes] == ["100", "101", "102", "103", "15"]


def test_replacements_and_removals_keep_the_ids_right():
    """Edits that take records out (the largest port among them) keep every
    later answer what a plain scan gives."""
    project = grown(core.Vantorel(), 6)
    project.add_input("in_b", "b.csv")
    edits = [
        lambda p: p.add_node("105", "t", []),  # the last node, holder of the largest port, replaced
        lambda p: p.remove_node("104"),
        lambda p: p.add_node("101", "t", [], [port("2000")]),
        lambda p: p.remove_node("101"),  # the largest port goes
        lambda p: p.add_input("in_b", "c.csv"),  # replaced
        lambda p: p.remove_input("1"),
        lambda p: p.add_input("3000", "d.csv"),
        lambda p: p.remove_input("3000"),
    ]
    for edit in edits:
        edit(project)
        next_port, next_id, node_ids, port_ids, input_ids = scanned(project.spec)
        assert project.give_id() == next_id
        assert len(node_ids) == len(set(node_ids))
        for taken in input_ids[:1]:
            with pytest.raises(ValueError, match="already used by an Input"):
                project.add_node(taken, "t", [])
        project.add_node("900", "t", [])
        assert project.spec.nodes[-1].output_ports[0].id == next_port
        project.remove_node("900")
    assert [n.id for n in project.spec.nodes] == ["100", "102", "103", "105"]
