// vantorel.vantorel: the project object of one workspace and its transform graph.
#include "vantorel/unlocked.hpp"
#include "core.hpp"

#include <initializer_list>

namespace {

using namespace vantorel;
using namespace vantorel::core;

// `import a.b.c as name` / `from a.b import name`, bound in the module.
void bind_module(nb::module_& m, const char* as, const char* module) { m.attr(as) = import_module(module); }

// `from module import a, b`.
void bind_names(nb::module_& m, const char* module, std::initializer_list<const char*> names) {
    // Each name is looked up in the module on its own, so a missing name raises before the later
    // ones are bound.
    for (const char* name : names) m.attr(name) = import_name(module, name);
}

// Builds the Vantorel class from one namespace dict: each add_* call puts its members into ns, and
// class constants go in as plain entries beside them.
nb::object project_class() {
    nb::dict ns;
    add_construction_members(ns);
    add_run_member(ns);
    add_rebuild_id_map(ns);
    // Catalog name endings for the parquet and JSON forms, stored as an immutable tuple class
    // constant.
    nb::object suffixes = nb::make_tuple("#parquet", "#json");
    ns["_CATALOG_SUFFIXES"] = suffixes;
    add_dataset_members(ns);
    add_update_from_spec(ns);
    add_xml_writer(ns);
    add_edit_members(ns);
    add_listener_members(ns);
    add_purge_member(ns);
    add_lifecycle_members(ns);
    add_query_members(ns);
    add_give_id(ns);
    add_cleanup_members(ns);
    nb::set non_processable;
    // Upper-case spreadsheet format names collected in a set, put into the namespace before
    // add_non_processable_cleanup adds its members.
    for (const char* word : {"XLSX", "XLS", "ODS", "XLSM"}) non_processable.add(nb::str(word));
    ns["_NON_PROCESSABLE_FORMATS"] = non_processable;
    add_non_processable_cleanup(ns);
    add_promotion_members(ns);
    return make_class(nb::str(module_name), "Vantorel",
        "The project object of one workspace: its spec (the transform graph), in-memory inputs, "
        "listeners and caches, and the generated Kedro project.\n\n"
        "Graph edits (add_input, add_node, remove_node, remove_input, leaf promotion) change the "
        "spec in memory and regenerate the Kedro project under <workspace>/pipeline; the spec file "
        "is not written. export_to_xml(<workspace>/vantorel.xml) saves them: without it they are "
        "lost when the object goes, and the next Vantorel object of the workspace reads the older "
        "file. An edit that raises leaves the project as it was.\n\n"
        "An object is for one thread at a time. Runs of different projects in one process take turns: "
        "each holds a process-wide lock, re-entrant within its thread, while it works in the shared "
        "working directory and module table.", ns);
}

}  // namespace

NB_MODULE(vantorel, m) {
    vantorel::watch_exit();  // first: see unlocked.hpp
    m.doc() = "The pipeline core: the project object Vantorel and the working-directory guard pushd.";
    // Each standard module is bound under its own name, as `import os` would bind it.
    for (const char* name : {"os", "contextlib", "logging", "hashlib", "sys", "json"})
        bind_module(m, name, name);
    bind_names(m, "pathlib", {"Path"});
    bind_names(m, "typing", {"Any", "Callable", "Dict", "Optional", "Union", "List", "Tuple"});
    bind_module(m, "pd", "pandas");
    bind_names(m, "lxml", {"etree"});
    // Kedro reads its logging configuration once, when it is first imported.
    silence_kedro_logging(m);
    // The first Kedro import comes only here, after KEDRO_LOGGING_CONFIG has been set in the
    // environment.
    bind_names(m, "kedro.io", {"DataCatalog"});
    bind_names(m, "kedro.framework.session", {"KedroSession"});
    bind_names(m, "kedro.runner", {"SequentialRunner"});
    bind_names(m, "kedro.framework.startup", {"bootstrap_project"});
    // The spec parser and the spec types are module attributes here; load, update_from_spec and
    // __init__ fetch VantorelSpecParser and VantorelSpec through module_attr.
    bind_names(m, "vantorel.parser", {"VantorelSpecParser", "InputSpec", "NodeSpec", "OutputSpec",
                                      "VantorelSpec", "InputPortSpec", "OutputPortSpec"});
    bind_names(m, "vantorel.wrapper", {"ManagedProjectBuilder"});
    bind_names(m, "vantorel.library", {"TRANSFORM_REGISTRY"});
    bind_names(m, "vantorel.metadata", {"Metadata"});
    m.attr("safe_path") = safe_path_function();
    m.attr("logger") = logger().get();
    bind_working_directory_guard(m);
    // CacheProxy stays reachable only under the private name _CacheProxy: it is bound, copied, and
    // the public name is deleted.
    bind_names(m, "vantorel.connectors", {"CacheProxy"});
    m.attr("_CacheProxy") = m.attr("CacheProxy");
    nb::delattr(m, "CacheProxy");
    // The class is built last, after every module attribute its members fetch by name.
    m.attr("Vantorel") = project_class();
    // ProjectRunner is derived from the SequentialRunner bound above, so that binding has to come
    // first.
    m.attr("ProjectRunner") = project_runner_class(m.attr("SequentialRunner"));
}
