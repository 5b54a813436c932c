// Internal declarations of vantorel.connectors.orvo, shared by its source files.
#pragma once

#include "vantorel/common.hpp"

namespace vantorel::orvo {

extern Logger log;
constexpr const char* module_name = "vantorel.connectors.orvo";

// Names of the module namespace (CacheProxy, MetadataExtractor, ...) are
// looked up per call, as a Python module would: module_attr(module_name, ...).

// `for item in iterable`, one strong reference at a time.
template <typename F>
void for_each(nb::handle iterable, F&& f) {
    nb::object iterator = steal_or_throw(PyObject_GetIter(iterable.ptr()));
    while (PyObject* raw = PyIter_Next(iterator.ptr())) {
        nb::object item = nb::steal(raw);
        f(item);
    }
    if (PyErr_Occurred()) throw_error_already_set();
}
// The project behind a catalog (its `cg`), or None.
nb::object project_of(nb::handle catalog);

nb::object compute_allow_list(nb::handle self);

void register_proxy(nb::module_& m);
void register_connector(nb::module_& m);
void register_mapping(nb::module_& m);
void register_datas(nb::module_& m, nb::dict& ns);

}  // namespace vantorel::orvo
