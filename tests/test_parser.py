"""The spec records and reader: what the core relies on, dataset names, and
untrusted documents."""

from pathlib import Path

import pytest
from hostile import run_fresh

from vantorel.parser import (
    InputPortSpec, InputSpec, NodeSpec, OutputPortSpec, VantorelSpec, VantorelSpecParser, _sanitize_name,
)

DOC = """<?xml version='1.0' encoding='UTF-8'?>
<vantorel schemaVersion="1.0">
  <inputs>
    <input id="1" label="Sales 2024" location="s.csv" format="CSV" visibility="true" url="http://h/s.csv"
           header="True" fieldSeparator=";"/>
    <input id="2" label="" format="JSON" visibility="false"/>
  </inputs>
  <pipeline>
    <node id="3" label="cheap" type="filter_less_than">
      <inputPort name="df" sourceRef="1"/>
      <inputPort name="value" value="10" type="FLOAT"/>
      <outputPort id="4" name="result" visibility="true" type="DATAFRAME"/>
      <outputPort id="5" name="mask" visibility="false"/>
    </node>
  </pipeline>
</vantorel>
"""


@pytest.mark.parametrize("form", ["text", "leading blanks", "str path", "Path"])
def test_parse_forms(tmp_path, form):
    path = tmp_path / "v.xml"
    path.write_text(DOC, encoding="utf-8")
    given = {"text": DOC, "leading blanks": "\n  " + DOC, "str path": str(path), "Path": path}[form]
    spec = VantorelSpecParser.parse(given)
    first, second = spec.inputs
    assert (first.id, first.label, first.location, first.visibility, first.url) == (
        "1", "Sales 2024", "s.csv", True, "http://h/s.csv")
    assert first.options == {"header": "True", "fieldSeparator": ";"}
    assert (second.location, second.url, second.visibility) == ("", None, False)
    (node,) = spec.nodes
    df, value = node.input_ports
    assert (df.source_ref, df.value, value.source_ref, value.value, value.type) == ("1", None, None, "10", "FLOAT")
    assert [(p.id, p.visibility, p.type) for p in node.output_ports] == [("4", True, "DATAFRAME"), ("5", False, None)]
    assert [o.id for o in spec.outputs] == ["1", "4"]


@pytest.mark.parametrize(
    "given,error",
    [
        ("missing.xml", FileNotFoundError),
        ("<vantorel><inputs></vantorel>", SyntaxError),
        ("<other/>", ValueError),
        ('<!DOCTYPE vantorel SYSTEM "http://127.0.0.1:9/x.dtd"><vantorel/>', ValueError),
    ],
)
def test_refused_documents(given, error):
    with pytest.raises(error):
        VantorelSpecParser.parse(given)


def test_entities_are_never_expanded():
    laughs = ('<!DOCTYPE v [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">'
              '<!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">]>'
              '<vantorel><inputs><input id="1" label="&c;"/></inputs></vantorel>')
    with pytest.raises((ValueError, SyntaxError)):
        VantorelSpecParser.parse(laughs)


def test_records_keep_what_they_are_given():
    ports = [OutputPortSpec(1, "result", "DATAFRAME", False)]
    node = NodeSpec(id="1", label="n", type="t", input_ports=[], output_ports=ports)
    assert node.output_ports is ports and ports[0].label is None
    assert InputSpec(id="1", options=None).options == {}
    assert InputPortSpec("x", value="3").source_ref is None


def test_text_form_is_deterministic():
    def build():
        spec = VantorelSpec()
        spec.inputs.append(InputSpec(id="1", location=Path("a.csv")))
        spec.nodes.append(NodeSpec("2", "n", "t", [InputPortSpec("df", "1")], [OutputPortSpec(3, "result", "DATAFRAME", True)]))
        return spec

    assert str(build()) == str(build()) and "0x" not in str(build())


class TestDatasetNames:
    def spec(self):
        spec = VantorelSpec()
        spec.inputs[:] = [InputSpec(id="1", label="Sales 2024"), InputSpec(id=2), InputSpec(id="3", label="2024"),
                          InputSpec(id="4", label="Sales-2024")]
        spec.nodes[:] = [
            NodeSpec("5", "cheap", "filter_less_than", [], [OutputPortSpec(6, "result", "DATAFRAME", True),
                                                           OutputPortSpec("7", "mask", "DATAFRAME", False)]),
            NodeSpec("8", None, "count_rows", [], [OutputPortSpec("9", "result", "INTEGER", True, label="n.rows")]),
        ]
        return spec

    @pytest.mark.parametrize(
        "id,name",
        [("1", "Sales_2024"), (2, "input_2"), ("2", "input_2"), ("3", "d_2024"), ("4", "Sales_2024_4"),
         (6, "cheap"), ("6", "cheap"), ("7", "cheap_mask"), ("9", "n_rows"), ("unknown", "unknown"), (42, 42)],
    )
    def test_get_name(self, id, name):
        assert self.spec().get_name(id) == name

    def test_names_are_unique_and_plain(self):
        names = list(self.spec().dataset_names().values())
        assert len(set(names)) == len(names)
        assert not any(c in n for n in names for c in ".:#@")

    @pytest.mark.parametrize(
        "edit, id, name",
        [
            (lambda s: setattr(s.inputs[0], "label", "Orders"), "1", "Orders"),
            (lambda s: setattr(s.inputs[1], "id", "22"), "22", "input_22"),
            (lambda s: s.inputs.insert(0, InputSpec(id="0", label="cheap")), "6", "cheap_6"),
            (lambda s: s.inputs.remove(s.inputs[0]), "4", "Sales_2024"),
            (lambda s: s.inputs.__setitem__(slice(None), []), "1", "1"),
            (lambda s: setattr(s, "inputs", [InputSpec(id="1", label="other")]), "1", "other"),
            (lambda s: s.nodes[0].output_ports.append(OutputPortSpec("10", "extra", "DATAFRAME", False)), "10",
             "cheap_extra"),
            (lambda s: s.nodes[0].output_ports.pop(), "7", "7"),
            (lambda s: setattr(s.nodes[0], "output_ports", [OutputPortSpec("7", "result", "DATAFRAME", False)]), "6",
             "6"),
            (lambda s: setattr(s.nodes[0], "output_ports", (OutputPortSpec("6", "mask", "DATAFRAME", False),)), "6",
             "cheap_mask"),
            (lambda s: setattr(s.nodes[0], "label", "dear"), "7", "dear_mask"),
            (lambda s: setattr(s.nodes[0].output_ports[1], "name", "rest"), "7", "cheap_rest"),
            (lambda s: setattr(s.nodes[1].output_ports[0], "label", None), "9", "count_rows"),
            (lambda s: s.nodes.reverse(), "6", "cheap_6"),
            (lambda s: s.nodes.__setitem__(0, NodeSpec("5", "dear", "t", [], s.nodes[0].output_ports)), "6", "dear"),
        ],
        ids=["input relabelled", "input id changed", "input inserted", "input removed", "inputs emptied in place",
             "inputs replaced", "port appended in place", "port removed in place", "ports replaced",
             "ports become a tuple", "node relabelled", "port renamed", "port label cleared", "nodes reordered",
             "node replaced"],
    )
    def test_names_follow_every_edit(self, edit, id, name):
        spec = self.spec()
        spec.nodes.append(NodeSpec("11", "cheap", "t", [], [OutputPortSpec("12", "result", "DATAFRAME", True)]))
        assert spec.get_name("6") == "cheap"  # names made before the edit
        edit(spec)
        assert spec.get_name(id) == name
        assert spec.dataset_names() == VantorelSpec._make_names(spec.inputs, spec.nodes)

    def test_records_of_other_kinds_are_never_served_stale(self):
        from types import SimpleNamespace

        spec = self.spec()
        other = SimpleNamespace(id="30", label="outside")
        spec.inputs.append(other)
        assert spec.get_name("30") == "outside"
        other.label = "moved"
        assert spec.get_name("30") == "moved"

    def test_returned_names_are_the_callers_own(self):
        spec = self.spec()
        spec.dataset_names()["1"] = "changed"
        assert spec.get_name("1") == "Sales_2024"

    def test_node_for_output_port(self):
        spec = self.spec()
        assert spec.get_node_for_output_port("6") is spec.nodes[0]
        assert spec.get_node_for_output_port(9) is spec.nodes[1]
        assert spec.get_node_for_output_port("5") is None


def test_input_of_too_many_attributes_is_refused():
    crowded = " ".join(f'o{i}="v"' for i in range(200_000))
    with pytest.raises(ValueError, match=r"<input> on line 1 has 200002 attributes; at most 1000 are read"):
        VantorelSpecParser.parse(f'<vantorel><inputs><input id="1" label="a" {crowded}/></inputs></vantorel>')


def _many(template, n):
    return "".join(template.format(i=i, c=chr(0x4E00 + i)) for i in range(n))


# Documents of many parts, each read in time about linear in its size: the
# sizes are such that a reader quadratic in any of them would take minutes.
SHAPES = {
    "attributes of a node": '<pipeline><node id="1" type="t" {a}><outputPort id="2" name="result"/></node></pipeline>',
    "attributes of a port": '<pipeline><node id="1" type="t"><outputPort id="2" name="result" {a}/></node></pipeline>',
    "attributes of the root": "<inputs/>",
    "attributes of an element not read": "<extra {a}/>",
    "a thousand attributes of an input": '<inputs><input id="1" label="a" {k}/></inputs>',
    "inputs": "<inputs>" + _many('<input id="{i}" label="a" location="a.csv"/>', 50_000) + "</inputs>",
    "inputs of one ID and one label": "<inputs>" + _many('<input id="1" label="a"/>', 20_000) + "</inputs>",
    "inputs of IDs alike as names": "<inputs>" + _many('<input id="1{c}" label="a"/>', 20_000) + "</inputs>",
    "ports of one node": '<pipeline><node id="n" type="t">'
                         + _many('<outputPort id="p{i}" name="result"/>', 50_000) + "</node></pipeline>",
    "ports of one ID": '<pipeline><node id="n" type="t">'
                       + _many('<outputPort id="p" name="result"/><inputPort name="df" sourceRef="p"/>', 20_000)
                       + "</node></pipeline>",
    "nodes": "<pipeline>" + _many('<node id="n{i}" type="t"><outputPort id="p{i}" name="x"/></node>', 30_000)
             + "</pipeline>",
}


@pytest.mark.parametrize("shape", SHAPES)
def test_specs_of_many_parts_are_read_promptly(tmp_path, shape):
    many = " ".join(f'a{i}="v"' for i in range(200_000))
    thousand = " ".join(f'k{i}="v"' for i in range(998))
    root_attrs = many if shape == "attributes of the root" else ""
    body = SHAPES[shape].replace("{a}", many).replace("{k}", thousand)
    path = tmp_path / "vantorel.xml"
    path.write_text(f"<vantorel {root_attrs}>{body}</vantorel>", encoding="utf-8")
    lines = run_fresh(f"""
        from vantorel.parser import VantorelSpecParser
        spec = VantorelSpecParser.parse({str(path)!r})
        names = spec.dataset_names()
        print(len(spec.inputs), len(spec.nodes), len(names), max(map(len, names.values()), default=0))
    """, timeout=60)
    inputs, nodes, names, longest = map(int, lines[0].split())
    assert inputs + nodes > 0 or shape in ("attributes of the root", "attributes of an element not read")
    assert longest < 100  # names stay short however many records share one


def test_records_that_share_a_name_and_an_id_are_numbered():
    spec = VantorelSpec()
    spec.inputs[:] = [InputSpec(id=f"1{c}", label="a") for c in "-.,;:!"]
    assert list(spec.dataset_names().values()) == [
        "a", "a_1_", "a_1__1_", "a_1__1__1_", "a_1__1__1__2", "a_1__1__1__3"]


@pytest.mark.parametrize("sheet,name", [("Sheet 1", "Sheet_1"), ("2024 Q1", "s_2024_Q1"), ("***", "___"), ("", "s_"),
                                        ("ventes-été", "ventes__t_")])
def test_sanitize_name(sheet, name):
    assert _sanitize_name(sheet) == name
