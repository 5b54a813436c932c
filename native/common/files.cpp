/*
 * Forwards native file operations to functions of the Python module vantorel.security, which
 * security() looks up by name on each call, so the path rules stay in that one module. Most
 * wrappers pass their arguments straight through and turn a truthy result into a bool.
 * write_replacing drives the replacing context manager by hand: it enters it, runs the writer on
 * the object __enter__ returns, and then calls __exit__ with either the current error or three
 * Nones.
 */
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
    // Reached only when write returned normally; the None triple tells the manager no error
    // occurred.
    guard.attr("__exit__")(nb::none(), nb::none(), nb::none());
}

nb::object read_workspace_file(nb::handle path, nb::handle root, const char* what) {
    return security("read_file")(path, root, nb::arg("what") = what);
}

void move_beneath(nb::handle source, nb::handle target, nb::handle root) { security("move")(source, target, root); }

nb::object hold_folder(nb::handle path, nb::handle root, bool create) {
    return security("hold_folder")(path, root, nb::arg("create") = create);
}

nb::object checked_folder(nb::handle path, nb::handle root) { return security("checked_folder")(path, root); }

// The helper's result is judged by its truth value through truthy, not compared with True.
bool is_plain_file(nb::handle path, nb::handle root) { return truthy(security("is_plain_file")(path, root)); }

bool remove_empty_folder(nb::handle path, nb::handle root) {
    return truthy(security("remove_empty_folder")(path, root));
}

void require_file(nb::handle path, nb::handle root) { security("require_file")(path, root); }

bool is_workspace_own(nb::handle path, nb::handle workspace) {
    return truthy(security("is_workspace_own")(path, workspace));
}

nb::object workspace_own_names() { return security("WORKSPACE_OWN_NAMES"); }

bool is_inside(nb::handle path, nb::handle folder, bool follow_links) {
    return truthy(security("is_inside")(path, folder, nb::arg("follow_links") = follow_links));
}

nb::object open_file(nb::handle path, nb::handle root, const char* what) {
    return security("open_file")(path, root, nb::arg("what") = what);
}

void check_input(nb::handle path) { security("check_input")(path); }

nb::object safe_path(nb::handle path) { return security("safe_path")(path); }

nb::object sanitize_filename(nb::handle name) { return security("sanitize_filename")(name); }

nb::object safe_path_function() { return security("safe_path"); }

nb::object sanitize_filename_function() { return security("sanitize_filename"); }

}  // namespace vantorel
