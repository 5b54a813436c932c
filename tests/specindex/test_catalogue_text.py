"""The catalogue rendered as Markdown text."""

import pytest

from vantorel import specindex

from specindex_schemas import function_type, schema_text


@pytest.fixture
def schema(tmp_path):
    body = function_type(
        "pick",
        '<!-- The input --><xs:element name="df" type="ConnectedDataFramePort"/>'
        '<xs:element name="n" type="StaticIntegerPort" minOccurs="0"/>',
        description="Pick rows",
    ) + function_type("empty")
    path = tmp_path / "g.xsd"
    path.write_text(schema_text(body), encoding="utf-8")
    return path


def test_text_of_two_functions(schema):
    assert specindex.generate_catalogue_text(schema) == (
        "# Available Transformation Functions\n"
        "\n"
        "## pick\n"
        "Pick rows\n"
        "\n"
        "  **Input Ports:**\n"
        "  - `df` (DATAFRAME, connected, required): The input\n"
        "  - `n` (INTEGER, static, optional): The n parameter\n"
        "\n"
        "  **Output Ports:**\n"
        "- `result` (DATAFRAME): The resulting DataFrame\n"
        "\n"
        "## empty\n"
        "Function empty\n"
        "\n"
        "  **Input Ports:**\n"
        "\n"
        "  **Output Ports:**\n"
        "- `result` (DATAFRAME): The resulting DataFrame\n"
    )


def test_text_of_changed_records_uses_defaults_and_str(schema):
    """Records changed by a caller render with the defaults for missing keys."""
    functions = specindex.load_function_catalogue_from_xsd(schema)["functions"]
    pick = functions["pick"]
    del pick["input_ports"]["df"]["connection"]
    del pick["input_ports"]["df"]["required"]
    del pick["input_ports"]["df"]["description"]
    pick["input_ports"][7] = {"type": 3.5, "required": 0, "description": None}
    del pick["description"]
    pick["output_ports"] = {"out": {"type": "JSON"}}
    del functions["empty"]["output_ports"]
    assert specindex.generate_catalogue_text(schema) == (
        "# Available Transformation Functions\n"
        "\n"
        "## pick\n"
        "\n"
        "\n"
        "  **Input Ports:**\n"
        "  - `df` (DATAFRAME, static, required): \n"
        "  - `n` (INTEGER, static, optional): The n parameter\n"
        "  - `7` (3.5, static, optional): None\n"
        "\n"
        "  **Output Ports:**\n"
        "- `out` (JSON): \n"
        "\n"
        "## empty\n"
        "Function empty\n"
        "\n"
        "  **Input Ports:**\n"
        "\n"
        "  **Output Ports:**\n"
    )


@pytest.mark.parametrize(
    "change, error",
    [
        (lambda f: f["pick"]["input_ports"]["df"].pop("type"), KeyError),
        (lambda f: f["pick"]["output_ports"]["result"].pop("type"), KeyError),
        (lambda f: f.update(pick=None), AttributeError),
        (lambda f: f["pick"].update(input_ports=[("a", "b", "c")]), AttributeError),
    ],
    ids=["input-type", "output-type", "spec-none", "ports-list"],
)
def test_text_of_broken_records_raises(schema, change, error):
    change(specindex.load_function_catalogue_from_xsd(schema)["functions"])
    with pytest.raises(error):
        specindex.generate_catalogue_text(schema)


def test_items_that_are_not_pairs(schema):
    class Triples(dict):
        def items(self):
            return [("a", "b", "c")]

    specindex.load_function_catalogue_from_xsd(schema)["functions"]["pick"]["input_ports"] = Triples()
    with pytest.raises(ValueError, match="too many values to unpack"):
        specindex.generate_catalogue_text(schema)
