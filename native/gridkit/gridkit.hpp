// vantorel.collection.gridkit: tables found in workbook sheets by flood fill,
// their structure proposed by a chat model, tidied and cleaned for Parquet.
#pragma once

#include "vantorel/common.hpp"

#include <cstdint>

namespace vantorel::gridkit {

// The module, whose names are looked up when a function runs (DIM_SAMPLE, the
// message prefixes, functions tests may replace).
constexpr const char* module_name = "vantorel.collection.gridkit";

// print(<prefix constant>, message): `prefix` names INFO, WARNING or ERROR.
void print_prefixed(const char* prefix, nb::handle message);
// print(text): one text without prefix.
void print_text(nb::handle text);

// DIM_SAMPLE read from the module: (rows, columns) of the model's sample.
std::pair<long long, long long> dim_sample();

// Message of a Python exception being handled (str(e)).
nb::object error_text(nb::python_error& e);

// (rows, columns) of a DataFrame, from `df.shape`.
std::pair<long long, long long> frame_shape(nb::handle df);

// A1 addressing. Positions are 0-based; "$" and "*" resolve against `rows` and
// `cols` (the last row is rows - 1).
struct CellRange {
    long long start_row, start_col, end_row, end_col;
};
CellRange parse_range(nb::handle range_str, long long rows, long long cols);
std::string column_letters(long long col_idx);
nb::str range_text(long long start_row, long long start_col, long long end_row, long long end_col);

// Tables of a sheet (the flood fill), as a list of DataFrames.
nb::object find_tables(nb::handle df);

// Range reading and completion, which the tidy table builds on.
nb::object get_data_by_excel_range(nb::handle df, nb::handle range_str);
nb::object complete_llm_response(nb::handle structure, nb::handle df);

void register_models(nb::module_& m);
void register_query(nb::module_& m);
void register_addressing(nb::module_& m);
void register_completion(nb::module_& m);
void register_tidy(nb::module_& m);
void register_flood_fill(nb::module_& m);
void register_cleanup(nb::module_& m);
void register_workbook(nb::module_& m);

}  // namespace vantorel::gridkit
