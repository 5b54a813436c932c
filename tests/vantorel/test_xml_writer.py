"""The spec file writer: layout, attribute order and value rules, and a lossless
round trip through the spec reader."""

from collections import OrderedDict

import pytest
from lxml import etree

from vantorel import vantorel as core
from vantorel.parser import InputPortSpec, InputSpec, NodeSpec, OutputPortSpec, VantorelSpecParser


def written(project, tmp_path):
    path = tmp_path / "spec.xml"
    project.export_to_xml(path)
    return path.read_bytes()


def attributes(xml, tag):
    return [list(e.attrib.items()) for e in etree.fromstring(xml).iter(tag)]


def test_empty_spec(tmp_path):
    assert written(core.Vantorel(), tmp_path) == (
        b"<?xml version='1.0' encoding='UTF-8'?>\n"
        b'<vantorel schemaVersion="1.0">\n  <inputs/>\n  <pipeline/>\n</vantorel>\n'
    )


@pytest.mark.parametrize(
    "record,expected",
    [
        (InputSpec(id=1, label=None, location=None, format=None),
         [("id", "1"), ("label", ""), ("location", ""), ("format", ""), ("visibility", "false")]),
        (InputSpec(id="1", label="a", location="a.csv", visibility="false", url="",
                   options={"header": True, "fieldSeparator": ",", "skipLines": 0}),
         [("id", "1"), ("label", "a"), ("location", "a.csv"), ("format", "CSV"), ("visibility", "true"),
          ("header", "True"), ("fieldSeparator", ","), ("skipLines", "0")]),
        (InputSpec(id="1", label="a", url="http://h/x.csv", visibility=True,
                   options=OrderedDict([("label", "b"), ("json_pattern", 0.5)])),
         [("id", "1"), ("label", "b"), ("location", ""), ("format", "CSV"), ("visibility", "true"),
          ("url", "http://h/x.csv"), ("json_pattern", "0.5")]),
    ],
)
def test_input_attributes(tmp_path, record, expected):
    project = core.Vantorel()
    project.spec.inputs.append(record)
    assert attributes(written(project, tmp_path), "input") == [expected]


def test_ports(tmp_path):
    project = core.Vantorel()
    project.spec.nodes.append(NodeSpec(
        id=7, label=None, type="filter_less_than",
        input_ports=[InputPortSpec("df", source_ref="1"), InputPortSpec("value", value="", type=""),
                     InputPortSpec("column", value="price", type="COLUMN_NAME"), InputPortSpec("x")],
        output_ports=[OutputPortSpec(12, "result", "DATAFRAME", True, label=""),
                      OutputPortSpec("13", None, None, 0, label="mask")],
    ))
    xml = written(project, tmp_path)
    assert attributes(xml, "node") == [[("id", "7"), ("label", ""), ("type", "filter_less_than")]]
    assert attributes(xml, "inputPort") == [
        [("name", "df"), ("sourceRef", "1")],
        [("name", "value"), ("value", "")],
        [("name", "column"), ("value", "price"), ("type", "COLUMN_NAME")],
        [("name", "x")],
    ]
    assert attributes(xml, "outputPort") == [
        [("id", "12"), ("name", "result"), ("visibility", "true"), ("type", "DATAFRAME")],
        [("id", "13"), ("name", ""), ("visibility", "false"), ("label", "mask")],
    ]


def test_outputs_list_never_written(tmp_path):
    project = core.Vantorel()
    project.spec.outputs.append(core.OutputSpec(id="1"))
    assert b"output" not in written(project, tmp_path).replace(b"outputPort", b"")


def test_round_trip_is_lossless(tmp_path, spec_xml):
    first = tmp_path / "first.xml"
    project = core.Vantorel()
    project.add_input("1", "sales.csv", visibility=True, url="http://x/s.csv", header="True", fieldSeparator=";")
    project.add_input("2", "t & <b>.json", format="JSON", label='quote " and \u00e9')
    project.add_node("3", "join", [InputPortSpec("df", source_ref="1"), InputPortSpec("df", source_ref="2"),
                                   InputPortSpec("on", value="id", type="STRING")])
    project.add_node("5", "count_rows", [InputPortSpec("df", source_ref=4)],
                     [OutputPortSpec("6", "result", "INTEGER", True, label="rows")])
    project.export_to_xml(str(first))
    again = core.Vantorel(xml_spec=first)
    second = tmp_path / "second.xml"
    again.export_to_xml(second)
    assert first.read_bytes() == second.read_bytes()
    assert [o.id for o in again.spec.outputs] == ["1", "6"]
    assert again.spec.inputs[0].options == {"header": "True", "fieldSeparator": ";"}
    assert again.spec.inputs[1].label == 'quote " and \u00e9'


def test_replaces_an_existing_file(tmp_path):
    path = tmp_path / "vantorel.xml"
    path.write_text("old content that is longer than the new document " * 50, encoding="utf-8")
    core.Vantorel().export_to_xml(path)
    assert path.read_bytes().startswith(b"<?xml") and b"old content" not in path.read_bytes()


@pytest.mark.parametrize(
    "record,error",
    [
        (InputSpec(id="1", options={"bad name": "x"}), ValueError),
        (InputSpec(id="1", label="nul\x00"), ValueError),
    ],
)
def test_refused_document_leaves_the_file_untouched(tmp_path, record, error):
    path = tmp_path / "vantorel.xml"
    path.write_text("kept", encoding="utf-8")
    project = core.Vantorel()
    project.spec.inputs.append(record)
    with pytest.raises(error):
        project.export_to_xml(path)
    assert path.read_text(encoding="utf-8") == "kept"


def test_options_none_raises_attribute_error(tmp_path):
    project = core.Vantorel()
    record = InputSpec(id="1")
    record.options = None
    project.spec.inputs.append(record)
    with pytest.raises(AttributeError):
        project.export_to_xml(tmp_path / "x.xml")
    assert not (tmp_path / "x.xml").exists()


@pytest.mark.parametrize("target", ["missing.xml", "precious.txt"])
def test_a_link_in_place_of_the_spec_file_is_replaced_not_followed(planted, target):
    link = planted.link("vantorel.xml", target)
    core.Vantorel().export_to_xml(link)
    assert not link.is_symlink() and link.read_bytes().startswith(b"<?xml") and planted.untouched()


def test_missing_folder_fails_and_creates_nothing(tmp_path):
    with pytest.raises(OSError):
        core.Vantorel().export_to_xml(tmp_path / "missing" / "vantorel.xml")
    assert not (tmp_path / "missing").exists()


def test_argument_count():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'save_to_path'"):
        core.Vantorel().export_to_xml()
