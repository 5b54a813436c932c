// melt, and the nodes that add one derived column to a copy: arithmetic,
// normalisation and binning.
#include "node_helpers.hpp"

namespace vantorel::library {
namespace {


// A str is split at "," into stripped names (empty pieces kept); anything else
// is used as passed.
nb::object melt_columns(nb::handle columns) {
    // PyUnicode_Check also accepts str subclasses, so those are split as well.
    if (PyUnicode_Check(columns.ptr())) return split_commas(columns);
    return nb::borrow(columns);
}

void require_present(nb::handle df, nb::handle columns, const char* what) {
    // None or an empty selection skips the check and reaches pd.melt unchanged, where value_vars
    // None means every column not used as an identifier.
    if (truthy(columns)) require_columns(df, columns, what);
}

nb::object melt(nb::handle df, nb::handle id_columns, nb::handle value_columns, nb::handle var_name,
                nb::handle value_name) {
    // Both selections are checked before melting, so a wrong name produces the "not found …
    // Available" message rather than a pandas KeyError.
    nb::object ids = melt_columns(id_columns), values = melt_columns(value_columns);
    require_present(df, ids, "id_columns");
    require_present(df, values, "value_columns");
    return pd::melt(df, nb::arg("id_vars") = ids, nb::arg("value_vars") = values,
                   nb::arg("var_name") = var_name, nb::arg("value_name") = value_name);
}

// Unparsable entries become NaN, so a text column yields NaN results instead of raising.
nb::object numeric(nb::handle series) { return pd::to_numeric(series, nb::arg("errors") = "coerce"); }

nb::object arithmetic_op(nb::handle df, nb::handle left_column, nb::handle right_column, nb::handle constant,
                         nb::handle op, nb::handle output_column) {
    // A None or empty frame returns a fresh empty frame before any column check, so missing column
    // names go unreported for such input.
    if (is_none_or_empty(df)) return empty_frame();
    nb::object out = copy_of(df);
    if (!has_column(out, left_column))
        raise_error(PyExc_ValueError, "Column '%S' not found", left_column.ptr());
    nb::object left = numeric(out[left_column]);
    nb::object right;
    // A right column takes precedence over the constant; an empty or None right_column falls
    // through to the constant.
    if (truthy(right_column)) {
        if (!has_column(out, right_column))
            raise_error(PyExc_ValueError, "Column '%S' not found", right_column.ptr());
        right = numeric(out[right_column]);
    } else if (!constant.is_none()) {
        // The constant is passed to the Series method as given, without numeric coercion.
        right = nb::borrow(constant);
    } else {
        raise_error(PyExc_ValueError, "Either right_column or constant must be provided");
    }
    // For example, PROD maps to Series.mul and DIV to Series.div, which is true division.
    const char* method = equals_text(op, "ADD")    ? "add"
                         : equals_text(op, "SUB")  ? "sub"
                         : equals_text(op, "PROD") ? "mul"
                         : equals_text(op, "DIV")  ? "div"
                                               : nullptr;
    if (!method)
        raise_error(PyExc_ValueError, "Unsupported operator: %S. Use ADD, SUB, PROD, or DIV.", op.ptr());
    // An existing column with the output name is overwritten.
    assign_column(out, output_column, left.attr(method)(right));
    return out;
}

nb::object suffixed_output(nb::handle output_column, nb::handle column, const char* suffix) {
    // An empty or None output_column means str(column) plus the suffix: column "price" gives
    // "price_norm" or "price_bin".
    if (truthy(output_column)) return nb::borrow(output_column);
    return text_plus(column, nb::str(suffix));
}

nb::object normalize_column(nb::handle df, nb::handle column, nb::handle method, nb::handle output_column) {
    if (is_none_or_empty(df)) return empty_frame();
    nb::object out = copy_of(df);
    nb::object name = suffixed_output(output_column, column, "_norm");
    if (!has_column(out, column))
        raise_error(PyExc_ValueError, "Column '%S' not found in DataFrame", column.ptr());
    nb::object values = out[column];
    nb::object centre, spread;
    // With values [2, 4, 10], min is 2 and the spread 8, giving [0, 0.25, 1]. A constant column
    // has spread 0 and gets 0.0 everywhere instead of a division by zero.
    if (equals_text(method, "minmax")) {
        centre = values.attr("min")();
        nb::object top = values.attr("max")();
        spread = steal_or_throw(PyNumber_Subtract(top.ptr(), centre.ptr()));
        if (equal(spread, nb::int_(0))) {
            assign_column(out, name, nb::float_(0.0));
            return out;
        }
    } else if (equals_text(method, "zscore")) {
        centre = values.attr("mean")();
        // pandas std is the sample deviation. A single row gives NaN, which isna catches, so the
        // result is 0.0. With values [1, 3], the mean is 2 and std is about 1.414, giving about
        // ±0.707.
        spread = values.attr("std")();
        if (equal(spread, nb::int_(0)) || truthy(pd::isna(spread))) {
            assign_column(out, name, nb::float_(0.0));
            return out;
        }
    } else {
        raise_error(PyExc_ValueError, "Unsupported normalization method: %S", method.ptr());
    }
    nb::object shifted = steal_or_throw(PyNumber_Subtract(values.ptr(), centre.ptr()));
    assign_column(out, name, steal_or_throw(PyNumber_TrueDivide(shifted.ptr(), spread.ptr())));
    return out;
}

nb::object discretize(nb::handle df, nb::handle column, nb::handle bins, nb::handle strategy,
                      nb::handle output_column, nb::handle labels) {
    if (is_none_or_empty(df)) return empty_frame();
    nb::object out = copy_of(df);
    nb::object name = suffixed_output(output_column, column, "_bin");
    if (!has_column(out, column))
        raise_error(PyExc_ValueError, "Column '%S' not found in DataFrame", column.ptr());
    if (!labels.is_none()) {
        nb::object n = nb::int_(length(labels));
        // Compared with Python !=, so with bins 5, exactly five labels are required.
        if (rich_compare(n, bins, Py_NE))
            raise_error(PyExc_ValueError, "labels length (%S) must equal bins (%S)", n.ptr(), bins.ptr());
    }
    // labels=False makes cut and qcut return integer bin codes (0 to bins-1) instead of interval
    // labels.
    nb::object bin_labels = labels.is_none() ? nb::object(nb::bool_(false)) : nb::borrow(labels);
    nb::object values = out[column];
    if (equals_text(strategy, "uniform")) {
        // Equal-width bins spanning the column's minimum to its maximum.
        assign_column(out, name, pd::cut(values, nb::arg("bins") = bins, nb::arg("labels") = bin_labels));
    } else if (equals_text(strategy, "quantile")) {
        // Quantile edges that coincide, as in a column mostly holding one value, are merged, so
        // fewer bins than requested can result.
        assign_column(out, name, pd::qcut(values, nb::arg("q") = bins, nb::arg("labels") = bin_labels,
                            nb::arg("duplicates") = "drop"));
    } else {
        raise_error(PyExc_ValueError, "Unsupported discretization strategy: %S", strategy.ptr());
    }
    return out;
}

}  // namespace

void register_reshape(nb::module_& m) {
    def(m, "melt", melt,
        {{"df", "pd.DataFrame"}, {"id_columns", "Union[list, str]", nullptr},
         {"value_columns", "Union[list, str]", nullptr}, {"var_name", "str", "variable"},
         {"value_name", "str", "value"}},
        "pd.DataFrame", "Wide to long: one row per identifier and value column.");
    // The parameter list follows arithmetic_op's arguments in order, so the Python-side "operator"
    // arrives as op.
    def(m, "arithmetic_op", arithmetic_op,
        {{"df", "pd.DataFrame"}, {"left_column", "str"}, {"right_column", "Optional[str]", nullptr},
         {"constant", "Optional[float]", nullptr}, {"operator", "str", "ADD"}, {"output_column", "str", "result"}},
        "pd.DataFrame", "A copy with `left_column` added to, less, times or over a column or a constant.");
    def(m, "normalize_column", normalize_column,
        {{"df", "pd.DataFrame"}, {"column", "str"}, {"method", "str", "minmax"},
         {"output_column", "Optional[str]", nullptr}},
        "pd.DataFrame", "A copy with a min-max or z-score normalised copy of `column`.");
    def(m, "discretize", discretize,
        {{"df", "pd.DataFrame"}, {"column", "str"}, {"bins", "int", 5}, {"strategy", "str", "uniform"},
         {"output_column", "Optional[str]", nullptr}, {"labels", "Optional[list]", nullptr}},
        "pd.DataFrame", "A copy with `column` binned into equal-width or quantile bins.");
}

}  // namespace vantorel::library
