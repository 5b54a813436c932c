// Module look-ups and printing shared by the gridkit functions.
#include "gridkit.hpp"

namespace vantorel::gridkit {
namespace {

LazyAttr builtin_print{"builtins", "print"};

}  // namespace

// prefix names a module attribute such as "INFO", not the printed text; the attribute's value,
// "[INFO]" as bound at import, is printed before the message, separated by print's default space.
void print_prefixed(const char* prefix, nb::handle message) {
    nb::object value = module_attr(module_name, prefix);
    builtin_print(value, message);
}

void print_text(nb::handle text) { builtin_print(text); }

// DIM_SAMPLE is read on every call, so a reassigned module value takes effect; any sequence whose
// first two items convert to integers works.
std::pair<long long, long long> dim_sample() {
    nb::object dims = module_attr(module_name, "DIM_SAMPLE");
    nb::object rows = steal_or_throw(PySequence_GetItem(dims.ptr(), 0));
    nb::object cols = steal_or_throw(PySequence_GetItem(dims.ptr(), 1));
    return {as_long_long(rows), as_long_long(cols)};
}

nb::object error_text(nb::python_error& e) { return str_of(e.value()); }

// Only a tuple of exactly two items is accepted; a Series, whose shape has one item, raises
// TypeError here.
std::pair<long long, long long> frame_shape(nb::handle df) {
    nb::object shape = steal_or_throw(PyObject_GetAttrString(df.ptr(), "shape"));
    if (!PyTuple_Check(shape.ptr()) || PyTuple_GET_SIZE(shape.ptr()) != 2)
        raise_error(PyExc_TypeError, "expected a DataFrame with a two-dimensional shape, got %R",
                    shape.ptr());
    nb::object rows = nb::borrow(PyTuple_GET_ITEM(shape.ptr(), 0));
    nb::object cols = nb::borrow(PyTuple_GET_ITEM(shape.ptr(), 1));
    return {as_long_long(rows), as_long_long(cols)};
}

}  // namespace vantorel::gridkit
