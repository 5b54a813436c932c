// CacheProxy: a project read as a Kedro data catalog. It lists what the project
// can show and loads through the project's own cached loader; any other
// attribute is the project's real catalog's.
#include "orvo.hpp"

namespace vantorel::orvo {
namespace {

// The project without the delegation: an instance made without __init__
// (copy, unpickling) ends in AttributeError, never in recursion.
nb::object project(nb::handle self) {
    nb::str name("cg");
    // Generic lookup reads only the instance and its class, so the __getattr__ below is never
    // consulted. That matters because get_attribute itself calls project.
    return steal_or_throw(PyObject_GenericGetAttr(self.ptr(), name.ptr()));
}

nb::object init(nb::handle self, nb::handle vantorel_instance) {
    // Stored through an ordinary setattr, where project's generic lookup later finds it.
    self.attr("cg") = vantorel_instance;
    return nb::none();
}

nb::object load(nb::handle self, nb::handle name) { return project(self).attr("get_dataset")(name); }

nb::object list_names(nb::handle self) {
    nb::object cg = project(self);
    // Seeded as a set from list_data(), so a name coming from several sources appears only once.
    nb::object names = steal_or_throw(PySet_New(cg.attr("list_data")().ptr()));
    nb::object spec = cg.attr("spec");
    auto add = [&](nb::handle name) {
        if (PySet_Add(names.ptr(), name.ptr()) < 0) throw_error_already_set();
    };
    for_each(spec.attr("nodes"), [&](nb::handle node) {
        for_each(node.attr("output_ports"), [&](nb::handle port) {
            // Only visible output ports are added. Inputs below are added whatever their
            // visibility.
            if (truthy(port.attr("visibility"))) add(spec.attr("get_name")(port.attr("id")));
        });
    });
    for_each(spec.attr("inputs"), [&](nb::handle input) { add(spec.attr("get_name")(input.attr("id"))); });
    // The project's data-cache keys add names that the sources above did not report.
    for_each(cg.attr("_data_cache").attr("keys")(), [&](nb::handle key) {
        int held = PySet_Contains(names.ptr(), key.ptr());
        if (held < 0) throw_error_already_set();
        if (!held) add(key);
    });
    // The list follows the set's iteration order, which is why the docstring promises no order.
    return new_list(names);
}

// Each of keys, __contains__ and __iter__ rebuilds the whole listing on every call.
nb::object keys(nb::handle self) { return list_names(self); }

nb::object has_name(nb::handle self, nb::handle name) {
    return nb::bool_(contains(list_names(self), name));
}

// The iterator runs over a fresh list, so changes to the project during iteration do not affect
// it.
nb::object iterate(nb::handle self) { return steal_or_throw(PyObject_GetIter(list_names(self).ptr())); }

nb::object get_attribute(nb::handle self, nb::handle name) {
    // _get_catalog is called on every lookup that falls through to here. An AttributeError from
    // the catalog propagates to the caller as it is.
    nb::object catalog = project(self).attr("_get_catalog")();
    return steal_or_throw(PyObject_GetAttr(catalog.ptr(), name.ptr()));
}

}  // namespace

void register_proxy(nb::module_& m) {
    nb::object name = m.attr("__name__");
    nb::dict ns;
    ns["__init__"] = make_function(name, "__init__", init, {{"self"}, {"vantorel_instance", "Vantorel"}}, nullptr,
                                   "Keep the project in `cg`.", "CacheProxy.__init__");
    ns["load"] = make_function(name, "load", load, {{"self"}, {"name", "str"}}, "Any",
                               "The project's get_dataset(name).", "CacheProxy.load");
    ns["list"] = make_function(name, "list", list_names, {{"self"}}, "List[str]",
                               "Distinct names: the project's list_data(), visible output ports, inputs and "
                               "data-cache keys, in no defined order.",
                               "CacheProxy.list");
    ns["keys"] = make_function(name, "keys", keys, {{"self"}}, "List[str]", "Same as list().", "CacheProxy.keys");
    ns["__contains__"] = make_function(name, "__contains__", has_name, {{"self"}, {"name", "str"}}, "bool",
                                       "Whether list() holds the name.", "CacheProxy.__contains__");
    ns["__iter__"] = make_function(name, "__iter__", iterate, {{"self"}}, nullptr,
                                   "An iterator over a snapshot of list().", "CacheProxy.__iter__");
    ns["__getattr__"] = make_function(name, "__getattr__", get_attribute, {{"self"}, {"name", "str"}}, nullptr,
                                      "The attribute of the project's Kedro catalog.", "CacheProxy.__getattr__");
    m.attr("CacheProxy") = make_class(nb::str(module_name), "CacheProxy",
        "A project read as a Kedro data catalog: `list()` names every dataset it can show, `load(name)` "
        "goes through the project's cached loader, any other attribute is the project's catalog's.", ns);
}

}  // namespace vantorel::orvo
