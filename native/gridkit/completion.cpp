// Reading A1 ranges from a table, and widening the model's answer from the
// sample it saw to the whole table.
//
// Row numbering. Every range addresses the table as the model saw it in the
// Markdown sample: row 1 is the header line (the table's column labels), row 2
// its first data row, and "$" its last data row. Internally a range is held in
// "view rows": view row 0 is the header line, view row p >= 1 is data row
// p - 1, and a table of n data rows has n + 1 view rows. The sample's bottom
// edge, the reading, the added columns' header row and the added rows of a
// transposed answer all use this one numbering, and widened ranges end at the
// table's last row and last column, never beyond.
#include "gridkit.hpp"

#include <optional>
#include <vector>

namespace vantorel::gridkit {
namespace {

// Gives positional labels 0..k-1 when the header line is stacked onto a block.
LazyAttr builtin_range{"builtins", "range"};

// Passing data_rows + 1 as the row count makes "$" resolve to view row data_rows, the last data
// row, while row 1 parses to view row 0, the header line. For example, with 10 data rows, "B$" is
// view row 10, which is data row 9.
CellRange view_range(nb::handle range_str, long long data_rows, long long cols) {
    return parse_range(range_str, data_rows + 1, cols);
}

// Must be a list: the expansions append new structures to this same object.
nb::object table_structures(nb::handle structure) {
    nb::object items = structure.attr("table_structures");
    if (!PyList_Check(items.ptr()))
        raise_error(PyExc_TypeError, "table_structures must be a list, got '%s'",
                    Py_TYPE(items.ptr())->tp_name);
    return items;
}

CellRange item_range(nb::handle item, long long data_rows, long long cols) {
    nb::object range_str = item.attr("data_range");
    return view_range(range_str, data_rows, cols);
}

// Start index of the last three entries. A count of 5 gives 2; a count of 3 or fewer gives 0,
// meaning every entry.
std::size_t last_three_from(std::size_t count) { return count > 3 ? count - 3 : 0; }

// `None + 1` as the interpreter reports it: a missing span cannot become a range.
[[noreturn]] void raise_missing_span() {
    raise_error(PyExc_TypeError, "unsupported operand type(s) for +: 'NoneType' and 'int'");
}

// The structure type is looked up on the module at each call and built with keyword arguments.
nb::object new_structure(nb::handle name, nb::handle range_text, bool transpose) {
    return module_attr(module_name, "NewTableStructure")(nb::arg("column_name") = name,
                                            nb::arg("data_range") = range_text,
                                            nb::arg("transpose") = transpose);
}

// A positional data cell. The header line is not reachable here, so view row p is read as
// `cell(df, p - 1, …)`.
nb::object cell(nb::handle df, long long row, long long col) {
    return df.attr("iat")[nb::make_tuple(row, col)];
}

// Only single-column ranges whose last view row is exactly the sample's bottom are stretched, to
// view row `rows`, the last data row. For example, with bottom 20 and 500 data rows, "C2:C21"
// parses to view rows 1..20 and becomes "C2:C501".
nb::object expand_row_range(nb::handle structure, nb::handle df) {
    auto [rows, cols] = frame_shape(df);
    const long long bottom = dim_sample().first;
    for (nb::handle item : snapshot(table_structures(structure))) {
        CellRange r = item_range(item, rows, cols);
        if (r.start_col == r.end_col && r.end_row == bottom)
            item.attr("data_range") = range_text(r.start_row, r.start_col, rows, r.end_col);
    }
    return nb::borrow(structure);
}

nb::object expand_row_range_transposed(nb::handle structure, nb::handle df) {
    auto [rows, cols] = frame_shape(df);
    // The sample's last column position; single-row ranges ending there are stretched to cols - 1.
    const long long right = dim_sample().second - 1;
    for (nb::handle item : snapshot(table_structures(structure))) {
        CellRange r = item_range(item, rows, cols);
        if (r.start_row == r.end_row && r.end_col == right)
            item.attr("data_range") = range_text(r.start_row, r.start_col, r.end_row, cols - 1);
    }
    return nb::borrow(structure);
}

void print_index_error(nb::handle column_names_index, const char* consequence) {
    nb::object message = steal_or_throw(PyUnicode_FromFormat(
        "The column_names_index detected by the LLM (%S) should be an integer or 'None' when the "
        "table is not transposed. We will consider that the header %s.",
        column_names_index.ptr(), consequence));
    print_prefixed("ERROR", message);
}

// The view row that holds the names of added columns.
long long header_view_row(nb::handle column_names_index) {
    // "None" in any letter case means the header line, view row 0. A number r is an A1 row, so it
    // becomes view row r - 1: "3" gives view row 2, which is data row 1. A value of 1 or lower
    // gives 0. Text that is not an int raises ValueError, which the caller handles.
    nb::object lowered = column_names_index.attr("lower")();
    if (equals_text(lowered, "none")) return 0;
    long long r = as_long_long(int_of(column_names_index));
    return r > 1 ? r - 1 : 0;
}

// Takes the row span from the single-column ranges among the last three structures (smallest start
// row, largest end row). It then treats the number of structures as the number of columns already
// covered, and appends one structure per remaining column with that same span.
nb::object expand_column_range(nb::handle structure, nb::handle df) {
    auto [rows, cols] = frame_shape(df);
    nb::object items = table_structures(structure);
    nb::tuple current = snapshot(items);
    const long long count = (long long)current.size();

    std::optional<long long> span_start, span_end;
    for (std::size_t i = last_three_from(current.size()); i < current.size(); ++i) {
        CellRange r = item_range(current[i], rows, cols);
        if (r.start_col != r.end_col) continue;
        span_start = span_start ? std::min(*span_start, r.start_row) : r.start_row;
        span_end = span_end ? std::max(*span_end, r.end_row) : r.end_row;
    }

    nb::object column_names_index = structure.attr("column_names_index");
    long long header_row = 0;
    try {
        header_row = header_view_row(column_names_index);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        print_index_error(column_names_index, "row is 0");
        header_row = 0;
    }

    nb::object labels = df.attr("columns");
    // When the answer already has at least as many structures as the table has columns, nothing is
    // added and a missing span raises nothing.
    for (long long index = count; index < cols; ++index) {
        // Header row 0 takes the column's label by position; any other view row takes that row's
        // cell in the column.
        nb::object name = header_row == 0 ? nb::object(labels[nb::int_(index)])
                                          : cell(df, header_row - 1, index);
        if (!span_start) raise_missing_span();
        nb::object range = range_text(*span_start, index, *span_end, index);
        items.attr("append")(new_structure(name, range, false));
    }
    return nb::borrow(structure);
}

// The index is only checked and reported here; its value picks no row or column. New rows are
// added only when the last structure's range lies wholly on the sample's bottom row.
nb::object expand_column_range_transposed(nb::handle structure, nb::handle df) {
    auto [rows, cols] = frame_shape(df);
    nb::object column_names_index = structure.attr("column_names_index");
    if (!truthy(column_names_index.attr("lower")().attr("isalpha")()))
        print_index_error(column_names_index, "column is 'A'");

    nb::object items = table_structures(structure);
    nb::tuple current = snapshot(items);
    if (current.empty())
        raise_error(PyExc_UnboundLocalError,
                    "cannot access local variable 'end_row' where it is not associated with a value");
    const long long count = (long long)current.size();

    std::optional<long long> span_start, span_end;
    CellRange last{};
    for (std::size_t i = last_three_from(current.size()); i < current.size(); ++i) {
        // `last` ends as the range of the final structure, even when that range is skipped for the
        // span.
        last = item_range(current[i], rows, cols);
        if (last.start_row != last.end_row) continue;
        span_start = span_start ? std::min(*span_start, last.start_col) : last.start_col;
        span_end = span_end ? std::max(*span_end, last.end_col) : last.end_col;
    }

    const long long bottom = dim_sample().first;
    if (last.start_row == bottom && last.end_row == bottom) {
        // View row `line` is data row line - 1; its name is that row's first cell.
        for (long long line = count + 1; line <= rows; ++line) {
            if (!span_start) raise_missing_span();
            nb::object range = range_text(line, *span_start, line, *span_end);
            items.attr("append")(new_structure(cell(df, line - 1, 0), range, true));
        }
    }
    return nb::borrow(structure);
}

// Only an index with a `start` attribute, such as a RangeIndex, shifts positions; any other index
// gives 0.
long long index_start(nb::handle index) {
    nb::object start = getattr_or(index, "start", nb::none());
    if (start.is_none()) return 0;
    return as_long_long(start);
}

nb::object slice(long long start, long long stop) {
    // Clamping keeps the slice empty; a negative stop would otherwise count from the end in iloc.
    if (stop < start) stop = start;
    return steal_or_throw(PySlice_New(nb::int_(start).ptr(), nb::int_(stop).ptr(), nullptr));
}

}  // namespace

// Converts the view-row range to iloc positions. For example, with 0-based indexes, "A1:B3" gives
// view rows 0..2: the header line on top of data rows 0 and 1, in columns A and B.
nb::object get_data_by_excel_range(nb::handle df, nb::handle range_str) {
    if (!is_dataframe(df))
        raise_error(PyExc_TypeError, "expected a pandas DataFrame, got '%s'", Py_TYPE(df.ptr())->tp_name);
    auto [rows, cols] = frame_shape(df);
    CellRange r = view_range(range_str, rows, cols);

    // Row labels of a range index count from its start: row 2 is label start.
    long long row_start = 0, col_start = 0;
    try {
        row_start = index_start(df.attr("index"));
        col_start = index_start(df.attr("columns"));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    // The header line is included only when the range covers view row 0.
    const bool with_header = r.start_row <= 0 && r.end_row >= 0;
    // View row p is data position p - 1; a range starting at the header line begins its data at
    // view row 1.
    const long long first_data = std::max(r.start_row, 1LL) - 1 - row_start;
    const long long stop_data = r.end_row - row_start;
    const long long first_col = std::max(r.start_col - col_start, 0LL);
    const long long stop_col = r.end_col - col_start + 1;

    nb::object columns = slice(first_col, stop_col);
    nb::object body = df.attr("iloc")[nb::make_tuple(slice(std::max(first_data, 0LL), stop_data), columns)];
    if (!with_header) return body;

    // The header line joins the block as its first row.
    nb::object labels = df.attr("columns")[columns];
    nb::object positions = builtin_range(length(labels));
    nb::list header_row;
    header_row.append(labels.attr("tolist")());
    // Header and body are joined under positional labels, so labels of any type, or duplicated
    // labels, line up by position. The labels are restored afterwards, and `ignore_index` gives a
    // fresh 0-based index.
    nb::object top = pd::DataFrame(header_row, nb::arg("columns") = positions);
    nb::list parts;
    parts.append(top);
    parts.append(body.attr("set_axis")(positions, nb::arg("axis") = 1));
    nb::object block = pd::concat(parts, nb::arg("ignore_index") = true);
    return block.attr("set_axis")(labels, nb::arg("axis") = 1);
}

nb::object complete_llm_response(nb::handle structure, nb::handle df) {
    nb::tuple current = snapshot(table_structures(structure));
    // Only when all of the last three structures are transposed; fewer than three structures never
    // count as transposed.
    int transposed = 0;
    for (std::size_t i = last_three_from(current.size()); i < current.size(); ++i)
        transposed += truthy(current[i].attr("transpose")) ? 1 : 0;
    if (transposed == 3) {
        nb::object widened = expand_column_range_transposed(structure, df);
        return expand_row_range_transposed(widened, df);
    }
    // Rows are stretched first, so the span that `expand_column_range` copies into each added
    // column already reaches the table's last row. Likewise, in the transposed case, the rows
    // added first are then stretched to the last column.
    nb::object stretched = expand_row_range(structure, df);
    return expand_column_range(stretched, df);
}


void register_completion(nb::module_& m) {
    def(m, "get_data_by_excel_range", get_data_by_excel_range, {{"df"}, {"range_str"}}, nullptr,
        "The block of df that an A1 range addresses. Row 1 is the header line (the column "
        "labels), row 2 the first data row; \"$\" is the last data row.");
    def(m, "expand_row_range", expand_row_range, {{"structure", "LLMTableStructure"}, {"df"}}, nullptr,
        "Stretches single-column ranges that end at the sample's last row to the table's last row.");
    def(m, "expand_column_range", expand_column_range, {{"structure", "LLMTableStructure"}, {"df"}},
        nullptr, "Adds one structure per table column right of the columns the answer covers.");
    def(m, "expand_column_range_transposed", expand_column_range_transposed,
        {{"structure", "LLMTableStructure"}, {"df"}}, nullptr,
        "Adds one structure per table row below the sample, for a transposed answer.");
    def(m, "expand_row_range_transposed", expand_row_range_transposed,
        {{"structure", "LLMTableStructure"}, {"df"}}, nullptr,
        "Stretches single-row ranges that end at the sample's last column to the table's last column.");
    def(m, "complete_llm_response", complete_llm_response, {{"structure", "LLMTableStructure"}, {"df"}}, nullptr,
        "Widens the model's answer from the sample to the whole table, transposed when the "
        "last three structures are.");
}

}  // namespace vantorel::gridkit
