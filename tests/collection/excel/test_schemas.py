"""The two language-model schemas and their prompts: defaults, required fields,
fixed word sets, descriptions in the JSON schema and the prompt templates."""

import pytest
from pydantic import ValidationError

from vantorel.collection.excel import cartograph, mapper

BOX = {"range": "A1:C5", "start_cell": "A1", "end_cell": "C5"}
TABLE = {
    "table_id": "table_0", "label": "Sales", "sheet_name": "S", "full_range": BOX, "data_range": BOX,
    "has_headers": True, "type": "data_grid",
}
REGION = {"table_id": "table_0", "pattern": "flat_list", "anchors": {"columns": [{"col_idx": "A", "semantic_name": "a"}]}}


def test_table_structure_defaults():
    t = cartograph.TableStructure.model_validate(TABLE)
    assert (t.header_range, t.identity_columns, t.orientation, t.has_multi_level_headers, t.has_merged_cells) == (
        None, None, "horizontal", False, False,
    )
    assert (t.header_complexity, t.pattern_type, t.contextual_notes) == ("simple", "flat_list", [])
    assert cartograph.TableStructure.model_validate(TABLE).contextual_notes is not t.contextual_notes


@pytest.mark.parametrize(
    "change",
    [{"type": None}, {"full_range": None}, {"orientation": "diagonal"}, {"type": "grid"},
     {"header_complexity": "deep"}, {"pattern_type": "pivot"}],
)
def test_table_structure_refuses(change):
    data = dict(TABLE)
    for key, value in change.items():
        if value is None:
            del data[key]
        else:
            data[key] = value
    with pytest.raises(ValidationError):
        cartograph.TableStructure.model_validate(data)


def test_spreadsheet_map_schema():
    with pytest.raises(ValidationError):
        cartograph.SpreadsheetMap.model_validate({})
    m = cartograph.SpreadsheetMap.model_validate({"detected_tables": [TABLE]})
    assert m.sheet_global_context == [] and m.shared_column_vocabulary == []
    schema = cartograph.TableStructure.model_json_schema()
    props = schema["properties"]
    assert list(props) == [
        "table_id", "label", "sheet_name", "full_range", "header_range", "data_range", "has_headers", "type",
        "orientation", "has_multi_level_headers", "has_merged_cells", "identity_columns", "header_complexity",
        "pattern_type", "contextual_notes",
    ]
    assert [k for k, v in props.items() if "description" not in v] == ["full_range", "type"]
    assert props["type"]["enum"] == ["data_grid", "summary_table", "metadata_list", "transposed_table"]
    assert props["header_complexity"]["description"] == (
        "\n        Header complexity level:\n        - 'simple': Single row of headers (most common)\n"
        "        - 'multi_row': Multiple rows of headers (hierarchical, needs special handling)\n"
        "        - 'none': No headers present, data starts immediately\n        "
    )
    assert len(props["contextual_notes"]["description"]) == 431
    for cls in (cartograph.BoundingBox, cartograph.TableStructure, cartograph.SpreadsheetMap):
        assert cls.__module__ == "vantorel.collection.excel.cartograph"


def test_region_mapping_defaults_and_refusals():
    r = mapper.RegionMapping.model_validate(REGION)
    assert (r.header_row_index, r.pivot_axis, r.value_body, r.form_mapping, r.rows_to_exclude_keywords) == (None,) * 5
    assert r.anchors.columns[0].data_type == "string" and r.anchors.columns[0].detected_name is None
    assert mapper.RegionMapping.model_validate({**REGION, "anchors": {"columns": []}}).anchors.columns == []
    with pytest.raises(ValidationError):
        mapper.RegionMapping.model_validate({"table_id": "t", "pattern": "form", "form_mapping": {"key_column": "A", "value_column": "B"}})
    assert mapper.ValueZone(target_name="s").data_type == "float"
    assert mapper.PivotZone(col_range_start="B", col_range_end="C", target_name="y").extracted_type == "string"


@pytest.mark.parametrize(
    "model, field, word, ok",
    [
        (mapper.CellReference, "data_type", "date", True),
        (mapper.PivotZone, "extracted_type", "date", True),
        (mapper.ValueZone, "data_type", "date", False),
        (mapper.PivotZone, "extracted_type", "boolean", False),
    ],
)
def test_type_words(model, field, word, ok):
    base = {
        mapper.CellReference: {"col_idx": "A", "semantic_name": "a"},
        mapper.PivotZone: {"col_range_start": "B", "col_range_end": "C", "target_name": "y"},
        mapper.ValueZone: {"target_name": "v"},
    }[model]
    if ok:
        assert getattr(model.model_validate({**base, field: word}), field) == word
    else:
        with pytest.raises(ValidationError):
            model.model_validate({**base, field: word})


def test_every_mapper_field_has_a_description():
    for name in ("CellReference", "AnchorZone", "PivotZone", "ValueZone", "FormKeyValue", "RegionMapping"):
        model = getattr(mapper, name)
        assert all(f.description for f in model.model_fields.values()), name
    assert len(mapper.RegionMapping.model_fields["pattern"].description) == 397


def test_prompts():
    user = cartograph.USER_PROMPT_CARTOGRAPH
    assert len(user) == 193
    assert user.format(filename="f.xlsx", file_context="", encoding="ENC").endswith("FILE NAME: f.xlsx\n\nENC\n")
    system = cartograph.SYSTEM_PROMPT_CARTOGRAPH
    assert system.startswith("\n") and system.endswith("\n") and "{" not in system and "}" not in system
    for section in ("### YOUR MISSION", "### GOLDEN RULES OF DETECTION", "### INLINE FLAGS LEGEND",
                    "### CONTEXT ASSIGNMENT RULES", "### OUTPUT FORMAT"):
        assert section in system
    assert system.index("### YOUR MISSION") < system.index("### OUTPUT FORMAT")
    user = mapper.USER_PROMPT_MAPPER
    assert len(user) == 385
    keys = ["table_structure", "raw_table_md", "global_context", "local_context", "columns_info", "shared_vocabulary"]
    filled = user.format(**{k: f"<{k}>" for k in keys})
    assert "[SHARED COLUMN VOCABULARY]\n<shared_vocabulary>\n" in filled
    system = mapper.SYSTEM_PROMPT_MAPPER
    for section in ("### YOUR MISSION", "### CRITICAL PRINCIPLES", "### INLINE FLAGS LEGEND", "### EXAMPLES", "### OUTPUT FORMAT"):
        assert section in system
