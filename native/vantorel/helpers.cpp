// Small helpers of the core module: interned names, attribute access, ID texts.
#include "core.hpp"

namespace vantorel::core {

namespace names {
// Attribute names that get and set below look up on the project object and its spec; each wraps
// its text and hands out a Python string through get().
LazyStr workspace_path{"workspace_path"}, external_inputs{"external_inputs"}, kedro_viz{"kedro_viz"},
    listeners{"_listeners"}, data_cache{"_data_cache"}, spec_hash{"_spec_hash"},
    last_run_hash{"_last_run_hash"}, id_name_map{"_id_name_map"}, catalog_instance{"_catalog_instance"},
    spec{"spec"}, transform_registry{"transform_registry"};
LazyStr inputs{"inputs"}, nodes{"nodes"}, outputs{"outputs"}, id{"id"}, label{"label"},
    location{"location"}, format{"format"}, visibility{"visibility"}, url{"url"}, options{"options"},
    type{"type"}, input_ports{"input_ports"}, output_ports{"output_ports"}, name{"name"},
    source_ref{"source_ref"}, value{"value"}, get_name{"get_name"};
}  // namespace names

// A missing attribute raises the pending Python error, AttributeError among others, because
// PyObject_GetAttr returns null and steal_or_throw throws on it.
nb::object get(nb::handle obj, LazyStr& name) {
    return steal_or_throw(PyObject_GetAttr(obj.ptr(), name.get().ptr()));
}

void set(nb::handle obj, LazyStr& name, nb::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.get().ptr(), value.ptr()) < 0) throw_error_already_set();
}

// Converts a value as int() does. "12" gives 12, while "abc" raises ValueError, which is cleared,
// and an empty object comes back so the caller can skip the value. A TypeError or any other error
// still propagates.
nb::object int_or_skip(nb::handle value) {
    PyObject* number = PyNumber_Long(value.ptr());
    if (number) return nb::steal(number);
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw_error_already_set();
    PyErr_Clear();
    return nb::object();
}

// True only for a non-empty dict whose every value is callable, such as {"a": loader}; an empty
// dict, or one plain value, gives false.
bool is_partition_mapping(nb::handle data) {
    if (!PyDict_Check(data.ptr()) || PyDict_Size(data.ptr()) == 0) return false;
    for (nb::handle value : snapshot(data.attr("values")()))
        if (!PyCallable_Check(value.ptr())) return false;
    return true;
}

// Built on first call and shared afterwards; C++ initialises a function-local static once, even
// with several threads.
Logger& logger() {
    static Logger log{module_name};
    return log;
}

nb::object new_empty_spec() { return module_attr(module_name, "VantorelSpec")(); }

void forget_dataset_names(nb::handle self) { set(self, names::id_name_map, nb::dict()); }

// The cache is emptied, then seeded from external_inputs with each input whose format is MEMORY in
// any case and whose id is a key there; it is keyed by the spec's get_name of that id. When
// external_inputs is not a mapping, the cache stays empty.
void restart_data_cache(nb::handle self) {
    nb::object cache = get(self, names::data_cache);
    cache.attr("clear")();
    nb::object spec = get(self, names::spec);
    nb::object external = get(self, names::external_inputs);
    if (!PyMapping_Check(external.ptr())) return;
    for (nb::handle input : snapshot(get(spec, names::inputs))) {
        nb::object word = getattr_or(input, names::format, nb::none());
        if (word.is_none() || !same_text(str_of(word).attr("upper")(), nb::str("MEMORY"))) continue;
        nb::object id_text = str_of(get(input, names::id));
        if (!contains(external, id_text)) continue;
        // PyObject_GetItem reads through the mapping protocol, so any mapping works here, not only
        // a dict.
        cache[get(spec, names::get_name)(id_text)] = steal_or_throw(PyObject_GetItem(external.ptr(), id_text.ptr()));
    }
}

void emit(nb::handle self, const char* event_type, nb::handle payload) {
    self.attr("_emit")(event_type, payload);
}

nb::object ensure_wrapper(nb::handle self) { return self.attr("_ensure_wrapper")(); }

}  // namespace vantorel::core
