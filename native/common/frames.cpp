/*
 * Holds pandas attributes resolved lazily under pd, plus small helpers that work on DataFrames
 * through the C API. Whenever a call fails, these helpers raise the pending Python error as a C++
 * exception.
 */
#include "vantorel/frames.hpp"

#include "vantorel/errors.hpp"

namespace vantorel {

namespace pd {
LazyAttr DataFrame{"pandas", "DataFrame"}, Series{"pandas", "Series"}, Index{"pandas", "Index"},
    NA{"pandas", "NA"}, StringDtype{"pandas", "StringDtype"}, Timedelta{"pandas", "Timedelta"},
    DateOffset{"pandas", "DateOffset"};
LazyAttr concat{"pandas", "concat"}, merge{"pandas", "merge"}, melt{"pandas", "melt"}, cut{"pandas", "cut"},
    qcut{"pandas", "qcut"}, isna{"pandas", "isna"}, notna{"pandas", "notna"},
    to_numeric{"pandas", "to_numeric"}, to_datetime{"pandas", "to_datetime"},
    date_range{"pandas", "date_range"}, infer_freq{"pandas", "infer_freq"},
    json_normalize{"pandas", "json_normalize"}, read_excel{"pandas", "read_excel"};
LazyAttr is_numeric_dtype{"pandas.api.types", "is_numeric_dtype"},
    is_datetime64_any_dtype{"pandas.api.types", "is_datetime64_any_dtype"},
    is_object_dtype{"pandas.api.types", "is_object_dtype"}, is_string_dtype{"pandas.api.types", "is_string_dtype"};
}  // namespace pd

bool is_dataframe(nb::handle value) {
    // A result of -1 means the check raised, and that error is thrown instead of being read as
    // false.
    int r = PyObject_IsInstance(value.ptr(), dataframe_type().ptr());
    if (r < 0) throw_error_already_set();
    return r == 1;
}

nb::tuple values_of(nb::handle obj) {
    nb::object listed = obj.attr("tolist")();
    // Anything other than a real list is rejected before snapshot turns it into the returned
    // tuple.
    if (!PyList_Check(listed.ptr()))
        raise_error(PyExc_TypeError, "tolist() of a '%s' gave a '%s', not a list", Py_TYPE(obj.ptr())->tp_name,
                    Py_TYPE(listed.ptr())->tp_name);
    return snapshot(listed);
}

bool has_column(nb::handle df, nb::handle column) {
    // steal_or_throw takes ownership of the new columns object, or raises if the attribute lookup
    // failed.
    return contains(steal_or_throw(PyObject_GetAttrString(df.ptr(), "columns")), column);
}

void assign_column(nb::handle df, nb::handle key, nb::handle value) {
    nb::object hold_a = nb::borrow(df), hold_b = nb::borrow(df);
    if (PyObject_SetItem(df.ptr(), key.ptr(), value.ptr()) < 0) throw_error_already_set();
}

}  // namespace vantorel
