#include "vantorel/frames.hpp"

namespace vantorel {
namespace {

LazyAttr pd_dataframe{"pandas", "DataFrame"};
LazyAttr pd_series{"pandas", "Series"};

}  // namespace

nb::handle dataframe_type() { return pd_dataframe.get(); }
nb::handle series_type() { return pd_series.get(); }

bool is_dataframe(nb::handle value) {
    int r = PyObject_IsInstance(value.ptr(), dataframe_type().ptr());
    if (r < 0) throw_error_already_set();
    return r == 1;
}

bool has_column(nb::handle df, nb::handle column) {
    nb::object columns = steal_or_throw(PyObject_GetAttrString(df.ptr(), "columns"));
    int found = PySequence_Contains(columns.ptr(), column.ptr());
    if (found < 0) throw_error_already_set();
    return found == 1;
}

void assign_column(nb::handle df, nb::handle key, nb::handle value) {
    nb::object hold_a = nb::borrow(df), hold_b = nb::borrow(df);
    if (PyObject_SetItem(df.ptr(), key.ptr(), value.ptr()) < 0) throw_error_already_set();
}

}  // namespace vantorel
