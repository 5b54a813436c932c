"""Reading functions, ports and port types out of a parsed transform-graph XSD."""

import re

import pytest
from lxml import etree

from vantorel import specindex
from vantorel.specindex import (
    _extract_comment_before_element,
    _extract_function_from_complex_type,
    _extract_port_type_from_complex_type,
    _extract_types_from_xsd,
    _is_connected_port,
)

from specindex_schemas import XS, function_type, parse_schema

RESULT_PORT = {"result": {"type": "DATAFRAME", "description": "The resulting DataFrame"}}
FIXED_TYPES = {
    "DATAFRAME": "A pandas DataFrame",
    "COLUMN_NAME": "A string representing a column name",
    "COLUMN_NAME_OR_LIST": "A column name or a list of column names",
    "LIST": "A list of values (comma-separated string)",
    "FLOAT": "A floating-point number",
    "INTEGER": "An integer number",
    "BOOLEAN": "A boolean value (true/false)",
    "STRING": "A string value",
    "JSON": "A JSON object or list",
}


def only_function(body):
    root = parse_schema(body)
    (complex_type,) = root.iterchildren(f"{{{XS}}}complexType")
    return _extract_function_from_complex_type(complex_type, root)


def ports_of(ports_body):
    (spec,) = only_function(function_type("f", ports_body)).values()
    return spec["input_ports"]


def test_namespace_constant():
    assert specindex.XS_NS == "{http://www.w3.org/2001/XMLSchema}"


@pytest.mark.parametrize(
    "name, port_type, connected",
    [
        ("ConnectedDataFramePort", "DATAFRAME", True),
        ("StaticColumnNamePort", "COLUMN_NAME", False),
        ("StaticColumnNameOrListPort", "COLUMN_NAME_OR_LIST", False),
        ("StaticListPort", "LIST", False),
        ("StaticFloatPort", "FLOAT", False),
        ("StaticIntegerPort", "INTEGER", False),
        ("StaticBooleanPort", "BOOLEAN", False),
        ("StaticStringPort", "STRING", False),
        ("DataFrame", "DATAFRAME", True),
        ("Image", "IMAGE", True),
        ("String", "STRING", False),
        ("Float", "FLOAT", False),
        ("Integer", "INTEGER", False),
        ("Boolean", "BOOLEAN", False),
        ("List", "LIST", False),
        ("Json", "JSON", False),
        ("Dict", "JSON", False),
        # Not in the table: STRING; connected only for the prefix.
        ("ConnectedJsonPort", "STRING", True),
        ("Connected", "STRING", True),
        ("connectedDataFramePort", "STRING", False),
        ("dataframe", "STRING", False),
        ("xs:string", "STRING", False),
        ("tg:ConnectedDataFramePort", "STRING", False),
        ("DataFrameX", "STRING", False),
        ("", "STRING", False),
        ("Image\udc80", "STRING", False),
    ],
)
def test_schema_type_names(name, port_type, connected):
    assert _extract_port_type_from_complex_type(name) == port_type
    assert _is_connected_port(name) is connected


def test_schema_type_name_of_another_type():
    assert _extract_port_type_from_complex_type(5) == "STRING"
    with pytest.raises(TypeError):
        _extract_port_type_from_complex_type([])
    with pytest.raises(AttributeError):
        _is_connected_port(5)


@pytest.mark.parametrize(
    "body, expected",
    [
        ("<!--  about x  -->\n\n   <x/>", "about x"),
        ("<!-- first --><!-- second --><x/>", "second"),
        ("<!-- about y --><y/><x/>", None),
        ("<!-- about pi --><?pi data?><x/>", None),
        ("<!--   --><x/>", ""),
        ("<x/>", None),
        ("<y/><!-- between --><x/>", "between"),
    ],
)
def test_comment_before_element(body, expected):
    root = etree.fromstring(f"<r>{body}</r>".encode())
    assert _extract_comment_before_element(root.find("x")) == expected


def test_comment_lookup_stops_on_a_chain_back_to_itself():
    class Node:
        tag = None

        def getprevious(self):
            return self

    assert _extract_comment_before_element(Node()) is None


def test_function_with_everything():
    body = function_type(
        "scale",
        group="columns",
        notes="  keeps the input\n",
        description="  Scale a column  ",
        ports=(
            '<xs:choice><!-- chosen --><xs:element name="by_choice" type="StaticFloatPort"/></xs:choice>'
            '<!-- The input --><xs:element name="df" type="ConnectedDataFramePort"/>'
            '<xs:element name="column" type="StaticStringPort"/>'
            '<xs:element name="factor" type="StaticFloatPort" minOccurs="0"/>'
            '<xs:element name="many" type="DataFrame" maxOccurs="unbounded" minOccurs="2"/>'
        ),
    )
    assert only_function(body) == {
        "scale": {
            "description": "Scale a column",
            "input_ports": {
                "df": {"type": "DATAFRAME", "description": "The input", "connection": "connected", "required": True},
                "column": {"type": "STRING", "description": "The column parameter", "connection": "static", "required": True},
                "factor": {"type": "FLOAT", "description": "The factor parameter", "connection": "static", "required": False},
                "many": {
                    "type": "DATAFRAME",
                    "description": "The many parameter",
                    "connection": "connected",
                    "required": True,
                    "multiple": True,
                },
                "by_choice": {"type": "FLOAT", "description": "chosen", "connection": "static", "required": True},
            },
            "output_ports": RESULT_PORT,
            "group": "columns",
            "notes": "  keeps the input\n",
        }
    }
    # Key order is part of the record.
    spec = only_function(body)["scale"]
    assert list(spec) == ["description", "input_ports", "output_ports", "group", "notes"]
    assert list(spec["input_ports"]) == ["df", "column", "factor", "many", "by_choice"]
    assert list(spec["input_ports"]["many"]) == ["type", "description", "connection", "required", "multiple"]


@pytest.mark.parametrize(
    "body",
    [
        '<xs:complexType name="t"><xs:sequence/></xs:complexType>',
        '<xs:complexType name="t"><xs:annotation><xs:appinfo/></xs:annotation></xs:complexType>',
        '<xs:complexType name="t"><xs:annotation><xs:appinfo><function/></xs:appinfo></xs:annotation></xs:complexType>',
        '<xs:complexType name="t"><xs:annotation><xs:appinfo><function name=""/></xs:appinfo></xs:annotation></xs:complexType>',
        # function in a namespace (here the default one) is not the function element
        '<xs:complexType name="t"><xs:annotation><xs:appinfo xmlns="urn:x"><function name="f"/></xs:appinfo>'
        "</xs:annotation></xs:complexType>",
        '<xs:complexType name="t"><xs:annotation><xs:documentation><function name="f"/></xs:documentation>'
        "</xs:annotation></xs:complexType>",
    ],
    ids=["no-appinfo", "no-function", "no-name", "empty-name", "namespaced-function", "documentation"],
)
def test_complex_types_that_declare_no_function(body):
    assert only_function(body) is None


def test_function_without_sequence_description_group_or_notes():
    body = (
        '<xs:complexType name="t"><xs:complexContent><xs:extension base="Other">'
        '<xs:annotation><xs:appinfo><function name="f" group=""/><notes></notes></xs:appinfo></xs:annotation>'
        "</xs:extension></xs:complexContent></xs:complexType>"
    )
    assert only_function(body) == {"f": {"description": "Function f", "input_ports": {}, "output_ports": RESULT_PORT}}


def test_first_appinfo_anywhere_below_counts():
    body = (
        '<xs:complexType name="t"><xs:sequence><xs:element name="a" type="String">'
        '<xs:annotation><xs:appinfo><function name="inner"/></xs:appinfo></xs:annotation></xs:element></xs:sequence>'
        '<xs:annotation><xs:appinfo><function name="outer"/></xs:appinfo></xs:annotation></xs:complexType>'
    )
    assert list(only_function(body)) == ["inner"]


def test_namespaced_notes_are_not_read():
    body = (
        '<xs:complexType name="t"><xs:annotation><xs:appinfo xmlns:n="urn:n"><function name="f"/>'
        "<n:notes>hidden</n:notes></xs:appinfo></xs:annotation></xs:complexType>"
    )
    assert "notes" not in only_function(body)["f"]


@pytest.mark.parametrize(
    "min_occurs, max_occurs, required, multiple",
    [(None, None, True, False), ("0", None, False, False), ("2", None, True, False), ("00", "5", True, False),
     ("0", "unbounded", False, True), (None, "Unbounded", True, False)],
)
def test_occurrence_attributes(min_occurs, max_occurs, required, multiple):
    attrs = "".join(f' {k}="{v}"' for k, v in (("minOccurs", min_occurs), ("maxOccurs", max_occurs)) if v is not None)
    (port,) = ports_of(f'<xs:element name="p" type="String"{attrs}/>').values()
    assert port["required"] is required
    assert port.get("multiple", False) is multiple
    assert ("multiple" in port) is multiple


def test_ports_without_name_or_type_are_left_out_and_repeats_keep_their_place():
    ports = ports_of(
        '<xs:element type="String"/><xs:element name="" type="String"/><xs:element name="a"/>'
        '<xs:element name="a" type="String"/><xs:element name="b" type="Float"/>'
        '<xs:element name="a" type="Integer" minOccurs="0"/>'
    )
    assert list(ports) == ["a", "b"]
    assert ports["a"]["type"] == "INTEGER" and ports["a"]["required"] is False


SEMANTIC = r"\(Semantic:\s*(\w+)\)"


@pytest.mark.parametrize(
    "comment",
    [
        "The key (Semantic: COLUMN_NAME)",
        "(Semantic:COLUMN_NAME) first",
        "(Semantic:\tcolumn_name)",
        "(Semantic: COLUMN_NAME )",
        "(Semantic: )",
        "(semantic: COLUMN_NAME)",
        "(Semantic: NEW-WORD)",
        "(Semantic: A) and (Semantic: B)",
        "(Semantic: (Semantic: INNER)",
        "(Semantic:\u00a0\u2003Été_9)",
        "(Semantic: 日本)",
        "(Semantic: X\u00b2)",
        "(Semantic: ab",
        "Semantic: X",
    ],
)
def test_semantic_marker_matches_like_the_re_module(comment):
    """The marker is searched as the regular expression would; the connection
    and the description are untouched by it."""
    (port,) = ports_of(f'<!-- {comment} --><xs:element name="p" type="StaticStringPort"/>').values()
    match = re.search(SEMANTIC, comment.strip())
    assert port["type"] == (match.group(1).strip() if match else "STRING")
    assert port["connection"] == "static"
    assert port["description"] == comment.strip()


def test_comment_separated_by_an_element_or_empty_is_no_description():
    ports = ports_of(
        '<!-- about a (Semantic: JSON) --><xs:element name="a" type="String"/><xs:element name="b" type="Json"/>'
        '<!--    --><xs:element name="c" type="Json"/>'
    )
    assert ports["a"]["type"] == "JSON"
    assert ports["b"] == {"type": "JSON", "description": "The b parameter", "connection": "static", "required": True}
    assert ports["c"]["description"] == "The c parameter"


def test_types_enumeration_first_then_missing_fixed_types():
    root = parse_schema(
        '<xs:simpleType name="PortType"><xs:restriction base="xs:string">'
        '<xs:enumeration value="IMAGE"/><xs:enumeration value="STRING"/><xs:enumeration value=""/>'
        '<xs:enumeration value="Multi_Word_TYPE"/><xs:enumeration/></xs:restriction>'
        '<xs:restriction><xs:enumeration value="SECOND_RESTRICTION"/></xs:restriction></xs:simpleType>'
        '<xs:simpleType name="Other"><xs:restriction><xs:enumeration value="OTHER"/></xs:restriction></xs:simpleType>'
        '<xs:simpleType name="PortType"/>'
        '<xs:simpleType name="PortType"><xs:restriction><xs:enumeration value="LATER"/></xs:restriction></xs:simpleType>'
    )
    types = _extract_types_from_xsd(root)
    assert list(types)[:4] == ["IMAGE", "STRING", "Multi_Word_TYPE", "LATER"]
    assert list(types)[4:] == [t for t in FIXED_TYPES if t != "STRING"]
    assert types["IMAGE"] == {"description": "A image value"}
    assert types["Multi_Word_TYPE"] == {"description": "A multi word type value"}
    assert types["STRING"] == {"description": "A string value"}
    assert {t: r["description"] for t, r in types.items() if t in FIXED_TYPES} == FIXED_TYPES


def test_types_without_port_type_enumeration():
    types = _extract_types_from_xsd(parse_schema(""))
    assert types == {t: {"description": d} for t, d in FIXED_TYPES.items()}
    assert list(types) == list(FIXED_TYPES)


def test_readers_refuse_other_objects_with_ordinary_errors():
    with pytest.raises(AttributeError):
        _extract_function_from_complex_type("not an element", None)
    with pytest.raises(AttributeError):
        _extract_types_from_xsd(None)
    with pytest.raises(TypeError):
        _extract_function_from_complex_type()


class LookAlike:
    """An object shaped like an lxml element whose answers are configured."""

    tag = "x"

    def __init__(self, attrs=None, children=None, descendants=None, previous=None):
        self.attrs, self.children, self.descendants, self.previous = attrs or {}, children or {}, descendants, previous

    def get(self, key, default=None):
        value = self.attrs.get(key, default)
        if isinstance(value, Exception):
            raise value
        return value

    def iterchildren(self, tag):
        return self.children.get(tag.rsplit("}", 1)[-1], iter(()))

    def iterdescendants(self, tag):
        return self.descendants

    def getprevious(self):
        return self.previous


class Explodes:
    def __bool__(self):
        raise RuntimeError("bool")

    def __eq__(self, other):
        raise RuntimeError("eq")

    __hash__ = None


def with_function(function, **children):
    appinfo = LookAlike(children={"function": iter([function])})
    return LookAlike(descendants=iter([appinfo]), children=children)


@pytest.mark.parametrize(
    "complex_type, error",
    [
        (LookAlike(descendants=5), TypeError),
        (LookAlike(descendants=iter([LookAlike(children={"function": 7})])), TypeError),
        (with_function(LookAlike(attrs={"name": Explodes()})), RuntimeError),
        (with_function(LookAlike(attrs={"name": "f"}), sequence=iter([LookAlike(children={"element": iter([5])})])),
         AttributeError),
        (with_function(LookAlike(attrs={"name": "f"}), sequence=iter([LookAlike(children={"element": iter([
            LookAlike(attrs={"name": "p", "type": "String", "minOccurs": Explodes()})])})])), RuntimeError),
        (with_function(LookAlike(attrs={"name": "f"}), sequence=iter([LookAlike(children={"element": iter([
            LookAlike(attrs={"name": [1], "type": "String"})])})])), TypeError),
        (with_function(LookAlike(attrs={"name": "f"}), sequence=iter([LookAlike(children={"element": iter([
            LookAlike(attrs={"name": "p", "type": [1]})])})])), TypeError),
    ],
    ids=["descendants-not-iterable", "children-not-iterable", "name-explodes", "element-not-element",
         "min-occurs-explodes", "unhashable-port-name", "unhashable-type-name"],
)
def test_look_alike_elements_raise_ordinary_errors(complex_type, error):
    with pytest.raises(error):
        _extract_function_from_complex_type(complex_type, None)


def test_look_alike_elements_that_fit_are_read():
    port = LookAlike(attrs={"name": "p", "type": "Image", "maxOccurs": "unbounded"})
    complex_type = with_function(LookAlike(attrs={"name": "f"}),
                                 sequence=iter([LookAlike(children={"element": iter([port])})]))
    assert _extract_function_from_complex_type(complex_type, None)["f"]["input_ports"] == {
        "p": {"type": "IMAGE", "description": "The p parameter", "connection": "connected", "required": True,
              "multiple": True}
    }


@pytest.mark.parametrize(
    "output, ports",
    [
        ("", RESULT_PORT),
        ('<output name="result" type="DATAFRAME"/>', RESULT_PORT),
        ('<output name="result" type="FLOAT"/>', {"result": {"type": "FLOAT", "description": "The resulting float"}}),
        ('<output type="DICT"/>', {"result": {"type": "DICT", "description": "The resulting dict"}}),
        ('<output name="total" type="INTEGER"/>', {"total": {"type": "INTEGER", "description": "The resulting integer"}}),
        ('<output name="result" type=""/>', RESULT_PORT),
    ],
)
def test_result_port_is_what_the_appinfo_declares(output, ports):
    (spec,) = only_function(function_type("f", output=output)).values()
    assert spec["output_ports"] == ports
