"""The packaged transform-graph XSD: every node type with the ports of its function."""

import importlib.metadata
import importlib.resources
import inspect
from pathlib import Path

import pandas as pd
import pytest
from lxml import etree

import vantorel.library
from vantorel import _xsd_data, specindex

# The fifty node types, in registry order.
NODE_TYPES = [
    line for line in (Path(__file__).resolve().parents[1] / "data" / "node_types.txt").read_text().splitlines()
    if line and not line.startswith("#")
]
KNOWN_TYPES = {"DATAFRAME", "COLUMN_NAME", "COLUMN_NAME_OR_LIST", "LIST", "FLOAT", "INTEGER", "BOOLEAN",
               "STRING", "JSON", "IMAGE"}
XSD_PATH = Path(specindex.__file__).parent / "TransformGraph.xsd"
# The port type word of each kind of result, as output ports and the project builder use them.
OUTPUT_WORDS = {pd.DataFrame: "DATAFRAME", float: "FLOAT", int: "INTEGER", dict: "DICT"}


def named_parameters(function):
    """{name: required} of the parameters a node can feed by name, in order."""
    return {
        p.name: p.default is p.empty
        for p in inspect.signature(function).parameters.values()
        if p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)
    }


def fits(name, function):
    """Whether the schema's ports are the function's named parameters; a function
    taking only *args and **kwargs (the Excel fallback) takes any ports."""
    parameters = named_parameters(function)
    if not parameters and inspect.signature(function).parameters:
        return True
    return list(declared_ports(name).items()) == list(parameters.items())


def declared_ports(name):
    return {port: spec["required"] for port, spec in specindex.get_function_spec(name)["input_ports"].items()}


def test_schema_names_every_node_type_in_registry_order():
    assert specindex.list_functions() == NODE_TYPES


def test_schema_is_shipped_with_the_package_and_its_packaged_text():
    shipped = importlib.resources.files("vantorel").joinpath("TransformGraph.xsd")
    assert shipped.is_file()
    assert _xsd_data.get_transformgraph_xsd() == shipped.read_text(encoding="utf-8")
    assert Path(str(shipped)) == XSD_PATH
    # Installed from the wheel, not only present in the source tree.
    assert "vantorel/TransformGraph.xsd" in {str(f) for f in importlib.metadata.files("vantorel")}


def test_packaged_text_gives_the_same_catalogue(tmp_path):
    from_file = specindex.load_function_catalogue_from_xsd()
    from_text = specindex.load_function_catalogue_from_xsd(tmp_path / "absent.xsd")
    assert from_text is not from_file and from_text == from_file


def test_every_function_and_port_is_described_and_typed():
    catalogue = specindex.load_function_catalogue_from_xsd()
    for name, spec in catalogue["functions"].items():
        assert spec["description"] != f"Function {name}"
        assert spec.get("group")
        assert spec["input_ports"], name
        for port, port_spec in spec["input_ports"].items():
            assert port_spec["description"] != f"The {port} parameter", (name, port)
            assert port_spec["type"] in catalogue["types"], (name, port)
    assert KNOWN_TYPES <= set(catalogue["types"])


def test_schema_validates_a_spec_document():
    schema = etree.XMLSchema(etree.parse(str(XSD_PATH)))
    document = etree.fromstring(
        b'<vantorel schemaVersion="1">'
        b'<inputs><input id="in1" label="" location="a.csv" format="csv" visibility="true" header="True"/></inputs>'
        b'<pipeline><node id="n1" label="Top" type="get_top_n">'
        b'<inputPort name="df" sourceRef="in1"/><inputPort name="n" value="3"/>'
        b'<outputPort id="12" name="out" visibility="false" type="DATAFRAME"/></node>'
        # A workbook's tidy node as the input building writes it.
        b'<node id="2001" label="book" type="tidy_excel_data"><inputPort name="path_excel" value="/w/book.xlsx"/>'
        b'<inputPort name="file_context" value=""/>'
        b'<outputPort id="2002" name="result" visibility="true" type="DICT" label=""/></node></pipeline></vantorel>'
    )
    schema.assertValid(document)
    unknown = etree.fromstring(b'<vantorel schemaVersion="1"><inputs/><pipeline><node id="n" type="nope"/></pipeline></vantorel>')
    assert not schema.validate(unknown)
    enumerated = [e.get("value") for e in etree.parse(str(XSD_PATH)).getroot().iterfind(
        "{*}simpleType[@name='NodeType']/{*}restriction/{*}enumeration")]
    assert enumerated == NODE_TYPES


def test_schema_matches_the_transform_registry():
    registry = vantorel.library.TRANSFORM_REGISTRY
    assert specindex.list_functions() == list(registry)
    for name, entry in registry.items():
        assert fits(name, entry["func"]), (name, declared_ports(name), named_parameters(entry["func"]))


@pytest.mark.parametrize("name", NODE_TYPES)
def test_ports_match_the_bound_node_function(name):
    function = getattr(vantorel.library, name)
    assert fits(name, function), (declared_ports(name), named_parameters(function))


def declared_outputs():
    """{function name: [(port name, port type)]} of the output elements of each function's appinfo."""
    root = etree.parse(str(XSD_PATH)).getroot()
    found = {}
    for complex_type in root.iterfind(specindex.XS_NS + "complexType"):
        appinfo = complex_type.find(".//" + specindex.XS_NS + "appinfo")
        function = None if appinfo is None else appinfo.find("function")
        if function is not None:
            found[function.get("name")] = [(o.get("name"), o.get("type")) for o in appinfo.iterfind("output")]
    return found


def test_declared_output_types_are_the_registry_output_types():
    registry = vantorel.library.TRANSFORM_REGISTRY
    declared = declared_outputs()
    assert list(declared) == list(registry)
    types = specindex.load_function_catalogue_from_xsd()["types"]
    for name, entry in registry.items():
        assert declared[name] == [("result", OUTPUT_WORDS[entry["output_type"]])], name
        assert declared[name][0][1] in types, name
    not_tables = {name: ports[0][1] for name, ports in declared.items() if ports[0][1] != "DATAFRAME"}
    assert not_tables == {"calculate_min": "FLOAT", "calculate_max": "FLOAT", "count_rows": "INTEGER",
                          "tidy_excel_data": "DICT"}


def test_catalogue_output_ports_are_the_registry_output_types():
    registry = vantorel.library.TRANSFORM_REGISTRY
    functions = specindex.load_function_catalogue_from_xsd()["functions"]
    for name, entry in registry.items():
        ports = functions[name]["output_ports"]
        assert list(ports) == ["result"], name
        assert ports["result"]["type"] == OUTPUT_WORDS[entry["output_type"]], name
    assert functions["filter_less_than"]["output_ports"]["result"] == {
        "type": "DATAFRAME", "description": "The resulting DataFrame"}
    assert functions["calculate_max"]["output_ports"]["result"] == {
        "type": "FLOAT", "description": "The resulting float"}
    assert "- `result` (INTEGER): The resulting integer" in specindex.generate_catalogue_text()
