// Construction of the project object, its path properties, the cached Kedro
// catalog, the transform-graph XSD, and the upkeep of the generated project:
// its fingerprint, its regeneration and the purge of its modules.
#include "core.hpp"
#include "vantorel/unlocked.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

namespace vantorel::core {
namespace {

LazyAttr hashlib_sha256{"hashlib", "sha256"};

nb::object path_of(nb::handle value) { return module_attr(module_name, "Path")(value); }

// --- members -----------------------------------------------------------------------

nb::object init(nb::handle self, nb::handle xml_spec, nb::handle external_inputs,
                nb::handle workspace_path, nb::handle kedro_viz) {
    nb::object workspace = truthy(workspace_path) ? path_of(workspace_path) : nb::none();
    set(self, names::workspace_path, workspace);
    set(self, names::external_inputs, truthy(external_inputs) ? nb::borrow(external_inputs) : nb::dict());
    set(self, names::kedro_viz, kedro_viz);
    set(self, names::listeners, nb::list());
    set(self, names::data_cache, nb::dict());
    set(self, names::spec_hash, nb::none());
    set(self, names::last_run_hash, nb::none());
    set(self, names::id_name_map, nb::dict());
    set(self, names::catalog_instance, nb::none());

    nb::object spec_source = nb::borrow(xml_spec);
    if (xml_spec.is_none() && !workspace.is_none()) {
        nb::object default_xml = workspace / nb::str("vantorel.xml");
        if (truthy(default_xml.attr("exists")())) {
            logger().info("Auto-detected existing spec at %s", default_xml);
            spec_source = default_xml;
        }
    }
    nb::object spec = truthy(spec_source) ? module_attr(module_name, "VantorelSpecParser").attr("parse")(spec_source)
                                          : new_empty_spec();
    set(self, names::spec, spec);
    set(self, names::transform_registry, steal_or_throw(PyDict_Copy(module_attr(module_name, "TRANSFORM_REGISTRY").ptr())));

    // A workspace may come from anyone: its generated project is made to match
    // what the builder writes from this spec, whatever lies on disk.
    if (!workspace.is_none()) ensure_wrapper(self);
    return nb::none();
}

nb::object datasets_metadata(nb::handle self) {
    nb::object workspace = get(self, names::workspace_path);
    if (!truthy(workspace)) return nb::none();
    return module_attr(module_name, "Metadata")(workspace);
}

nb::object data_dir(nb::handle self) {
    return get(self, names::workspace_path) / nb::str("pipeline") / nb::str("data");
}

nb::object inputs_dir(nb::handle self) { return self.attr("_data_dir") / nb::str("inputs"); }

// SHA-256 of the spec file's text (or the spec's text form) followed by the
// modification times of the input files that exist.
nb::object get_project_hash(nb::handle self) {
    nb::object workspace = get(self, names::workspace_path);
    nb::object spec = get(self, names::spec);
    bool has_workspace = !workspace.is_none() && truthy(workspace);
    nb::object text;
    if (has_workspace) {
        nb::object spec_file = workspace / nb::str("vantorel.xml");
        if (truthy(spec_file.attr("exists")())) {
            try {
                text = read_workspace_file(spec_file, workspace, "Spec file").attr("decode")("utf-8");
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
        }
    }
    if (!text.is_valid()) text = str_of(spec);
    nb::object digest = hashlib_sha256(steal_or_throw(PyUnicode_AsUTF8String(text.ptr())));

    // Gather the locations as file-system bytes, then look the files up without
    // the GIL: one stat per input, no file is opened.
    std::string base;
    if (has_workspace) {
        nb::object encoded = steal_or_throw(PyUnicode_EncodeFSDefault(str_of(workspace).ptr()));
        base.assign(PyBytes_AS_STRING(encoded.ptr()), PyBytes_GET_SIZE(encoded.ptr()));
    }
    nb::handle fspath = import_module("os").attr("fspath");
    std::vector<std::string> paths;
    for (nb::handle input : snapshot(get(spec, names::inputs))) {
        nb::object location = get(input, names::location);
        if (!truthy(location)) continue;
        nb::object text_path = fspath(location);
        if (!PyUnicode_Check(text_path.ptr())) text_path = steal_or_throw(PyUnicode_DecodeFSDefaultAndSize(
            PyBytes_AS_STRING(text_path.ptr()), PyBytes_GET_SIZE(text_path.ptr())));
        nb::object encoded = steal_or_throw(PyUnicode_EncodeFSDefault(text_path.ptr()));
        std::string path(PyBytes_AS_STRING(encoded.ptr()), PyBytes_GET_SIZE(encoded.ptr()));
        if (path[0] != '/' && has_workspace) path = base + "/" + path;
        // No file can have a NUL in its name: such a location names nothing.
        if (path.find('\0') != std::string::npos) continue;
        paths.push_back(std::move(path));
    }
    std::string times;
    {
        Unlocked release;
        for (const std::string& path : paths) {
            struct stat st;
            if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            long long ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
            times += std::to_string(ns);
        }
    }
    if (!times.empty()) digest.attr("update")(nb::bytes(times.data(), times.size()));
    return digest.attr("hexdigest")();
}

nb::object ensure_wrapper_member(nb::handle self) {
    nb::object workspace = get(self, names::workspace_path);
    if (workspace.is_none() || !truthy(workspace)) return nb::none();
    nb::object builder = module_attr(module_name, "ManagedProjectBuilder")(workspace);
    return builder.attr("build")(get(self, names::spec), get(self, names::transform_registry),
                                 nb::arg("include_viz_hooks") = get(self, names::kedro_viz));
}

nb::object get_catalog(nb::handle self) {
    nb::object cached = get(self, names::catalog_instance);
    if (truthy(cached)) return cached;
    // The catalog names classes to import and files to unpickle: it is taken
    // from what the builder generates now from the spec, in memory, never
    // read back from the project folder, where another process may have
    // renamed another file over it since.
    nb::object generated = ensure_wrapper(self);
    if (generated.is_none()) raise_error(PyExc_TypeError, "A catalog needs the project's workspace; it has none.");
    // The run names each output "<name>#<form>" after a dataset-factory pattern;
    // this catalog also holds every output under its own name, so that it lists
    // them all and reads each by the name get_dataset is given.
    nb::object conf_catalog = import_name("vantorel.wrapper.nodes", "outputs_named")(
        generated.attr("catalog_config")(), generated.attr("records")());
    nb::object catalog = module_attr(module_name, "DataCatalog").attr("from_config")(conf_catalog);
    set(self, names::catalog_instance, catalog);
    return catalog;
}

nb::object get_xsd(nb::handle) {
    nb::object module_file = module_attr(module_name, "__file__");
    nb::object xsd_path = path_of(module_file).attr("parent") / nb::str("TransformGraph.xsd");
    if (truthy(xsd_path.attr("exists")())) return xsd_path.attr("read_text")(nb::arg("encoding") = "utf-8");
    return import_name("vantorel._xsd_data", "get_transformgraph_xsd")();
}

nb::object property(nb::dict& ns, const char* name, const char* qualname, nb::object (*fget)(nb::handle),
                    const char* returns, const char* doc) {
    nb::object f = make_function(nb::str(module_name), name, fget, {{"self"}}, returns, doc, qualname);
    nb::object prop = nb::module_::import_("builtins").attr("property")(f);
    ns[name] = prop;
    return prop;
}

}  // namespace

void add_construction_members(nb::dict& ns) {
    method(ns, "__init__", "Vantorel.__init__", init,
           {{"self"},
            {"xml_spec", "Union[str, Path]", nullptr},
            {"external_inputs", "Dict[str, Any]", nullptr},
            {"workspace_path", "Union[str, Path]", nullptr},
            {"kedro_viz", "bool", true}},
           nullptr, "Opens a workspace (or none) with its spec file, or an empty spec.");
    property(ns, "_datasets_metadata", "Vantorel._datasets_metadata", datasets_metadata, "Optional[Metadata]",
             "The workspace's statistics store, a new object at every access; None without a workspace.");
    property(ns, "_data_dir", "Vantorel._data_dir", data_dir, "Path", "<workspace>/pipeline/data");
    property(ns, "_inputs_dir", "Vantorel._inputs_dir", inputs_dir, "Path", "<workspace>/pipeline/data/inputs");
    method(ns, "_get_project_hash", "Vantorel._get_project_hash", get_project_hash, {{"self"}}, "str",
           "SHA-256 of the spec file (or the spec) and the input files' modification times.");
    method(ns, "_ensure_wrapper", "Vantorel._ensure_wrapper", ensure_wrapper_member, {{"self"}}, "Any",
           "Regenerates the Kedro project of the workspace from the spec; returns what the build generated "
           "(None without a workspace).");
    method(ns, "_get_catalog", "Vantorel._get_catalog", get_catalog, {{"self"}}, "DataCatalog",
           "The Kedro data catalog of the generated project, built once and cached.");
    method(ns, "get_xsd", "Vantorel.get_xsd", get_xsd, {{"self"}}, "str", "The text of the transform-graph XSD.");
}

// --- purge -------------------------------------------------------------------------

namespace {

// What bootstrapping a generated project puts on the import path: <workspace>/pipeline/src.
bool is_generated_source_folder(nb::handle entry) {
    if (!PyUnicode_Check(entry.ptr())) return false;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(entry.ptr(), &size);
    if (!text) {
        PyErr_Clear();
        return false;
    }
    std::string path(text, size);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    static const std::string tail = "pipeline/src";
    if (path == tail) return true;
    return path.size() > tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0 &&
           path[path.size() - tail.size() - 1] == '/';
}

nb::object purge() {
    purge_wrapper_modules();
    return nb::none();
}

}  // namespace

void purge_wrapper_modules() {
    ProcessLock lock;  // never while another thread's run imports the package
    nb::object sys = import_module("sys");
    nb::object modules = sys.attr("modules");
    nb::str prefix("viz_wrapper");
    std::vector<nb::object> doomed;
    for (nb::handle key : snapshot(steal_or_throw(PyMapping_Keys(modules.ptr())))) {
        if (!PyUnicode_Check(key.ptr())) continue;
        int starts = static_cast<int>(PyUnicode_Tailmatch(key.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1));
        if (starts < 0) throw_error_already_set();
        if (starts) doomed.push_back(nb::borrow(key));
    }
    for (const nb::object& key : doomed)
        if (PyObject_DelItem(modules.ptr(), key.ptr()) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_error_already_set();
            PyErr_Clear();
        }
    nb::object path = sys.attr("path");
    nb::list kept;
    for (nb::handle entry : snapshot(path))
        if (!is_generated_source_folder(entry)) kept.append(entry);
    // In place: others hold the same list object.
    if (PySequence_SetSlice(path.ptr(), 0, PY_SSIZE_T_MAX, kept.ptr()) < 0) throw_error_already_set();
}

void add_purge_member(nb::dict& ns) {
    nb::object f = make_function(nb::str(module_name), "_purge_wrapper_modules", purge, {}, nullptr,
                                 "Forgets the generated project's modules and its source folder on the import path.",
                                 "Vantorel._purge_wrapper_modules");
    ns["_purge_wrapper_modules"] = nb::module_::import_("builtins").attr("staticmethod")(f);
}

}  // namespace vantorel::core
