// Excel A1 notation to 0-based DataFrame positions and back. "$" as the whole
// row part is the last row, "*" as the whole column part the last column.
#include "gridkit.hpp"

#include <climits>
#include <string>

namespace vantorel::gridkit {
namespace {

// The shape that "$" and "*" resolve against, read from the DataFrame only
// when a placeholder needs it.
struct LazyShape {
    // Non-owning handle; `parse_range` builds a LazyShape with an empty handle, which `load` never
    // reads because `known` is already true.
    nb::handle df;
    bool known = false;
    long long rows = 0, cols = 0;

    // Reads the frame's shape at most once, so a coordinate without "$" or "*" never touches the
    // DataFrame, and both ends of a range share one read.
    void load() {
        if (known) return;
        auto shape = frame_shape(df);
        rows = shape.first;
        cols = shape.second;
        known = true;
    }
};

// Only upper-case letters count, so "a1" has an empty column part and is rejected.
bool is_column_char(Py_UCS4 c) { return (c >= 'A' && c <= 'Z') || c == '*'; }
bool is_row_char(Py_UCS4 c) { return (c >= '0' && c <= '9') || c == '$'; }

void require_text(nb::handle value) {
    if (!PyUnicode_Check(value.ptr()))
        raise_error(PyExc_TypeError, "expected string or bytes-like object, got '%s'",
                    Py_TYPE(value.ptr())->tp_name);
}

// Positions beyond a C long long are held saturated here; the public functions
// return the exact Python ints (see `Exact`).
constexpr long long saturated = LLONG_MAX / 4;

struct Exact {
    nb::object row, col;  // set only when the position did not fit
};

// Splits the text into a leading run of column characters and a following run of row characters,
// and returns 0-based positions. For example, "AB12" gives col_end 2 and row part "12", so the row
// is 11 and the column is 1*26+2-1 = 27. When `exact` is given, it also receives the exact Python
// ints of any part that overflowed.
std::pair<long long, long long> parse_coord(nb::handle coord, LazyShape& shape, Exact* exact = nullptr) {
    require_text(coord);
    PyObject* text = coord.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    Py_ssize_t i = 0;
    while (i < n && is_column_char(PyUnicode_READ_CHAR(text, i))) ++i;
    const Py_ssize_t col_end = i;
    while (i < n && is_row_char(PyUnicode_READ_CHAR(text, i))) ++i;
    // Rejects a coordinate with no column part, such as "12", or no row part, such as "AB".
    if (col_end == 0 || i == col_end)
        raise_error(PyExc_ValueError, "Invalid Excel coordinate: %S", text);

    long long row;
    // "$" counts only when it is the whole row part. It resolves to the shape's last row, rows -
    // 1.
    if (i - col_end == 1 && PyUnicode_READ_CHAR(text, col_end) == '$') {
        shape.load();
        row = shape.rows - 1;
    } else {
        // int() of the row part: "$5" fails with the interpreter's own message.
        nb::object part = steal_or_throw(PyUnicode_Substring(text, col_end, i));
        nb::object value = steal_or_throw(PyLong_FromUnicodeObject(part.ptr(), 10));
        int overflow = 0;
        row = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (row == -1 && PyErr_Occurred()) throw_error_already_set();
        // Only digits reach this point, so an overflow is always positive. The native value is
        // clamped, and the exact 0-based value is kept as a Python int.
        if (overflow || row > saturated) {
            row = saturated;
            if (exact) exact->row = steal_or_throw(PyNumber_Subtract(value.ptr(), nb::int_(1).ptr()));
        } else {
            row -= 1;
        }
    }

    long long col = 0;
    if (col_end == 1 && PyUnicode_READ_CHAR(text, 0) == '*') {
        shape.load();
        col = shape.cols - 1;
    } else {
        bool overflow = false;
        // Reads the letters as bijective base 26 with A=1 … Z=26, stopping as soon as a step would
        // overflow or pass `saturated`. For example, "AA" gives 1*26+1 = 27, which is 26 after the
        // final -1.
        for (Py_ssize_t k = 0; k < col_end && !overflow; ++k) {
            long long digit = (long long)PyUnicode_READ_CHAR(text, k) - 64;
            overflow = __builtin_mul_overflow(col, 26LL, &col) || __builtin_add_overflow(col, digit, &col) ||
                       col > saturated;
        }
        if (overflow) {
            col = saturated;
            if (exact) {
                // The native loop stopped partway through, so the exact value is computed again
                // from the first letter, using Python ints.
                nb::object value = nb::int_(0), base = nb::int_(26);
                for (Py_ssize_t k = 0; k < col_end; ++k) {
                    nb::object digit = nb::int_((long long)PyUnicode_READ_CHAR(text, k) - 64);
                    value = steal_or_throw(PyNumber_Multiply(value.ptr(), base.ptr()));
                    value = steal_or_throw(PyNumber_Add(value.ptr(), digit.ptr()));
                }
                exact->col = steal_or_throw(PyNumber_Subtract(value.ptr(), nb::int_(1).ptr()));
            }
        } else {
            col -= 1;
        }
    }
    return {row, col};
}

nb::object exact_or(const nb::object& exact, long long value) {
    return exact.is_valid() ? exact : nb::object(nb::int_(value));
}

// Text without a colon is one cell, used as both start and end. Text with a colon must split into
// exactly two parts, so "A1:B2:C3" raises the same error as tuple unpacking. One LazyShape serves
// both ends.
CellRange parse_range_lazy(nb::handle range_str, LazyShape& shape, Exact* start_exact = nullptr,
                           Exact* end_exact = nullptr) {
    require_text(range_str);
    nb::str colon(":");
    if (!contains(range_str, colon)) {
        auto [row, col] = parse_coord(range_str, shape, start_exact);
        // A single cell reports the same exact values at both ends.
        if (end_exact && start_exact) *end_exact = *start_exact;
        return {row, col, row, col};
    }
    nb::object parts = steal_or_throw(PyUnicode_Split(range_str.ptr(), colon.ptr(), -1));
    if (PyList_GET_SIZE(parts.ptr()) != 2)
        raise_error(PyExc_ValueError, "too many values to unpack (expected 2)");
    nb::object start = nb::borrow(PyList_GET_ITEM(parts.ptr(), 0));
    nb::object end = nb::borrow(PyList_GET_ITEM(parts.ptr(), 1));
    auto [start_row, start_col] = parse_coord(start, shape, start_exact);
    auto [end_row, end_col] = parse_coord(end, shape, end_exact);
    return {start_row, start_col, end_row, end_col};
}

nb::object excel_to_df_indices(nb::handle excel_coord, nb::handle df) {
    LazyShape shape{df};
    Exact exact;
    auto [row, col] = parse_coord(excel_coord, shape, &exact);
    return nb::make_tuple(exact_or(exact.row, row), exact_or(exact.col, col));
}

nb::object excel_range_to_indices(nb::handle range_str, nb::handle df) {
    LazyShape shape{df};
    Exact start, end;
    CellRange r = parse_range_lazy(range_str, shape, &start, &end);
    return nb::make_tuple(exact_or(start.row, r.start_row), exact_or(start.col, r.start_col),
                          exact_or(end.row, r.end_row), exact_or(end.col, r.end_col));
}

// Bijective base 26 on Python ints, for positions beyond a C long long.
nb::object letters_of_big(nb::handle number) {
    // Starts from number + 1 and repeatedly takes divmod(n - 1, 26), with each remainder as the
    // next letter from the right. For example, 26 gives n=27, then (1,0) "A", then (0,0) "A", so
    // the result is "AA". A negative number gives "".
    nb::object one = nb::int_(1), base = nb::int_(26), zero = nb::int_(0);
    nb::object n = steal_or_throw(PyNumber_Add(number.ptr(), one.ptr()));
    std::string out;
    while (rich_compare(n, zero, Py_GT)) {
        nb::object less = steal_or_throw(PyNumber_Subtract(n.ptr(), one.ptr()));
        nb::object qr = steal_or_throw(PyNumber_Divmod(less.ptr(), base.ptr()));
        n = nb::borrow(PyTuple_GET_ITEM(qr.ptr(), 0));
        long r = PyLong_AsLong(PyTuple_GET_ITEM(qr.ptr(), 1));
        out.insert(out.begin(), char('A' + r));
    }
    return nb::str(out.c_str(), out.size());
}

nb::object df_index_to_excel_col(nb::handle col_idx) {
    // Accepts any integer-like object through __index__, so True gives "B", while a float raises
    // TypeError.
    nb::object index = steal_or_throw(PyNumber_Index(col_idx.ptr()));
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw_error_already_set();
    if (overflow > 0) return letters_of_big(index);
    // A negative position has no letters; small negative values also give "" from
    // `column_letters`.
    if (overflow < 0) return nb::str("");
    std::string letters = column_letters(value);
    return nb::str(letters.c_str(), letters.size());
}

// The row number is computed with Python arithmetic, so rows beyond a C long long keep every
// digit.
nb::object plus_one_text(nb::handle row) {
    nb::object one = nb::int_(1);
    return str_of(steal_or_throw(PyNumber_Add(row.ptr(), one.ptr())));
}

nb::object indices_to_excel_range(nb::handle start_row, nb::handle start_col, nb::handle end_row,
                                  nb::handle end_col) {
    nb::object start_letters = df_index_to_excel_col(start_col);
    nb::object end_letters = df_index_to_excel_col(end_col);
    nb::object start_text = plus_one_text(start_row);
    nb::object end_text = plus_one_text(end_row);
    // For example, (4, 27, 4, 27) gives "AB5:AB5".
    return steal_or_throw(PyUnicode_FromFormat("%U%U:%U%U", start_letters.ptr(), start_text.ptr(),
                                               end_letters.ptr(), end_text.ptr()));
}

}  // namespace

// The shape is given directly, so "$" resolves to rows - 1 and "*" to cols - 1 without any
// DataFrame.
CellRange parse_range(nb::handle range_str, long long rows, long long cols) {
    LazyShape shape{nb::handle(), true, rows, cols};
    return parse_range_lazy(range_str, shape);
}

std::string column_letters(long long col_idx) {
    std::string out;
    // At LLONG_MAX, adding 1 below would overflow, so the Python-int path is used instead.
    if (col_idx >= LLONG_MAX) return utf8_of(letters_of_big(nb::int_(col_idx)));
    // Bijective base 26, written right to left. For example, 27 gives n=28: first 27%26=1 "B",
    // then n=1 gives 0 "A", so the result is "AB".
    for (long long n = col_idx + 1; n > 0; n = (n - 1) / 26)
        out.insert(out.begin(), char('A' + (n - 1) % 26));
    return out;
}

// Row positions become 1-based numbers; columns become letters.
nb::str range_text(long long start_row, long long start_col, long long end_row, long long end_col) {
    std::string text = column_letters(start_col) + std::to_string(start_row + 1) + ":" +
                       column_letters(end_col) + std::to_string(end_row + 1);
    return nb::str(text.c_str(), text.size());
}

void register_addressing(nb::module_& m) {
    def(m, "excel_to_df_indices", excel_to_df_indices, {{"excel_coord"}, {"df"}}, nullptr,
        "(row, column) 0-based positions of one A1 coordinate; \"$\" is the last row of df "
        "and \"*\" its last column.");
    def(m, "excel_range_to_indices", excel_range_to_indices, {{"range_str"}, {"df"}}, nullptr,
        "(start_row, start_col, end_row, end_col) of an A1 range or single cell.");
    def(m, "df_index_to_excel_col", df_index_to_excel_col, {{"col_idx"}}, nullptr,
        "Column letters of a 0-based column position (0 is A, 26 is AA).");
    def(m, "indices_to_excel_range", indices_to_excel_range,
        {{"start_row"}, {"start_col"}, {"end_row"}, {"end_col"}}, nullptr,
        "A1 range text of 0-based positions, e.g. (0, 0, 9, 2) gives A1:C10.");
}

}  // namespace vantorel::gridkit
