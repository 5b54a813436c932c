// Running the project: the lazy check on the project hash, the in-memory inputs
// written into the generated project, then either the statistics refresh of a
// graph without nodes or a Kedro session with the project's hooks.
#include "core.hpp"

namespace vantorel::core {
namespace {

LazyAttr json_dumps{"json", "dumps"};
LazyAttr os_environ{"os", "environ"};

nb::object success() { return nb::make_tuple(true, ""); }

// What a failed run says of its error: the error's own text, or, when that is
// blank or cannot be made (MemoryError(), KeyError()), the name of its class.
nb::object error_text(nb::handle error) {
    PyObject* text = PyObject_Str(error.ptr());
    if (text) {
        nb::object held = nb::steal(text);
        if (truthy(held.attr("strip")())) return held;
    } else {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_error_already_set();
        PyErr_Clear();
    }
    PyTypeObject* type = Py_TYPE(error.ptr());
    nb::object name = steal_or_throw(PyType_GetQualName(type));
    nb::object module = getattr_or(nb::handle(reinterpret_cast<PyObject*>(type)), "__module__", nb::none());
    if (PyUnicode_Check(module.ptr()) && !equals_text(module, "builtins"))
        return steal_or_throw(PyUnicode_FromFormat("%U.%U", module.ptr(), name.ptr()));
    return name;
}

// Tells the listeners why the run failed and returns the failure pair.
nb::object failure(nb::handle self, nb::handle text) {
    nb::dict payload;
    payload["error"] = text;
    emit(self, "status", payload);
    return nb::make_tuple(false, text);
}

nb::dict status(const char* word) {
    nb::dict payload;
    payload["status"] = word;
    return payload;
}

// The format word of a record upper-cased; a record without one gives "".
nb::object format_word(nb::handle record) {
    nb::object word = getattr_or(record, names::format, nb::none());
    if (word.is_none()) return nb::str("");
    return str_of(word).attr("upper")();
}

// The value held under the ID's text, or an invalid object.
nb::object external_value(nb::handle external, nb::handle key) {
    if (!PyMapping_Check(external.ptr())) return nb::object();
    int found = PySequence_Contains(external.ptr(), key.ptr());
    if (found < 0) throw_error_already_set();
    if (!found) return nb::object();
    return steal_or_throw(PyObject_GetItem(external.ptr(), key.ptr()));
}

nb::object find_input(nb::handle spec, nb::handle key) {
    for (nb::handle input : snapshot(get(spec, names::inputs)))
        if (same_text(str_of(get(input, names::id)), key)) return nb::borrow(input);
    return nb::none();
}

// The file of an in-memory input: <inputs>/<ID><suffix>, which must stay in
// the inputs folder whatever the ID holds ("../x", "a/b").
nb::object input_file(nb::handle inputs_dir, nb::handle key, const char* suffix) {
    nb::object file_name = steal_or_throw(PyUnicode_FromFormat("%U%s", key.ptr(), suffix));
    nb::object target = inputs_dir / file_name;
    if (!is_inside(target, inputs_dir) || contains(key, nb::str("/")))
        raise_error(PyExc_ValueError, "Input ID '%U' does not name a file inside the inputs folder.", key.ptr());
    return target;
}

// Writes the in-memory inputs into the inputs folder; returns the DataFrames
// of "MEMORY" inputs by dataset name, which the session takes from memory.
nb::dict materialise_inputs(nb::handle self, nb::handle inputs_dir) {
    nb::dict memory;
    nb::object workspace = get(self, names::workspace_path);
    nb::object spec = get(self, names::spec);
    nb::object external = get(self, names::external_inputs);
    for (nb::handle item : snapshot(external.attr("items")())) {
        if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2)
            throw nb::type_error("external_inputs.items() must yield (key, value) pairs");
        nb::object key = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 0));
        nb::object value = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 1));
        nb::object key_text = str_of(key);
        nb::object input = find_input(spec, key_text);
        bool is_memory = !input.is_none() && equals_text(format_word(input), "MEMORY");
        if (is_dataframe(value)) {
            if (is_memory) {
                memory[get(spec, names::get_name)(key)] = value;
                continue;
            }
            write_replacing(input_file(inputs_dir, key_text, ".parquet"), workspace,
                            [&](nb::handle file) { value.attr("to_parquet")(file); });
        } else if (PyDict_Check(value.ptr()) || PyList_Check(value.ptr())) {
            nb::object text = json_dumps(value, nb::arg("indent") = 4);
            write_replacing(input_file(inputs_dir, key_text, ".json"), workspace, [&](nb::handle file) {
                file.attr("write")(text.attr("encode")("utf-8"));
            });
        } else {
            logger().warning("Unsupported input data type for %s: %s", key, nb::handle(Py_TYPE(value.ptr())));
        }
    }
    return memory;
}

bool has_fields(nb::handle cache, nb::handle name) {
    int found = PySequence_Contains(cache.ptr(), name.ptr());
    if (found < 0) throw_error_already_set();
    if (!found) return false;
    nb::object record = steal_or_throw(PyObject_GetItem(cache.ptr(), name.ptr()));
    nb::object fields = getattr_or(record, "fields", nb::none());
    return truthy(fields);
}

nb::object partition_count(nb::handle temporal) { return nb::int_(length(str_of(temporal).attr("split")("|"))); }

nb::object partition_label(nb::handle options) {
    return nb::str(truthy(options.attr("get")("collectionTimeMode")) ? "time" : "partition");
}

// Statistics of one input from its data: the partitions of a time-sliced
// input joined once, anything else as the catalog or get_dataset gives it.
void extract_stats(nb::handle self, nb::handle store, nb::handle catalog, nb::handle input, nb::handle name,
                   nb::handle id_text) {
    nb::object options = get(input, names::options);
    nb::object temporal = options.attr("get")("temporalFiles");
    if (!truthy(temporal)) {
        nb::object data = self.attr("get_dataset")(id_text);
        store.attr("update_stats")(name, data, nb::arg("dataset_id") = id_text);
        return;
    }
    nb::object count = partition_count(temporal);
    nb::object data = catalog.attr("load")(name);
    if (is_partition_mapping(data)) {
        nb::list frames;
        nb::object keys = steal_or_throw(PySequence_List(data.ptr()));
        if (PyList_Sort(keys.ptr()) < 0) throw_error_already_set();
        for (nb::handle key : snapshot(keys)) {
            nb::object loader = steal_or_throw(PyObject_GetItem(data.ptr(), key.ptr()));
            PyObject* part = PyObject_CallNoArgs(loader.ptr());
            if (!part) {
                if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_error_already_set();
                PyErr_Clear();
                continue;
            }
            nb::object owned = nb::steal(part);
            if (is_dataframe(owned)) frames.append(owned);
        }
        if (PyList_GET_SIZE(frames.ptr()) > 0)
            store.attr("update_stats")(name, pd::concat(frames, nb::arg("ignore_index") = true),
                                       nb::arg("dataset_id") = id_text);
    } else {
        store.attr("update_stats")(name, data, nb::arg("dataset_id") = id_text);
    }
    store.attr("add_partition_field")(name, count, nb::arg("partition_label") = partition_label(options));
}

// A graph without nodes: no session, the statistics of the inputs refreshed directly.
nb::object empty_pipeline_pass(nb::handle self, nb::handle current_hash) {
    logger().info("Pipeline is empty (no nodes). Skipping Kedro run.");
    set(self, names::catalog_instance, nb::none());
    get(self, names::data_cache).attr("clear")();
    nb::object store = self.attr("_datasets_metadata");
    nb::object cache = store.attr("read_from_cache")();
    nb::object catalog = self.attr("_get_catalog")();
    nb::object spec = get(self, names::spec);
    nb::object get_name = get(spec, names::get_name);
    nb::object workspace = get(self, names::workspace_path);
    nb::object external = get(self, names::external_inputs);
    nb::object spreadsheets = self.attr("_NON_PROCESSABLE_FORMATS");
    nb::list left_out;  // inputs the pass could not read
    for (nb::handle input : snapshot(get(spec, names::inputs))) {
        nb::object id = get(input, names::id);
        nb::object id_text = str_of(id);
        nb::object name = get_name(id);
        nb::object word = format_word(input);
        if (equals_text(word, "MHD")) {
            if (has_fields(cache, name)) continue;
            nb::object location = get(input, names::location);
            // A location relative to the workspace is read beneath it, with no link on the way.
            nb::object root = nb::none();
            if (truthy(location) && !truthy(import_module("os.path").attr("isabs")(location)) && truthy(workspace)) {
                root = import_module("os.path").attr("abspath")(workspace);
                location = import_module("os.path").attr("join")(root, str_of(location));
            }
            nb::object fields = store.attr("_describe_mhd")(location, root);
            store.attr("store_stats")(name, fields, 0, nb::arg("dataset_id") = id_text);
            continue;
        }
        if (equals_text(word, "ZRAW")) continue;
        if (equals_text(word, "MEMORY")) {
            nb::object data = external_value(external, id_text);
            if (data.is_valid()) {
                get(self, names::data_cache)[name] = data;
                store.attr("update_stats")(name, data, nb::arg("dataset_id") = id_text);
                continue;
            }
        }
        if (has_fields(cache, name)) {
            nb::object options = get(input, names::options);
            nb::object temporal = options.attr("get")("temporalFiles");
            if (truthy(temporal))
                store.attr("add_partition_field")(name, partition_count(temporal),
                                                  nb::arg("partition_label") = partition_label(options));
            continue;
        }
        try {
            extract_stats(self, store, catalog, input, name, id_text);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            nb::object why = error_text(e.value());
            logger().warning("Could not extract stats for input '%s': %s", name, why);
            // Spreadsheets are read by their nodes, never as datasets.
            int spreadsheet = PySequence_Contains(spreadsheets.ptr(), word.ptr());
            if (spreadsheet < 0) throw_error_already_set();
            if (!spreadsheet)
                left_out.append(steal_or_throw(
                    PyUnicode_FromFormat("Could not extract stats for input '%S': %U", name.ptr(), why.ptr())));
        }
    }
    // A run that could not read an input does not report success, and is not
    // recorded: the next lazy run tries again.
    if (PyList_GET_SIZE(left_out.ptr()) > 0) return failure(self, nb::str("; ").attr("join")(left_out));
    // Stored once the pass is through: a pass that failed half-way runs again.
    set(self, names::last_run_hash, current_hash);
    emit(self, "graph_update", nb::dict());
    emit(self, "status", status("completed"));
    return success();
}

// Calls `manager.__exit__` with the exception in flight, or with Nones.
void leave(nb::handle manager, nb::python_error* error) {
    if (error) manager.attr("__exit__")(error->type(), error->value(), error->traceback());
    else manager.attr("__exit__")(nb::none(), nb::none(), nb::none());
}

// Creating a session runs git in the project folder (Kedro asks for its commit
// and status). The generated project's ".git" file ends git's search there for
// kedro run and kedro viz in the folder; here git is not even let read that
// file, which another process may have renamed over since the build to name a
// repository whose configuration runs commands: while the session is made,
// git is told that the repository is /dev/null, which is none.
nb::object create_session(nb::handle project) {
    nb::object environ = nb::borrow(os_environ.get());
    nb::str key("GIT_DIR");
    nb::object before = environ.attr("get")(key);
    auto restore = [&] {
        if (before.is_none()) environ.attr("pop")(key, nb::none());
        else environ[key] = before;
    };
    environ[key] = nb::str("/dev/null");
    nb::object session;
    try {
        session = module_attr(module_name, "KedroSession").attr("create")(nb::arg("project_path") = project,
                                                                         nb::arg("env") = "local");
    } catch (...) {
        restore();
        throw;
    }
    restore();
    return session;
}

// The project's settings register the hooks that need nothing of the host
// (save targets, dtype inference, statistics), so that kedro run in the
// project folder runs them too; the session gets only the in-memory inputs
// from here. That hook is made before the settings' hooks, in the order of
// their work. Kedro is set up from what the build generated, in memory: the
// project's modules and configuration are never imported or read back from
// the folder, where another process may have renamed other files over them.
void run_session(nb::handle project, nb::handle generated, nb::handle memory) {
    nb::object injection;
    if (truthy(memory)) injection = import_module("vantorel.hooks").attr("DataInjectionHook")(memory);
    import_name("vantorel.wrapper.session", "configure_project")(project, generated);
    nb::object session = create_session(project);
    session.attr("__enter__")();
    try {
        if (injection.is_valid()) session.attr("_hook_manager").attr("register")(injection);
        // Loads and saves on this thread: Kedro's loader threads cost more than they overlap.
        nb::object runner = project_runner(false);
        session.attr("run")(nb::arg("runner") = runner);
    } catch (nb::python_error& e) {
        leave(session, &e);
        throw;
    }
    leave(session, nullptr);
}

// After a successful session: the run is recorded, listeners told, and the
// data cache starts again from the in-memory inputs.
nb::object finish_run(nb::handle self, nb::handle current_hash) {
    set(self, names::last_run_hash, current_hash);
    emit(self, "graph_update", nb::dict());
    emit(self, "status", status("completed"));
    restart_data_cache(self);
    return success();
}

nb::object run(nb::handle self, nb::handle lazy) {
    ProcessLock lock;  // runs in one process take turns
    nb::object workspace = get(self, names::workspace_path);
    if (!truthy(workspace)) raise_error(PyExc_ValueError, "Workspace path required for execution.");
    nb::object current_hash = self.attr("_get_project_hash")();
    if (truthy(lazy)) {
        nb::object stored = get(self, names::last_run_hash);
        int same = PyObject_RichCompareBool(stored.ptr(), current_hash.ptr(), Py_EQ);
        if (same < 0) throw_error_already_set();
        if (same) {
            logger().info("Pipeline inputs/spec unchanged. Skipping run.");
            emit(self, "status", status("completed"));
            return success();
        }
    }
    emit(self, "status", status("running"));
    nb::object generated = ensure_wrapper(self);
    // The spec may have changed since the catalog was read (the host may edit
    // spec's lists itself): it is read again from the project just generated.
    set(self, names::catalog_instance, nb::none());
    nb::object inputs_dir = self.attr("_inputs_dir");
    // Created as a real folder of the workspace: a link on the way is refused.
    checked_folder(inputs_dir, workspace);
    nb::dict memory = materialise_inputs(self, inputs_dir);
    self.attr("_purge_wrapper_modules")();
    // Synthetic IDs follow the files of the inputs folder, which a run may add.
    forget_dataset_names(self);

    if (length(get(get(self, names::spec), names::nodes)) == 0) return empty_pipeline_pass(self, current_hash);

    // Absolute before the working directory moves into the project.
    nb::object absolute_workspace = module_attr(module_name, "Path")(import_module("os.path").attr("abspath")(workspace));
    nb::object project = absolute_workspace / nb::str("pipeline");
    nb::object guard = module_attr(module_name, "pushd")(project);
    guard.attr("__enter__")();
    try {
        run_session(project, generated, memory);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) {
            leave(guard, &e);
            throw;
        }
        // The caller's working directory comes back before anyone is told.
        leave(guard, nullptr);
        nb::object text = error_text(e.value());
        logger().error("Kedro Run failed: %s", text);
        return failure(self, text);
    } catch (...) {
        leave(guard, nullptr);
        throw;
    }
    leave(guard, nullptr);
    return finish_run(self, current_hash);
}

}  // namespace

void add_run_member(nb::dict& ns) {
    method(ns, "run", "Vantorel.run", run, {{"self"}, {"lazy", "bool", true}}, "Tuple[bool, str]",
           "Runs the project in a Kedro session, unless lazy and nothing changed since the last run. "
           "Runs in one process take turns.");
}

}  // namespace vantorel::core
