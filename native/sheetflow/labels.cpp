// Column labels made from header cells: one header row, a block of header
// rows, and the de-duplication every header operation applies.
#include "sheetflow.hpp"

#include <algorithm>

namespace vantorel::sheetflow {
namespace {

LazyStr k_strip{"strip"};
LazyStr k_lower{"lower"};

nb::object strip(nb::handle text) { return text.attr(k_strip)(); }

// The length of a text; a value that is no str fails as len() of a str would.
Py_ssize_t text_length(nb::handle text) {
    Py_ssize_t n = PyUnicode_GetLength(text.ptr());
    if (n < 0) throw_error_already_set();
    return n;
}

// A frame's cells as a tuple of row tuples, and its missing-value mask alike:
// str() of a cell runs Python code, which may reach any list that holds it.
nb::tuple rows_of(nb::handle frame, Py_ssize_t n_cols) {
    nb::list out;
    for (nb::handle row : values_of(frame.attr("to_numpy")(nb::arg("dtype") = object_type()))) {
        if (!PyList_Check(row.ptr()) || PyList_GET_SIZE(row.ptr()) != n_cols)
            raise_error(PyExc_ValueError, "header block changed while read");
        out.append(snapshot(row));
    }
    return snapshot(out);
}

}  // namespace

nb::str header_cell_name(nb::handle value, bool missing, Py_ssize_t idx) {
    if (!missing) {
        nb::str text = str_of(value);
        nb::object stripped = strip(text);
        bool empty = text_length(stripped) == 0;
        if (!empty && !equals_text(text.attr(k_lower)(), "nan")) return nb::borrow<nb::str>(stripped);
    }
    return nb::borrow<nb::str>(steal_or_throw(PyUnicode_FromFormat("__col_%zd__", idx)));
}

nb::list header_row_names(nb::handle row_series) {
    nb::tuple values = values_of(row_series);
    nb::tuple missing = values_of(row_series.attr("isna")());
    nb::list names;
    Py_ssize_t n = (Py_ssize_t)std::min(values.size(), missing.size());
    for (Py_ssize_t i = 0; i < n; ++i) {
        bool is_missing = PyTuple_GET_ITEM(missing.ptr(), i) == Py_True;
        names.append(header_cell_name(PyTuple_GET_ITEM(values.ptr(), i), is_missing, i));
    }
    return names;
}

nb::list flattened_header_names(nb::handle header_slice, nb::handle separator) {
    const Py_ssize_t n_cols = (Py_ssize_t)length(header_slice.attr("columns"));
    nb::tuple rows = rows_of(header_slice, n_cols);
    nb::tuple missing = rows_of(header_slice.attr("isna")(), n_cols);
    const Py_ssize_t n_rows = (Py_ssize_t)rows.size();
    if ((Py_ssize_t)missing.size() != n_rows) raise_error(PyExc_ValueError, "header block changed while read");

    nb::list labels;
    for (Py_ssize_t j = 0; j < n_cols; ++j) {
        nb::list clean;
        nb::object carried;  // the last filled cell above, for the fill down the column
        for (Py_ssize_t i = 0; i < n_rows; ++i) {
            nb::handle cell = PyTuple_GET_ITEM(PyTuple_GET_ITEM(rows.ptr(), i), j);
            bool empty = PyTuple_GET_ITEM(PyTuple_GET_ITEM(missing.ptr(), i), j) == Py_True ||
                         equals_text(cell, "nan") || equals_text(cell, "NaN");
            if (!empty) carried = nb::borrow(cell);
            if (!carried.is_valid()) continue;  // still missing: the empty string, dropped below
            nb::object text = strip(str_of(carried));
            if (text_length(text) == 0) continue;
            nb::object low = text.attr(k_lower)();
            if (equals_text(low, "nan") || equals_text(low, "none") || starts_with_text(text, "Unnamed:")) continue;
            Py_ssize_t taken = (Py_ssize_t)nb::len(clean);
            if (taken > 0) {
                if (equal(clean[taken - 1], text)) continue;
            }
            clean.append(text);
        }
        nb::object label = strip(separator.attr("join")(clean));
        if (text_length(label) == 0)
            label = steal_or_throw(PyUnicode_FromFormat("col_%zd", j));
        labels.append(label);
    }
    return labels;
}

nb::list unique_names(nb::handle names) {
    // Hashing a name runs Python code, which may reach any list that holds it.
    nb::tuple input = snapshot(names);
    // Generated names never take a name that already stands in the list, so an
    // original 'a_1' keeps its label and the second 'a' becomes 'a_2'.
    nb::set originals;
    for (nb::handle name : input) originals.add(name);
    nb::set used;
    nb::dict counts;
    nb::list result;
    for (nb::handle name : input) {
        if (!used.contains(name)) {
            used.add(name);
            result.append(name);
            continue;
        }
        long long k = counts.contains(name) ? nb::cast<long long>(counts[name]) : 0;
        nb::object candidate;
        do {
            ++k;
            candidate = steal_or_throw(PyUnicode_FromFormat("%S_%lld", name.ptr(), k));
        } while (used.contains(candidate) || originals.contains(candidate));
        counts[name] = k;
        used.add(candidate);
        result.append(candidate);
    }
    return result;
}

}  // namespace vantorel::sheetflow
