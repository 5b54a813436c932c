// The function catalogue: built from the XSD file beside the module (or the
// packaged text when the file is absent), cached in the module's globals and
// queried by function name and port type.
//
// The cache is keyed by the file's path and modification time, so that a file
// elsewhere that happens to share the time is read rather than answered with
// the catalogue of another file. While the file is absent the key is None:
// every absent path means the same packaged text.
#include "specindex.hpp"

#include <cerrno>

namespace vantorel::specindex {
namespace {

LazyAttr os_stat{"os", "stat"};
LazyAttr path_dirname{"os.path", "dirname"};
LazyAttr path_join{"os.path", "join"};

LazyAttr parse_document{"lxml.etree", "parse"};
LazyAttr parse_text{"lxml.etree", "fromstring"};
LazyAttr element_type{"lxml.etree", "_Element"};

LazyStr s_exists{"exists"}, s_stat{"stat"}, s_st_mtime{"st_mtime"}, s_getroot{"getroot"},
    s_iterchildren{"iterchildren"}, s_encode{"encode"}, s_utf8{"utf-8"},
    s_file{"__file__"}, s_xsd_name{"TransformGraph.xsd"};
LazyStr g_cache{"_catalogue_cache"}, g_mtime{"_xsd_mtime"}, g_path{"_xsd_path"},
    g_default_path{"_default_xsd_path"};
LazyStr k_functions{"functions"}, k_types{"types"};
LazyStr t_complex_type{"{http://www.w3.org/2001/XMLSchema}complexType"};

// The module's namespace, where the cache lives; looked up per call so that a
// re-imported module keeps its own state.
struct ModuleState {
    nb::object module;
    nb::handle globals;

    ModuleState() {
        static LazyStr name{"vantorel.specindex"};
        // Straight from sys.modules: PyImport_GetModule also asks the module's
        // spec whether it is still initialising, which costs more than the rest.
        PyObject* m = PyDict_GetItemWithError(PyImport_GetModuleDict(), name.get().ptr());
        if (m && PyModule_Check(m)) {
            module = nb::borrow(m);
        } else {
            if (PyErr_Occurred()) throw_error_already_set();
            module = import_module("vantorel.specindex");
        }
        globals = PyModule_GetDict(module.ptr());
        if (!globals.ptr()) throw_error_already_set();
    }

    // A global that has been deleted reads as None.
    nb::object get(nb::handle key) const {
        PyObject* value = PyDict_GetItemWithError(globals.ptr(), key.ptr());
        if (!value) {
            if (PyErr_Occurred()) throw_error_already_set();
            return nb::none();
        }
        return nb::borrow(value);
    }

    void set(nb::handle key, nb::handle value) const {
        if (PyDict_SetItem(globals.ptr(), key.ptr(), value.ptr()) < 0) throw_error_already_set();
    }
};

// The text of TransformGraph.xsd in the folder of the module file, made once
// per module.
nb::object default_path(const ModuleState& state) {
    nb::object path = state.get(g_default_path);
    if (!path.is_none()) return path;
    nb::object folder = path_dirname(state.get(s_file));
    path = path_join(folder, s_xsd_name.get());
    state.set(g_default_path, path);
    return path;
}

// Where the XSD comes from: the module's own file, named by its text and asked
// with one os.stat per question, or a path object of the caller, asked through
// its exists() and stat().
struct XsdSource {
    nb::object path;
    bool own;

    // The modification time, or None when the file is absent.
    nb::object mtime() const {
        if (!own) {
            if (!truthy(call_method(path, s_exists))) return nb::none();
            return call_method(path, s_stat).attr(s_st_mtime);
        }
        try {
            return os_stat(path).attr(s_st_mtime);
        } catch (nb::python_error& error) {
            // Absent as pathlib's exists() sees it: these errors mean no file,
            // any other propagates.
            if (!error.matches(PyExc_OSError)) throw;
            nb::object code = getattr_or(error.value(), "errno", nb::none());
            int overflow = 0;
            long number = PyLong_Check(code.ptr()) ? PyLong_AsLongAndOverflow(code.ptr(), &overflow) : -1;
            if (number == -1 && PyErr_Occurred()) throw_error_already_set();
            for (long absent : {ENOENT, ENOTDIR, EBADF, ELOOP})
                if (!overflow && number == absent) return nb::none();
            throw;
        }
    }

    bool exists() const { return own ? !mtime().is_none() : truthy(call_method(path, s_exists)); }
    nb::object text() const { return own ? path : nb::object(str_of(path)); }
};

nb::object packaged_document() {
    nb::object getter = import_name("vantorel._xsd_data", "get_transformgraph_xsd");
    nb::object text = steal_or_throw(PyObject_CallNoArgs(getter.ptr()));
    nb::object data = call_method(text, s_encode, s_utf8);
    return parse_text(data, safe_xml_parser());
}

nb::object build_catalogue(const XsdSource& source) {
    nb::object document;
    if (source.exists())
        document = parse_document(source.text(), safe_xml_parser());
    else
        document = packaged_document();

    nb::object root = document;
    int is_element = PyObject_IsInstance(document.ptr(), element_type.get().ptr());
    if (is_element < 0) throw_error_already_set();
    if (!is_element) root = call_method(document, s_getroot);

    nb::dict functions;
    nb::object children = call_method(root, s_iterchildren, t_complex_type);
    nb::object it = steal_or_throw(PyObject_GetIter(children.ptr()));
    while (PyObject* item = PyIter_Next(it.ptr())) {
        nb::object complex_type = nb::steal(item);
        nb::object found = extract_function(complex_type, root);
        if (truthy(found) && PyDict_Update(functions.ptr(), found.ptr()) < 0) throw_error_already_set();
    }
    if (PyErr_Occurred()) throw_error_already_set();

    nb::dict catalogue;
    catalogue[k_functions.get()] = functions;
    catalogue[k_types.get()] = extract_types(root);
    return catalogue;
}

nb::object catalogue_functions(nb::handle xsd_path) {
    nb::dict empty;
    return get_or(load_catalogue(xsd_path), k_functions, empty);
}

nb::object get_function_spec(nb::handle function_name, nb::handle xsd_path) {
    return get_or(catalogue_functions(xsd_path), function_name, nb::none());
}

nb::object get_port_type_info(nb::handle port_type, nb::handle xsd_path) {
    nb::dict empty;
    nb::object types = get_or(load_catalogue(xsd_path), k_types, empty);
    return get_or(types, port_type, nb::none());
}

nb::object list_functions(nb::handle xsd_path) {
    nb::object functions = catalogue_functions(xsd_path);
    if (PyDict_CheckExact(functions.ptr())) return steal_or_throw(PyDict_Keys(functions.ptr()));
    return steal_or_throw(PySequence_List(call_method(functions, nb::str("keys")).ptr()));
}

nb::object load_function_catalogue_from_xsd(nb::handle xsd_path) { return load_catalogue(xsd_path); }

nb::object clear_cache() {
    ModuleState state;
    nb::object old = state.get(g_cache);  // released after the globals are consistent
    state.set(g_cache, nb::none());
    state.set(g_path, nb::none());
    state.set(g_mtime, nb::none());
    return nb::none();
}

}  // namespace

nb::object load_catalogue(nb::handle xsd_path) {
    ModuleState state;
    XsdSource source = xsd_path.is_none() ? XsdSource{default_path(state), true}
                                          : XsdSource{nb::borrow(xsd_path), false};

    nb::object mtime = source.mtime();
    nb::object key = mtime.is_none() ? nb::none() : source.text();

    nb::object cached = state.get(g_cache);
    if (!cached.is_none() && equal(state.get(g_mtime), mtime) && equal(state.get(g_path), key))
        return cached;

    nb::object catalogue = build_catalogue(source);
    // The old catalogue is released only once all three globals agree, so no
    // finalizer it triggers can see the new catalogue under the old key.
    state.set(g_cache, catalogue);
    state.set(g_path, key);
    state.set(g_mtime, mtime);
    return catalogue;
}

nb::object call_method(nb::handle obj, nb::handle name) {
    return steal_or_throw(PyObject_CallMethodNoArgs(obj.ptr(), name.ptr()));
}

nb::object call_method(nb::handle obj, nb::handle name, nb::handle a) {
    return steal_or_throw(PyObject_CallMethodOneArg(obj.ptr(), name.ptr(), a.ptr()));
}

nb::object call_method(nb::handle obj, nb::handle name, nb::handle a, nb::handle b) {
    PyObject* args[] = {obj.ptr(), a.ptr(), b.ptr()};
    return steal_or_throw(
        PyObject_VectorcallMethod(name.ptr(), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

void register_catalogue(nb::module_& m) {
    def(m, "load_function_catalogue_from_xsd", load_function_catalogue_from_xsd, {{"xsd_path", "Path", nullptr}},
        "Dict[str, Any]",
        "The function catalogue {\"functions\", \"types\"} of the XSD, cached by its path and "
        "modification time. Without a path, TransformGraph.xsd beside this module, or the "
        "packaged schema when that file is absent.");
    def(m, "get_function_spec", get_function_spec, {{"function_name", "str"}, {"xsd_path", "Path", nullptr}},
        "Optional[Dict[str, Any]]", "The spec of one function of the catalogue, or None.");
    def(m, "get_port_type_info", get_port_type_info, {{"port_type", "str"}, {"xsd_path", "Path", nullptr}},
        "Optional[Dict[str, Any]]", "The record of one port type of the catalogue, or None.");
    def(m, "list_functions", list_functions, {{"xsd_path", "Path", nullptr}}, "list",
        "The names of the catalogue's functions, in schema order.");
    def(m, "clear_cache", clear_cache, {}, nullptr, "Forget the cached catalogue; the next query reads the XSD.");
}

}  // namespace vantorel::specindex
