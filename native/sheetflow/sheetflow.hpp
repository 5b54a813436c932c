// Internal declarations of vantorel.collection.excel.sheetflow, shared by its
// source files.
#pragma once

#include "vantorel/common.hpp"
#include "vantorel/models.hpp"

#include <array>

namespace vantorel::sheetflow {

constexpr const char* module_name = "vantorel.collection.excel.sheetflow";

extern Logger logger;

// The engine's operations, in class order: the only names a pipeline step may
// call.
constexpr std::array<const char*, 16> operation_names = {
    "select_columns", "drop_empty_rows", "clip_rows",     "clean_text",     "replace_values",
    "promote_header", "flatten_header",  "unpivot_data",  "transpose_table", "transpose_grid",
    "fill_forward",   "rename_columns",  "cast_types",    "add_constant",   "filter_by_keyword",
    "drop_trailing_summary_rows"};

// Adds a method made from a node function to a class namespace under construction.
template <typename... A>
void add_method(nb::dict& ns, const char* name, nb::object (*fn)(A...), std::initializer_list<Param> params) {
    std::string qualname = std::string("TidyEngine.") + name;
    ns[name] = make_function(nb::str(module_name), name, fn, params, nullptr, nullptr, qualname.c_str());
}

// Header naming shared by the engine's header operations and the compiler's
// prediction of what they will produce.
//   header_cell_name: "__col_<idx>__" for an empty cell, else str(value).strip().
nb::str header_cell_name(nb::handle value, bool missing, Py_ssize_t idx);
//   Names for the cells of one row of a frame, by position.
nb::list header_row_names(nb::handle row_series);
//   One label per column of a block of header rows: filled down, cleaned,
//   consecutive repeats dropped, joined with `separator`.
nb::list flattened_header_names(nb::handle header_slice, nb::handle separator);
//   Suffixes "_1", "_2", ... to repeated names until every name is unique.
nb::list unique_names(nb::handle names);

// Engine state access.
nb::object engine_df(nb::handle self);
void set_engine_df(nb::handle self, nb::handle df);
void log_step(nb::handle self, const char* name, nb::handle args);
bool is_single_column(nb::handle df, nb::handle label);

void add_core_operations(nb::dict& ns);
void add_reshape_operations(nb::dict& ns);
void add_constant_operation(nb::dict& ns);
void add_typing_operations(nb::dict& ns);
void add_accessors(nb::dict& ns);
void register_executor(nb::module_& m);
void register_compiler(nb::module_& m);
void define_models(nb::module_& m);

}  // namespace vantorel::sheetflow
