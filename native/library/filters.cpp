// Extremes of a column or list, and the row filters with their optional mask.
#include "library.hpp"

namespace vantorel::library {
namespace {

LazyAttr builtin_min{"builtins", "min"};
LazyAttr builtin_max{"builtins", "max"};

void require_filter_column(nb::handle df, nb::handle column) {
    if (!has_column(df, column))
        raise_error(PyExc_ValueError, "Column '%S' not found in DataFrame.", column.ptr());
}

// A frame takes precedence over input_list, which is then ignored; the pandas min and max skip NaN
// values.
nb::object extreme(nb::handle df, nb::handle column, nb::handle input_list, const char* method,
                   LazyAttr& builtin) {
    if (!df.is_none()) {
        if (!has_column(df, column))
            raise_error(PyExc_ValueError, "Column '%S' not found.", column.ptr());
        return df[column].attr(method)();
    }
    // Only when both df and input_list are None is the call refused.
    if (input_list.is_none())
        raise_error(PyExc_ValueError, "Either 'df' or 'input_list' must be provided.");
    // An empty list gives None instead of the ValueError that builtin min and max raise on an
    // empty sequence.
    if (!truthy(input_list)) return nb::none();
    return builtin(input_list);
}

nb::object calculate_min(nb::handle df, nb::handle column, nb::handle input_list) {
    return extreme(df, column, input_list, "min", builtin_min);
}

nb::object calculate_max(nb::handle df, nb::handle column, nb::handle input_list) {
    return extreme(df, column, input_list, "max", builtin_max);
}

// float() rules apply, so "3.5" reads as 3.5 and "abc" raises ValueError.
nb::object to_float(nb::handle value) { return steal_or_throw(PyNumber_Float(value.ptr())); }

// A bound for an ordering filter: a float, or on a datetime column a timestamp
// read as nanoseconds since the epoch. On a time-zone-aware column that count
// is an instant (UTC), which pandas compares across zones.
nb::object coerce_filter_value(nb::handle df, nb::handle column, nb::handle value) {
    nb::object series = df[column];
    // The value is read as nanoseconds, e.g. 1e9 becomes 1970-01-01 00:00:01.
    if (truthy(pd::is_datetime64_any_dtype(series))) {
        nb::object nanoseconds = int_of(to_float(value));
        // A zone-aware datetime dtype has a tz attribute, while a naive datetime64 dtype has none
        // and reads as None, which keeps the bound naive as well.
        bool zoned = !getattr_or(series.attr("dtype"), "tz", nb::none()).is_none();
        return pd::to_datetime(nanoseconds, nb::arg("unit") = "ns", nb::arg("utc") = zoned);
    }
    return to_float(value);
}

nb::object compare(nb::handle series, nb::handle value, int op) {
    // On a Series this gives a boolean Series aligned with it, and rows holding NaN compare False.
    return steal_or_throw(PyObject_RichCompare(series.ptr(), value.ptr(), op));
}

// The rows of `df` where `mask` is True, as a frame of their own. A plain
// boolean mask on df's own index selects by position with take(): that frame is
// new and not marked as a slice of `df`, so it needs no second copy (df[mask]
// would be, and is copied instead).
nb::object selected_rows(nb::handle df, nb::handle mask) {
    // PyObject_IsInstance returns 1 only for a true match, and && stops the further checks as soon
    // as one fails.
    if (PyObject_IsInstance(mask.ptr(), series_type().ptr()) == 1 &&
        mask.attr("index").is(df.attr("index")) && mask.attr("dtype").equal(nb::str("bool"))) {
        nb::object key = mask.attr("to_numpy")();
        // An all-True mask keeps every row, so a plain copy stands in for take.
        if (truthy(key.attr("all")())) return df.attr("copy")();
        // nonzero()[0] holds the positions of the True entries, which take then selects.
        return df.attr("take")(key.attr("nonzero")()[0]);
    }
    // A failed isinstance check leaves an error pending, and it is raised here rather than let
    // df[mask] run over it.
    if (PyErr_Occurred()) throw_error_already_set();
    // Masks that miss the fast path, such as one with a different index object or a non-bool
    // dtype, go through label-aligned boolean indexing.
    return df[mask].attr("copy")();
}

nb::object filter_result(nb::handle df, nb::handle mask, nb::handle return_mask) {
    nb::object result = selected_rows(df, mask);
    if (!truthy(return_mask)) return result;
    nb::dict out;
    out["result"] = result;
    // to_frame needs a Series mask and gives it as a one-column frame next to the result.
    out["mask"] = mask.attr("to_frame")();
    return out;
}

nb::object ordering_filter(nb::handle df, nb::handle column, nb::handle value,
                           nb::handle return_mask, int op) {
    require_filter_column(df, column);
    // The bound is coerced once, then compared with the whole column.
    nb::object bound = coerce_filter_value(df, column, value);
    return filter_result(df, compare(df[column], bound, op), return_mask);
}

nb::object filter_less_than(nb::handle df, nb::handle column, nb::handle value,
                            nb::handle return_mask) {
    return ordering_filter(df, column, value, return_mask, Py_LT);
}

nb::object filter_greater_than(nb::handle df, nb::handle column, nb::handle value,
                               nb::handle return_mask) {
    return ordering_filter(df, column, value, return_mask, Py_GT);
}

nb::object filter_in_range(nb::handle df, nb::handle column, nb::handle min_value,
                           nb::handle max_value, nb::handle return_mask) {
    require_filter_column(df, column);
    nb::object series = df[column];
    // Each bound is coerced on its own; both ends are inclusive, and a min above the max leaves no
    // rows.
    nb::object lo = coerce_filter_value(df, column, min_value);
    nb::object above = compare(series, lo, Py_GE);
    nb::object hi = coerce_filter_value(df, column, max_value);
    nb::object below = compare(series, hi, Py_LE);
    // PyNumber_And is the element-wise & of the two boolean Series.
    nb::object mask = steal_or_throw(PyNumber_And(above.ptr(), below.ptr()));
    return filter_result(df, mask, return_mask);
}

// Equality filters compare numeric columns with float(value) when the value
// reads as a number, and with the value as given otherwise.
nb::object equality_value(nb::handle series, nb::handle value) {
    try {
        // On a numeric column "3" becomes 3.0 and matches 3; a value that float() refuses, such as
        // "abc", is compared as given instead.
        if (truthy(pd::is_numeric_dtype(series.attr("dtype")))) return to_float(value);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    }
    // Non-numeric columns always compare with the value as given, so "3" does not match a stored
    // int 3 there.
    return nb::borrow(value);
}

nb::object equality_filter(nb::handle df, nb::handle column, nb::handle value,
                           nb::handle return_mask, int op) {
    require_filter_column(df, column);
    nb::object series = df[column];
    nb::object mask = compare(series, equality_value(series, value), op);
    return filter_result(df, mask, return_mask);
}

nb::object filter_equal(nb::handle df, nb::handle column, nb::handle value, nb::handle return_mask) {
    return equality_filter(df, column, value, return_mask, Py_EQ);
}

nb::object filter_not_equal(nb::handle df, nb::handle column, nb::handle value,
                            nb::handle return_mask) {
    return equality_filter(df, column, value, return_mask, Py_NE);
}

// The annotation shared by every filter: a frame, or a dict with result and mask when return_mask
// is set.
constexpr const char* filtered = "Union[pd.DataFrame, Dict[str, Any]]";

}  // namespace

void register_filters(nb::module_& m) {
    def(m, "calculate_min", calculate_min,
        {{"df", "pd.DataFrame", nullptr}, {"column", "str", nullptr}, {"input_list", "list", nullptr}},
        "float", "Smallest value of a DataFrame column, or of a list.");
    def(m, "calculate_max", calculate_max,
        {{"df", "pd.DataFrame", nullptr}, {"column", "str", nullptr}, {"input_list", "list", nullptr}},
        "float", "Largest value of a DataFrame column, or of a list.");
    // Exposed with a leading underscore so the bound coercion can be called on its own.
    def(m, "_coerce_filter_value", coerce_filter_value,
        {{"df", "pd.DataFrame"}, {"column", "str"}, {"value", "float"}}, nullptr,
        "The bound a column is compared with: a float, or nanoseconds since the epoch as a "
        "Timestamp for datetime columns.");
    def(m, "filter_less_than", filter_less_than,
        {{"df", "pd.DataFrame"}, {"column", "str"}, {"value", "float"}, {"return_mask", "bool", false}},
        filtered, "Rows whose value in `column` is below `value`.");
    def(m, "filter_greater_than", filter_greater_than,
        {{"df", "pd.DataFrame"}, {"column", "str"}, {"value", "float"}, {"return_mask", "bool", false}},
        filtered, "Rows whose value in `column` is above `value`.");
    def(m, "filter_in_range", filter_in_range,
        {{"df", "pd.DataFrame"}, {"column", "str"}, {"min_value", "float"}, {"max_value", "float"},
         {"return_mask", "bool", false}},
        filtered, "Rows whose value in `column` lies between the two bounds, both included.");
    def(m, "filter_equal", filter_equal,
        {{"df", "pd.DataFrame"}, {"column", "str"}, {"value", "str"}, {"return_mask", "bool", false}},
        filtered, "Rows whose value in `column` equals `value`.");
    def(m, "filter_not_equal", filter_not_equal,
        {{"df", "pd.DataFrame"}, {"column", "str"}, {"value", "str"}, {"return_mask", "bool", false}},
        filtered, "Rows whose value in `column` differs from `value`.");
}

}  // namespace vantorel::library
