/*
 * Closes a resource, keeping any pending Python error and discarding any error raised by close
 * itself.
 */
#include "vantorel/closing.hpp"

namespace vantorel {

void close_quietly(nb::handle resource) noexcept {
    nb::error_scope keep_pending;
    PyObject* closed = PyObject_CallMethod(resource.ptr(), "close", nullptr);
    Py_XDECREF(closed);
    PyErr_Clear();
}

}  // namespace vantorel
