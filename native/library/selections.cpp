// Rows with the largest or smallest values of one column, by count or by share.
#include "node_helpers.hpp"

#include <cmath>

namespace vantorel::library {
namespace {


void require_column(nb::handle df, nb::handle column) {
    if (!has_column(df, column))
        raise_error(PyExc_ValueError, "Column '%S' not found in DataFrame.", column.ptr());
}

LazyAttr np_zeros{"numpy", "zeros"};

// The positions (0-based, in selection order) of the `count` largest (or
// smallest) values. The column is put on positions first, so that rows
// sharing an index label stay apart. Missing values are never selected: pandas
// pads a selection with them once the count passes the values there are, so
// the column is then cleared of them first (below that, pandas picks none).
nb::object selected_positions(nb::handle df, nb::handle column, nb::handle count, bool largest) {
    nb::object series = df[column].attr("reset_index")(nb::arg("drop") = true);
    if (truthy(getattr_or(series, "hasnans", nb::handle(Py_False)))) {
        nb::object values = series.attr("count")();
        int fewer = PyObject_RichCompareBool(values.ptr(), count.ptr(), Py_LT);
        if (fewer < 0) throw_error_already_set();
        if (fewer) series = series.attr("dropna")();
    }
    nb::object picked = series.attr(largest ? "nlargest" : "nsmallest")(count);
    return picked.attr("index").attr("to_numpy")();
}

nb::object selection(nb::handle df, nb::handle column, nb::handle count, nb::handle return_mask,
                     bool largest) {
    nb::object positions = selected_positions(df, column, count, largest);
    // take builds a new frame of its own, not a view.
    nb::object result = df.attr("take")(positions);
    if (!truthy(return_mask)) return result;
    nb::object marks = np_zeros(length(df), nb::arg("dtype") = "bool");
    if (PyObject_SetItem(marks.ptr(), positions.ptr(), Py_True) < 0) throw_error_already_set();
    nb::object mask = pd::Series(marks, nb::arg("index") = df.attr("index")).attr("to_frame")();
    return mask_result(result, mask);
}


nb::object top_n(nb::handle df, nb::handle column, nb::handle n, nb::handle return_mask, bool largest) {
    require_column(df, column);
    return selection(df, column, int_of(n), return_mask, largest);
}

// A share of the rows, rounded down, and at least one row for any positive share.
nb::object top_share(nb::handle df, nb::handle column, nb::handle fraction, nb::handle return_mask,
                     bool largest) {
    require_column(df, column);
    double share = PyFloat_AsDouble(steal_or_throw(PyNumber_Float(fraction.ptr())).ptr());
    double rows = share * (double)length(df);
    double count = 0.0;
    if (share > 0) count = rows > 1 ? rows : 1.0;
    nb::object n = steal_or_throw(PyLong_FromDouble(count));
    return selection(df, column, n, return_mask, largest);
}

nb::object get_top_n(nb::handle df, nb::handle column, nb::handle n, nb::handle return_mask) {
    return top_n(df, column, n, return_mask, true);
}
nb::object get_bottom_n(nb::handle df, nb::handle column, nb::handle n, nb::handle return_mask) {
    return top_n(df, column, n, return_mask, false);
}
nb::object get_top_percentage(nb::handle df, nb::handle column, nb::handle fraction,
                              nb::handle return_mask) {
    return top_share(df, column, fraction, return_mask, true);
}
nb::object get_bottom_percentage(nb::handle df, nb::handle column, nb::handle fraction,
                                 nb::handle return_mask) {
    return top_share(df, column, fraction, return_mask, false);
}

constexpr const char* selected = "Union[pd.DataFrame, Dict[str, Any]]";

}  // namespace

void register_selections(nb::module_& m) {
    def(m, "get_top_n", get_top_n,
        {{"df", "pd.DataFrame"}, {"column", "str"}, {"n", "int"}, {"return_mask", "bool", false}},
        selected, "The `n` rows with the largest values in `column`, largest first.");
    def(m, "get_top_percentage", get_top_percentage,
        {{"df", "pd.DataFrame"}, {"column", "str"}, {"fraction", "float"}, {"return_mask", "bool", false}},
        selected, "The given share of rows (0.1 is a tenth) with the largest values in `column`.");
    def(m, "get_bottom_n", get_bottom_n,
        {{"df", "pd.DataFrame"}, {"column", "str"}, {"n", "int"}, {"return_mask", "bool", false}},
        selected, "The `n` rows with the smallest values in `column`, smallest first.");
    def(m, "get_bottom_percentage", get_bottom_percentage,
        {{"df", "pd.DataFrame"}, {"column", "str"}, {"fraction", "float"}, {"return_mask", "bool", false}},
        selected, "The given share of rows (0.1 is a tenth) with the smallest values in `column`.");
}

}  // namespace vantorel::library
