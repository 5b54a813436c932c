// How the project object takes a new spec or drops it, releases its caches,
// serves as a context manager, and tells its listeners what happened.
#include "core.hpp"

namespace vantorel::core {
namespace {

LazyAttr hashlib_sha256{"hashlib", "sha256"};

void clear_data_cache(nb::handle self) { get(self, names::data_cache).attr("clear")(); }

// --- listeners -----------------------------------------------------------------------

nb::object subscribe(nb::handle self, nb::handle callback) {
    nb::object listeners = get(self, names::listeners);
    int found = PySequence_Contains(listeners.ptr(), callback.ptr());  // identity, then ==
    if (found < 0) throw_error_already_set();
    if (!found) listeners.attr("append")(callback);
    return nb::none();
}

// As list.remove: the length is read again before every comparison, since a
// listener's __eq__ may change the list, and the entry at the position found
// is removed if there still is one.
nb::object unsubscribe(nb::handle self, nb::handle callback) {
    nb::object listeners = get(self, names::listeners);
    for (Py_ssize_t i = 0;; ++i) {
        Py_ssize_t n = PySequence_Size(listeners.ptr());
        if (n < 0) throw_error_already_set();
        if (i >= n) break;
        nb::object entry = steal_or_throw(PySequence_GetItem(listeners.ptr(), i));
        int eq = PyObject_RichCompareBool(entry.ptr(), callback.ptr(), Py_EQ);
        if (eq < 0) throw_error_already_set();
        if (eq) {
            if (PySequence_DelSlice(listeners.ptr(), i, i + 1) < 0) throw_error_already_set();
            break;
        }
    }
    return nb::none();
}

// Listeners may subscribe or unsubscribe while being called: the length is read
// again before every step. Their ordinary errors never reach the operation that
// emits; an interruption or an exit (KeyboardInterrupt, SystemExit) does.
nb::object emit_member(nb::handle self, nb::handle event_type, nb::handle payload) {
    nb::object listeners = get(self, names::listeners);
    for (Py_ssize_t i = 0;; ++i) {
        Py_ssize_t n = PySequence_Size(listeners.ptr());
        if (n < 0) throw_error_already_set();
        if (i >= n) break;
        nb::object listener = steal_or_throw(PySequence_GetItem(listeners.ptr(), i));
        PyObject* args[] = {event_type.ptr(), payload.ptr()};
        PyObject* result = PyObject_Vectorcall(listener.ptr(), args, 2, nullptr);
        if (result) Py_DECREF(result);
        else if (PyErr_ExceptionMatches(PyExc_Exception)) PyErr_Clear();
        else throw_error_already_set();
    }
    return nb::none();
}

// --- spec life cycle -------------------------------------------------------------------

nb::object update_from_spec(nb::handle self, nb::handle xml_spec) {
    nb::object spec = module_attr(module_name, "VantorelSpecParser").attr("parse")(xml_spec);
    set(self, names::spec, spec);
    set(self, names::last_run_hash, nb::none());
    // What was read through the old spec's names: read again through the new ones.
    set(self, names::catalog_instance, nb::none());
    restart_data_cache(self);
    forget_dataset_names(self);
    emit(self, "graph_update", nb::none());
    return nb::none();
}

nb::object close(nb::handle self) {
    clear_data_cache(self);
    set(self, names::catalog_instance, nb::none());
    purge_wrapper_modules();
    return nb::none();
}

nb::object reset_spec(nb::handle self) {
    set(self, names::spec, new_empty_spec());
    clear_data_cache(self);
    nb::object store = self.attr("_datasets_metadata");
    if (!store.is_none()) store.attr("clear")();
    set(self, names::catalog_instance, nb::none());
    set(self, names::last_run_hash, nb::none());
    set(self, names::spec_hash, nb::none());
    forget_dataset_names(self);
    if (truthy(get(self, names::workspace_path))) ensure_wrapper(self);
    emit(self, "graph", nb::dict());
    return nb::none();
}

nb::object enter(nb::handle self) { return nb::borrow(self); }

nb::object exit(nb::handle self, nb::handle, nb::handle, nb::handle) {
    self.attr("close")();
    return nb::bool_(false);
}

bool paths_differ(nb::handle a, nb::handle b) {
    if (a.is_none() || b.is_none()) return !(a.is_none() && b.is_none());
    int eq = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (eq < 0) throw_error_already_set();
    return !eq;
}

// The bytes that decide whether the spec changed: a file's content, or the
// argument's own text in UTF-8 (XML handed in directly, or a name that is not a
// file). A file is read as the parser reads it: never through a link at its
// name, never a FIFO or a device, never more than a workspace file may hold.
nb::object spec_content(nb::handle xml_spec) {
    if (!truthy(xml_spec)) return nb::bytes("", 0);
    nb::object os = import_module("os");
    bool is_name = PyUnicode_Check(xml_spec.ptr()) ||
                   nb::isinstance(xml_spec, import_module("pathlib").attr("PurePath"));
    if (is_name && truthy(os.attr("path").attr("lexists")(xml_spec)))
        return read_workspace_file(xml_spec, nb::none(), "Spec file");
    return steal_or_throw(PyUnicode_AsUTF8String(str_of(xml_spec).ptr()));
}

nb::object load(nb::handle self, nb::handle xml_spec, nb::handle external_inputs, nb::handle workspace_path) {
    nb::object old_workspace = get(self, names::workspace_path);
    if (truthy(workspace_path)) set(self, names::workspace_path, module_attr(module_name, "Path")(workspace_path));
    nb::object workspace = get(self, names::workspace_path);
    bool workspace_changed = paths_differ(old_workspace, workspace);

    nb::object new_hash = hashlib_sha256(spec_content(xml_spec)).attr("hexdigest")();
    nb::object stored = getattr_or(self, names::spec_hash, nb::none());
    int same = PyObject_RichCompareBool(new_hash.ptr(), stored.ptr(), Py_EQ);
    if (same < 0) throw_error_already_set();

    if (!same || workspace_changed) {
        purge_wrapper_modules();
        nb::object spec = truthy(xml_spec) ? module_attr(module_name, "VantorelSpecParser").attr("parse")(xml_spec)
                                           : new_empty_spec();
        // Stored once the parse succeeded: after a parse error the same text
        // must be tried again, not reported as unchanged.
        set(self, names::spec_hash, new_hash);
        set(self, names::spec, spec);
        clear_data_cache(self);
        set(self, names::catalog_instance, nb::none());
        set(self, names::last_run_hash, nb::none());
        forget_dataset_names(self);
        if (truthy(workspace)) ensure_wrapper(self);
        emit(self, "graph", nb::dict());
    } else {
        logger().info("Vantorel spec unchanged.");
    }
    if (truthy(external_inputs)) {
        set(self, names::external_inputs, external_inputs);
        // New in-memory data must not be skipped by the next lazy run.
        set(self, names::last_run_hash, nb::none());
    }
    return nb::none();
}

}  // namespace

void add_update_from_spec(nb::dict& ns) {
    method(ns, "update_from_spec", "Vantorel.update_from_spec", update_from_spec,
           {{"self"}, {"xml_spec", "Union[str, Path]"}}, nullptr,
           "Replaces the spec by a parsed one without regenerating the project.");
}

void add_listener_members(nb::dict& ns) {
    method(ns, "subscribe", "Vantorel.subscribe", subscribe,
           {{"self"}, {"callback", "Callable[[str, Any], None]"}}, nullptr,
           "Adds a listener, called with (event type, payload); a listener already present is not added twice.");
    method(ns, "unsubscribe", "Vantorel.unsubscribe", unsubscribe,
           {{"self"}, {"callback", "Callable[[str, Any], None]"}}, nullptr,
           "Removes the first listener equal to the callback, if any.");
    method(ns, "_emit", "Vantorel._emit", emit_member,
           {{"self"}, {"event_type", "str"}, {"payload", "Any"}}, nullptr,
           "Calls every listener with the event; their errors are swallowed.");
}

void add_lifecycle_members(nb::dict& ns) {
    method(ns, "close", "Vantorel.close", close, {{"self"}}, nullptr,
           "Releases the data cache and the catalog, and forgets the generated project's modules.");
    method(ns, "reset_spec", "Vantorel.reset_spec", reset_spec, {{"self"}}, nullptr,
           "Starts an empty spec: caches, hashes and the statistics store are cleared.");
    method(ns, "__enter__", "Vantorel.__enter__", enter, {{"self"}}, "Vantorel");
    method(ns, "__exit__", "Vantorel.__exit__", exit, {{"self"}, {"exc_type"}, {"exc_val"}, {"exc_tb"}}, "bool");
    method(ns, "load", "Vantorel.load", load,
           {{"self"},
            {"xml_spec", "Union[str, Path]", nullptr},
            {"external_inputs", "Dict[str, Any]", nullptr},
            {"workspace_path", "Union[str, Path]", nullptr}},
           nullptr, "Opens or switches a project: a changed spec or workspace is parsed and regenerated.");
}

}  // namespace vantorel::core
