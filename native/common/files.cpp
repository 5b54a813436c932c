#include "vantorel/files.hpp"

#include "vantorel/errors.hpp"

namespace vantorel {
namespace {

nb::object security(const char* name) { return import_module("vantorel.security").attr(name); }

}  // namespace

void write_replacing(nb::handle target, nb::handle root, const std::function<void(nb::handle)>& write,
                     bool replace_links) {
    nb::object guard = security("replacing")(target, root, nb::arg("replace_links") = replace_links);
    nb::object file = guard.attr("__enter__")();
    // On an error the context manager removes the temporary file and lets the error through.
    try {
        write(file);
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

nb::object read_workspace_file(nb::handle path, nb::handle root, const char* what) {
    return security("read_file")(path, root, nb::arg("what") = what);
}

void move_beneath(nb::handle source, nb::handle target, nb::handle root) { security("move")(source, target, root); }

nb::object hold_folder(nb::handle path, nb::handle root) {
    return security("hold_folder")(path, root, nb::arg("create") = true);
}

}  // namespace vantorel
