// Internal declarations of vantorel.vantorel, shared by its source files.
#pragma once

#include "vantorel/common.hpp"

namespace vantorel::core {

inline constexpr const char* module_name = "vantorel.vantorel";

// Interned attribute names of the project object and of the spec records.
namespace names {
extern LazyStr workspace_path, external_inputs, kedro_viz, listeners, data_cache, spec_hash,
    last_run_hash, id_name_map, catalog_instance, spec, transform_registry;
extern LazyStr inputs, nodes, outputs, id, label, location, format, visibility, url, options, type,
    input_ports, output_ports, name, source_ref, value, get_name;
}  // namespace names

// getattr / setattr with an interned name; errors raised as C++ exceptions.
nb::object get(nb::handle obj, LazyStr& name);
void set(nb::handle obj, LazyStr& name, nb::handle value);

// How the catalog hands out a partitioned dataset: a non-empty dict whose
// values are all loaders (callables).
bool is_partition_mapping(nb::handle data);

// int(value) the way the interpreter converts, or an invalid object when the
// conversion raises ValueError; any other error propagates.
nb::object int_or_skip(nb::handle value);

// Adds a method made from a C++ function to the class namespace under `name`.
template <typename... A>
nb::object method(nb::dict& ns, const char* name, const char* qualname, nb::object (*fn)(A...),
                  std::initializer_list<Param> params, const char* returns = nullptr,
                  const char* doc = nullptr) {
    nb::object f = make_function(nb::str(module_name), name, fn, params, returns, doc, qualname);
    ns[name] = f;
    return f;
}

// The log of the core module.
Logger& logger();

// Load-time steps.
void silence_kedro_logging(nb::module_& m);
void bind_working_directory_guard(nb::module_& m);

// Members of the class Vantorel, in the order the class defines them.
void add_construction_members(nb::dict& ns);  // __init__ ... get_xsd
void add_update_from_spec(nb::dict& ns);
void add_xml_writer(nb::dict& ns);            // export_to_xml
void add_edit_members(nb::dict& ns);          // add_input ... remove_input
void add_listener_members(nb::dict& ns);      // subscribe, unsubscribe, _emit
void add_purge_member(nb::dict& ns);          // _purge_wrapper_modules
void add_lifecycle_members(nb::dict& ns);     // close ... load
void add_query_members(nb::dict& ns);         // get_inputs ... find_node_for_output_port
void add_give_id(nb::dict& ns);
void add_run_member(nb::dict& ns);              // run
void add_rebuild_id_map(nb::dict& ns);          // _rebuild_id_map
void add_dataset_members(nb::dict& ns);         // get_dataset ... get_datasets_metadata
void add_cleanup_members(nb::dict& ns);         // _find_output_file, _remove_orphaned_sources
void add_non_processable_cleanup(nb::dict& ns); // _remove_non_processable_inputs
void add_promotion_members(nb::dict& ns);       // _promote_output ... promote_leaves_as_inputs

// Held by a run, and by a purge of the generated package, for their length:
// what they change belongs to the whole process (see process_lock.cpp).
// Re-entrant within a thread; waited for without the GIL.
class ProcessLock {
public:
    ProcessLock();

private:
    Turns::Hold hold_;
};

// Shared steps of the members.
void emit(nb::handle self, const char* event_type, nb::handle payload);
nb::object ensure_wrapper(nb::handle self);
void purge_wrapper_modules();
nb::object new_empty_spec();
// Drops the ID-to-name map: names follow the spec, so every spec change voids it.
void forget_dataset_names(nb::handle self);
// Empties the data cache, then puts back the in-memory data of the spec's
// "MEMORY" inputs under their dataset names: what the cache holds after a run.
void restart_data_cache(nb::handle self);
// The runner of a project run: Kedro's SequentialRunner keeping what it scanned.
nb::object project_runner_class(nb::handle base);
nb::object project_runner(bool is_async);

}  // namespace vantorel::core
