// BoundingBox, TableStructure and SpreadsheetMap.
#include "cartograph.hpp"

namespace vantorel::cartograph {

void define_models(nb::module_& m) {
    using namespace models;
    nb::object module_name = m.attr("__name__");
    nb::handle str = builtin(&PyUnicode_Type);
    nb::handle boolean = builtin(&PyBool_Type);

    nb::object box = make_model(module_name, "BoundingBox", {
        required("range", nb::borrow(str), "Excel coordinates (ex: 'A1:G50')"),
        required("start_cell", nb::borrow(str), "Top-left cell (ex: 'A1')"),
        required("end_cell", nb::borrow(str), "Bottom-right cell (ex: 'G50')"),
    });
    m.attr("BoundingBox") = box;

    nb::object table = make_model(module_name, "TableStructure", {
        required("table_id", nb::borrow(str), "Unique ID, ex: 'table_0'"),
        required("label", nb::borrow(str), "Descriptive name, ex: 'Sales Data Q1'"),
        required("sheet_name", nb::borrow(str), "Name of the sheet containing this table"),
        required("full_range", box),
        defaults_none("header_range", optional(box), "Cells containing headers. Set to null if NO headers."),
        required("data_range", box, "Cells containing data entries"),
        required("has_headers", nb::borrow(boolean), "True if the table has explicit headers"),
        required("type", literal({"data_grid", "summary_table", "metadata_list", "transposed_table"})),
        defaults_to("orientation", literal({"horizontal", "vertical"}), nb::str("horizontal"),
                    "horizontal: headers at top, vertical: headers on left"),
        defaults_to("has_multi_level_headers", nb::borrow(boolean), nb::bool_(false),
                    "True if multiple header rows present"),
        defaults_to("has_merged_cells", nb::borrow(boolean), nb::bool_(false),
                    "True if merged cells in headers/data"),
        defaults_none("identity_columns", optional(list_of(str)),
                      "Excel column letters that uniquely identify rows (ex: ['A', 'B'])"),
        defaults_to("header_complexity", literal({"simple", "multi_row", "none"}), nb::str("simple"),
                    header_complexity_description),
        defaults_to("pattern_type", literal({"flat_list", "cross_tab", "transposed_grid", "form"}),
                    nb::str("flat_list"), pattern_type_description),
        empty_list("contextual_notes", list_of(str), contextual_notes_description),
    });
    m.attr("TableStructure") = table;

    m.attr("SpreadsheetMap") = make_model(module_name, "SpreadsheetMap", {
        empty_list("sheet_global_context", list_of(str),
                   "Metadata that applies to the ENTIRE file (e.g., Author, Report Date, Company Name)"),
        required("detected_tables", list_of(table)),
        empty_list("shared_column_vocabulary", list_of(str),
                   "Canonical column names (snake_case) shared across similar tables in this file. When "
                   "multiple tables share similar structure (same columns across years/sheets), list the "
                   "preferred canonical names here so that all tables use consistent naming."),
    });
}

}  // namespace vantorel::cartograph
