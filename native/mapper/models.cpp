// CellReference, AnchorZone, PivotZone, ValueZone, FormKeyValue, RegionMapping.
#include "mapper.hpp"

namespace vantorel::mapper {

// Models are built in dependency order, since a later field names an earlier model object as its
// type: CellReference inside AnchorZone, and all four zone models inside RegionMapping.
void define_models(nb::module_& m) {
    using namespace models;
    nb::object module_name = m.attr("__name__");
    // The built-in str and int types serve as field annotations.
    nb::handle str = builtin(&PyUnicode_Type);
    nb::handle integer = builtin(&PyLong_Type);

    // Only col_idx and semantic_name are required; detected_name defaults to None and data_type is
    // one of five literals, "string" by default.
    nb::object cell = make_model(module_name, "CellReference", {
        required("col_idx", nb::borrow(str), "Excel column letter (A, B, C...). This is the ground truth."),
        defaults_none("detected_name", optional(str), "Header value seen in the cell, if any"),
        required("semantic_name", nb::borrow(str),
                 "Exact name detected in the header. Only propose a snake_case name if the header is missing "
                 "or completely ambiguous."),
        defaults_to("data_type", literal({"string", "int", "float", "date", "boolean"}), nb::str("string"),
                    "Expected data type for this column"),
    });
    // Each model is set on the module as soon as it is built, under the name given to make_model.
    m.attr("CellReference") = cell;

    // Anchors are a list of CellReference, so each anchor carries its own column letter and type.
    nb::object anchors = make_model(module_name, "AnchorZone", {
        required("columns", list_of(cell), "List of columns that define row identity (will become id_vars in melt)"),
    });
    m.attr("AnchorZone") = anchors;

    // Unlike CellReference, extracted_type admits no "boolean"; both ends of the column range are
    // required letters.
    nb::object pivot = make_model(module_name, "PivotZone", {
        required("col_range_start", nb::borrow(str), "First column letter of the pivot range (e.g., 'B')"),
        required("col_range_end", nb::borrow(str), "Last column letter of the pivot range (e.g., 'M')"),
        required("target_name", nb::borrow(str),
                 "Name for the NEW column created after unpivot (e.g., 'month', 'year', 'day')"),
        defaults_to("extracted_type", literal({"string", "int", "float", "date"}), nb::str("string"),
                    "Data type of the values extracted from headers"),
    });
    m.attr("PivotZone") = pivot;

    // The value type defaults to "float" and, unlike the other two zone types, admits no "date".
    nb::object value = make_model(module_name, "ValueZone", {
        required("target_name", nb::borrow(str),
                 "Name for the value column after unpivot (e.g., 'sales', 'revenue', 'score')"),
        defaults_to("data_type", literal({"int", "float", "string", "boolean"}), nb::str("float"),
                    "Data type of the values in the body"),
    });
    m.attr("ValueZone") = value;

    // typing("Dict") subscripted with the tuple (str, str) gives Dict[str, str], the element type
    // of extracted_pairs.
    nb::object dict_str_str = typing("Dict")[nb::make_tuple(str, str)];
    nb::object form = make_model(module_name, "FormKeyValue", {
        required("key_column", nb::borrow(str), "Excel column letter containing the keys/labels"),
        required("value_column", nb::borrow(str), "Excel column letter containing the values"),
        defaults_none("extracted_pairs", optional(list_of(dict_str_str)), "Optional: specific key-value pairs to extract"),
    });
    m.attr("FormKeyValue") = form;

    // Only table_id, pattern and anchors are required; every other field defaults to None. pattern
    // takes one of four literals, described by pattern_description. It is not kept in a local, as
    // no later model refers to it.
    m.attr("RegionMapping") = make_model(module_name, "RegionMapping", {
        required("table_id", nb::borrow(str), "ID de la table (doit correspondre à TableStructure.table_id)"),
        required("pattern", literal({"flat_list", "cross_tab", "form", "transposed_grid"}), pattern_description),
        defaults_none("header_row_index", optional(integer),
                      "0-indexed row containing the headers (within the extracted sub-table). None if no headers."),
        required("anchors", anchors, "Columns that define row identity (always required, even if just one column)"),
        defaults_none("pivot_axis", optional(pivot),
                      "For cross_tab: the headers that are actually data values to unpivot. For transposed_grid: "
                      "specifies the observation column name (target_name) and the range of observation columns."),
        defaults_none("value_body", optional(list_of(value)),
                      "ONLY for cross_tab pattern: describes the value cells. Use a single ValueZone for simple "
                      "cross-tabs, or multiple for tables with several measure columns (e.g., Sales and Units)."),
        defaults_none("form_mapping", optional(form), "ONLY for form pattern: key-value pair configuration"),
        defaults_none("rows_to_exclude_keywords", optional(list_of(str)),
                      "Keywords to filter out from ALL string anchor columns using case-insensitive substring "
                      "matching (e.g., ['Total', 'Subtotal', 'Sum'])"),
    });
}

}  // namespace vantorel::mapper
