"""Schema fragments built in code for the catalogue tests."""

from lxml import etree

XS = "http://www.w3.org/2001/XMLSchema"


def schema_text(body: str) -> str:
    return f'<?xml version="1.0" encoding="UTF-8"?>\n<xs:schema xmlns:xs="{XS}">\n{body}\n</xs:schema>\n'


def parse_schema(body: str):
    return etree.fromstring(schema_text(body).encode("utf-8"))


def function_type(name, ports="", description=None, group=None, notes=None, output=""):
    """A complexType declaring one node function; `ports` is the body of its sequence,
    `output` an <output> element of its appinfo."""
    comment = f"<!-- {description} -->\n" if description is not None else ""
    group_attr = f' group="{group}"' if group is not None else ""
    notes_elem = f"<notes>{notes}</notes>" if notes is not None else ""
    return (
        f'{comment}<xs:complexType name="{name}Type">'
        f'<xs:annotation><xs:appinfo><function name="{name}"{group_attr}/>{output}{notes_elem}</xs:appinfo></xs:annotation>'
        f"<xs:sequence>{ports}</xs:sequence></xs:complexType>"
    )
