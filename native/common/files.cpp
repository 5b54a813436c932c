#include "vantorel/files.hpp"

#include "vantorel/errors.hpp"

namespace vantorel {

void write_replacing(nb::handle target, nb::handle root, const std::function<void(nb::handle)>& write) {
    nb::object guard = import_module("vantorel.security").attr("replacing")(target, root);
    nb::object temporary = guard.attr("__enter__")();
    // On an error the context manager removes the temporary file and lets the error through.
    try {
        write(temporary);
    } catch (nb::python_error& e) {
        guard.attr("__exit__")(e.type(), e.value(), e.traceback());
        throw;
    } catch (...) {
        restore_current_exception();
        nb::python_error e;
        guard.attr("__exit__")(e.type(), e.value(), e.traceback());
        throw e;
    }
    guard.attr("__exit__")(nb::none(), nb::none(), nb::none());
}

}  // namespace vantorel
