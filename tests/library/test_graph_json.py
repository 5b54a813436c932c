"""Graph extraction of vantorel.library: extract_json_nodes and
extract_json_edges over a document's own tree and over Cytoscape element sets,
and _find_cytoscape_elements; deep, self-containing and shared documents."""

import copy
import json
import math

import pandas as pd
import pandas.testing as tm
import pytest

from vantorel import library as lib


def frame(rows):
    return pd.DataFrame(rows)


@pytest.fixture
def doc():
    return {"a": 1, "b": {"c": 2}, "d": [3, {"e": 4}]}


# --- default flavour ---------------------------------------------------------------


def test_tree_nodes_and_edges(doc):
    before = copy.deepcopy(doc)
    nodes = lib.extract_json_nodes(doc)
    expected_nodes = frame(
        [
            {"node_id": 0, "label": "node_0", "properties": '{"a": 1}'},
            {"node_id": 1, "label": "node_1", "properties": '{"c": 2}'},
            {"node_id": 2, "label": "array_2", "properties": "{}"},
            {"node_id": 3, "label": "value", "properties": '{"val": 3}'},
            {"node_id": 4, "label": "node_4", "properties": '{"e": 4}'},
        ]
    )
    tm.assert_frame_equal(nodes, expected_nodes)
    edges = lib.extract_json_edges(doc)
    expected_edges = frame(
        [
            {"edge_id": 0, "source_node_id": 0, "target_node_id": 1, "type": "b", "properties": "{}"},
            {"edge_id": 1, "source_node_id": 0, "target_node_id": 2, "type": "d", "properties": "{}"},
            {"edge_id": 2, "source_node_id": 2, "target_node_id": 3, "type": "0", "properties": "{}"},
            {"edge_id": 3, "source_node_id": 2, "target_node_id": 4, "type": "1", "properties": "{}"},
        ]
    )
    tm.assert_frame_equal(edges, expected_edges)
    assert doc == before


def test_numbers_are_breadth_first_and_edge_k_targets_node_k_plus_one():
    doc = {"x": [[1, [2]], {"y": {"z": [3]}}], "w": {"v": 5}}
    nodes, edges = lib.extract_json_nodes(doc), lib.extract_json_edges(doc)
    assert nodes["node_id"].tolist() == list(range(len(nodes)))
    assert edges["target_node_id"].tolist() == [k + 1 for k in edges["edge_id"]]
    assert nodes["label"].tolist()[:3] == ["node_0", "array_1", "node_2"]


@pytest.mark.parametrize("doc", [{"a": 1, "b": "x"}, 5, "text", None])
def test_document_without_containers(doc):
    assert len(lib.extract_json_nodes(doc)) == 1
    edges = lib.extract_json_edges(doc)
    assert edges.empty and list(edges.columns) == []


@pytest.mark.parametrize(
    "doc, label",
    [({"label": "Root", "n": 1}, "Root"), ({"label": 7}, "node_0"), ({"label": None}, "node_0")],
)
def test_label_member(doc, label):
    row = lib.extract_json_nodes(doc).iloc[0]
    assert row["label"] == label
    assert row["properties"] == json.dumps(doc)


@pytest.mark.parametrize(
    "value",
    [
        "caf\u00e9 \u2603 \U0001f600 \"q\" \\ \n\t\x01\x7f",
        "\ud800",
        math.nan,
        math.inf,
        -math.inf,
        1e20,
        0.1,
        -0.0,
        2**70,
        True,
        None,
    ],
)
def test_properties_are_the_text_of_json_dumps(value):
    doc = [{"k": value, "\u00e9": value}, value]
    nodes = lib.extract_json_nodes(doc)
    assert nodes["properties"][1] == json.dumps({"k": value, "\u00e9": value})
    assert nodes["properties"][2] == json.dumps({"val": value})


def test_properties_with_keys_and_values_json_writes_itself():
    class Name(str):
        pass

    doc = {1: "one", None: 2.5, Name("n"): Name("v"), "t": True}
    assert lib.extract_json_nodes(doc)["properties"][0] == json.dumps(doc)


def test_other_values_are_nodes_without_properties():
    doc = [{1, 2}, (3,)]
    nodes = lib.extract_json_nodes(doc)
    assert nodes["label"].tolist() == ["array_0", "node_1", "node_2"]
    assert nodes["properties"].tolist() == ["{}", "{}", "{}"]


@pytest.mark.parametrize(
    "doc, root_key, start",
    [
        ({"meta": 1, "graph": {"a": {"b": 1}}}, "graph", {"a": {"b": 1}}),
        ({"meta": 1, "graph": {"a": {"b": 1}}}, "missing", None),
        ({"meta": 1, "graph": {"a": {"b": 1}}}, "", None),
        ([{"graph": 1}], "graph", None),
    ],
)
def test_root_key(doc, root_key, start):
    start = doc if start is None else start
    for func in (lib.extract_json_nodes, lib.extract_json_edges):
        tm.assert_frame_equal(func(doc, root_key=root_key), func(start))


def test_deep_document_is_walked_without_recursion():
    doc = []
    for _ in range(100_000):
        doc = [doc]
    assert len(lib.extract_json_nodes(doc)) == 100_001
    assert len(lib.extract_json_edges(doc)) == 100_000
    assert lib._find_cytoscape_elements(doc) is None


@pytest.mark.parametrize("func", [lib.extract_json_nodes, lib.extract_json_edges])
def test_self_containing_document_is_refused(func):
    doc = {"a": [1]}
    doc["a"].append(doc)
    with pytest.raises(ValueError, match="contains itself"):
        func(doc)


def test_shared_parts_are_walked_once_per_place_up_to_a_limit():
    part = {"x": 1}
    assert len(lib.extract_json_nodes([part, part])) == 3
    blowup = [1]
    for _ in range(40):
        blowup = [blowup, blowup]
    with pytest.raises(ValueError, match="more than 20000000 graph nodes"):
        lib.extract_json_nodes(blowup)


# --- cytoscape flavour -------------------------------------------------------------


@pytest.fixture
def elements():
    return {
        "nodes": [
            {"data": {"id": "n1", "label": "First"}},
            {"data": {"id": "n2"}},
            {},
            {"data": {"id": "n2", "label": "Again"}},
        ],
        "edges": [
            {"data": {"source": "n1", "target": "n2", "label": "knows"}},
            {"data": {"source": "n1", "target": "nowhere"}},
            {"data": {"target": "n1"}},
            {"data": {"source": "n2", "target": "n1", "w": 0.5}},
        ],
    }


@pytest.mark.parametrize("flavor", ["CYTOSCAPE", "cytoscape", "CytoScape"])
def test_cytoscape_nodes(elements, flavor):
    nodes = lib.extract_json_nodes({"graph": [elements]}, flavor)
    assert nodes["node_id"].tolist() == [0, 1, 2, 3]
    assert nodes["label"].tolist() == ["First", "n2", "2", "Again"]
    assert nodes["properties"].tolist() == [json.dumps(n.get("data", {})) for n in elements["nodes"]]


def test_cytoscape_edges(elements):
    edges = lib.extract_json_edges(elements, "cytoscape")
    # An unknown end, or no source at all, leaves the edge out; positions stay.
    # A repeated node id names its later node.
    assert edges["edge_id"].tolist() == [0, 3]
    assert edges["source_node_id"].tolist() == [0, 3]
    assert edges["target_node_id"].tolist() == [3, 0]
    assert edges["type"].tolist() == ["knows", ""]
    assert edges["properties"][1] == json.dumps(elements["edges"][3]["data"])


def test_edge_without_an_end_is_not_attached_to_a_node_without_id():
    doc = {"nodes": [{"data": {"id": "a"}}, {"data": {}}], "edges": [{"data": {"source": "a"}}, {"data": {}}]}
    edges = lib.extract_json_edges(doc, "CYTOSCAPE")
    assert edges.empty


@pytest.mark.parametrize("func", [lib.extract_json_nodes, lib.extract_json_edges])
@pytest.mark.parametrize("doc", [{"nodes": [], "edges": {}}, [1, "x"], {"a": {"nodes": []}}])
def test_cytoscape_without_element_set(func, doc):
    result = func(doc, "CYTOSCAPE")
    assert result.empty and list(result.columns) == []


@pytest.mark.parametrize("flavor", ["", "DEFAULT", "cyto"])
def test_other_flavors_walk_the_tree(elements, flavor):
    tm.assert_frame_equal(lib.extract_json_nodes(elements, flavor), lib.extract_json_nodes(elements))


def test_flavor_without_upper():
    with pytest.raises(AttributeError):
        lib.extract_json_nodes({}, None)


@pytest.mark.parametrize(
    "doc, error",
    [
        ({"nodes": ["text"], "edges": []}, AttributeError),
        ({"nodes": [{"data": [1]}], "edges": []}, AttributeError),
        ({"nodes": [{"data": {"id": {1}}}], "edges": []}, TypeError),
    ],
)
def test_cytoscape_element_errors(doc, error):
    with pytest.raises(error):
        lib.extract_json_nodes(doc, "CYTOSCAPE")


def test_edge_end_that_cannot_be_a_key():
    with pytest.raises(TypeError):
        lib.extract_json_edges({"nodes": [], "edges": [{"data": {"source": [1], "target": "a"}}]}, "CYTOSCAPE")


# --- _find_cytoscape_elements ------------------------------------------------------


def test_find_returns_the_first_set_in_document_order():
    first = {"nodes": [1], "edges": [2]}
    second = {"nodes": [3], "edges": [4]}
    doc = {"a": {"deep": [{"x": first}]}, "b": second}
    found = lib._find_cytoscape_elements(doc)
    assert found == ([1], [2])
    assert found[0] is first["nodes"]
    # An object is tested before its members.
    outer = {"nodes": [], "edges": [], "inner": second}
    assert lib._find_cytoscape_elements([outer])[0] is outer["nodes"]


@pytest.mark.parametrize("doc", [5, None, "nodes", {"nodes": [], "edges": None}])
def test_find_returns_none(doc):
    assert lib._find_cytoscape_elements(doc) is None


def test_find_refuses_a_self_containing_document():
    doc = []
    doc.append(doc)
    with pytest.raises(ValueError, match="contains itself"):
        lib._find_cytoscape_elements(doc)
