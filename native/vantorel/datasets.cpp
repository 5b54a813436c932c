// Reading the project's data back: datasets through the generated project's
// Kedro catalog (with a per-object cache and time slices of partitioned
// datasets), the list of readable names, the ID-to-name map and the statistics.
#include "core.hpp"

#include <string>

namespace vantorel::core {
namespace {

LazyAttr dataset_not_found{"kedro.io.core", "DatasetNotFoundError"};

nb::object builtin(const char* name) { return import_module("builtins").attr(name); }

// A key made of ASCII decimal digits only, as a number; invalid otherwise.
nb::object decimal_key(nb::handle key) {
    if (!PyUnicode_Check(key.ptr())) return nb::object();
    std::string text = utf8_of(key);
    if (text.empty()) return nb::object();
    for (char c : text)
        if (c < '0' || c > '9') return nb::object();
    return steal_or_throw(PyLong_FromString(text.c_str(), nullptr, 10));
}

nb::object parquet_files(nb::handle folder) { return folder.attr("glob")("*.parquet"); }

LazyAttr spec_class{"vantorel.parser", "VantorelSpec"};

// The names of every ID, asked for once where the spec's get_name is the
// parser's own: that checks on each call that the spec is unchanged, a pass
// over every node. Each ID takes its name from them as get_name gives it (the
// ID itself when it has none); any other get_name is asked per ID.
class SpecNames {
public:
    explicit SpecNames(nb::handle spec) : get_name_(get(spec, names::get_name)) {
        if (PyMethod_Check(get_name_.ptr()) && PyMethod_GET_SELF(get_name_.ptr()) == spec.ptr() &&
            PyMethod_GET_FUNCTION(get_name_.ptr()) == spec_class.get().attr("get_name").ptr()) {
            nb::object all = spec_class.get().attr("dataset_names")(spec);
            if (PyDict_Check(all.ptr())) names_ = all;
        }
    }
    nb::object operator()(nb::handle id) const {
        if (!names_.is_valid()) return get_name_(id);
        nb::object key = str_of(id);
        PyObject* found = PyDict_GetItemWithError(names_.ptr(), key.ptr());
        if (found) return nb::borrow(found);
        if (PyErr_Occurred()) throw_error_already_set();
        return nb::borrow(id);
    }

private:
    nb::object get_name_;
    nb::object names_;
};

// The datasets of the project as its spec holds it now, by name: its inputs,
// then the outputs of its nodes, in spec order (a name held by both is an input).
struct ProjectNames {
    nb::dict kinds;  // name -> True for an input, False for an output
    nb::list outputs;
};

ProjectNames project_names(nb::handle self) {
    ProjectNames result;
    nb::object spec = get(self, names::spec);
    SpecNames get_name(spec);
    for (nb::handle input : snapshot(get(spec, names::inputs))) {
        nb::object name = get_name(get(input, names::id));
        if (!contains(result.kinds, name)) result.kinds[name] = nb::bool_(true);
    }
    for (nb::handle node : snapshot(get(spec, names::nodes)))
        for (nb::handle port : snapshot(get(node, names::output_ports))) {
            nb::object name = get_name(get(port, names::id));
            if (contains(result.kinds, name)) continue;
            result.kinds[name] = nb::bool_(false);
            result.outputs.append(name);
        }
    return result;
}

LazyAttr partitioned_dataset{"kedro_datasets.partitions", "PartitionedDataset"};

// The catalog as get_dataset and list_data read it.
class CatalogView {
public:
    explicit CatalogView(nb::object catalog) : catalog_(std::move(catalog)) {
        nb::object resolver = getattr_or(catalog_, "config_resolver", nb::none());
        if (resolver.is_none()) return;
        resolver_ = resolver;
        config_ = resolver.attr("config");
    }

    // A name that the catalog would make up from one of its dataset-factory
    // patterns ("{name}#parquet" matches any name): such an entry reads
    // whatever file lies at the path the name fills in, also one of a removed node.
    bool pattern_only(nb::handle name) const {
        if (!resolver_.is_valid() || contains(config_, name)) return false;
        return !resolver_.attr("match_dataset_pattern")(name).is_none() ||
               !resolver_.attr("match_user_catch_all_pattern")(name).is_none();
    }

    // The dataset type of a catalog name, as text, without adding a dataset for
    // a pattern's name to the catalog; None when the catalog has no such name.
    nb::object type_of(nb::handle name) const {
        if (!nb::hasattr(catalog_, "get_type")) return nb::none();
        return catalog_.attr("get_type")(name);
    }

    // The parts of an output saved as a partitioned folder, as the catalog
    // loads them ({part: loader}); invalid when the output is no such dataset
    // or has no parts yet.
    nb::object parts_of(nb::handle output) {
        nb::object type = written_type(output);
        if (type.is_none() || pattern_only(output)) return nb::object();
        // Whether a type is partitioned is asked of one dataset of that type.
        PyObject* known = PyDict_GetItemWithError(partitioned_types_.ptr(), type.ptr());
        if (!known && PyErr_Occurred()) throw_error_already_set();
        bool partitioned = known == Py_True;
        if (!known) {
            nb::object dataset = catalog_.attr("get")(output);
            int is = PyObject_IsInstance(dataset.ptr(), partitioned_dataset.get().ptr());
            if (is < 0) throw_error_already_set();
            partitioned = is != 0;
            partitioned_types_[type] = nb::bool_(partitioned);
        }
        if (!partitioned) return nb::object();
        try {
            nb::object parts = catalog_.attr("load")(output);
            if (PyDict_Check(parts.ptr())) return parts;
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;  // an empty or missing folder: no parts
        }
        return nb::object();
    }

private:
    // The type an entry of the catalog's configuration names, as written (no
    // class is imported for it); else the type the catalog gives.
    nb::object written_type(nb::handle name) const {
        if (config_.is_valid() && PyDict_Check(config_.ptr())) {
            PyObject* entry = PyDict_GetItemWithError(config_.ptr(), name.ptr());
            if (!entry && PyErr_Occurred()) throw_error_already_set();
            if (entry && PyDict_Check(entry)) {
                PyObject* type = PyDict_GetItemString(entry, "type");
                if (type && PyUnicode_Check(type)) return nb::borrow(type);
            }
        }
        return type_of(name);
    }

    nb::object catalog_, resolver_, config_;
    nb::dict partitioned_types_;  // type text -> whether it is a partitioned dataset
};

// The output that the run's name "<output>#<form>" stands for, when <output> is an
// output of the project saved in that form; invalid otherwise.
nb::object output_of_run_name(const CatalogView& view, const ProjectNames& project, nb::handle name) {
    if (!PyUnicode_Check(name.ptr())) return nb::object();
    nb::object output = name.attr("rpartition")("#")[0];
    if (!truthy(output) || !contains(project.kinds, output)) return nb::object();
    if (truthy(steal_or_throw(PyObject_GetItem(project.kinds.ptr(), output.ptr())))) return nb::object();
    if (view.pattern_only(output)) return nb::object();
    nb::object own = view.type_of(output);
    if (own.is_none() || !equal(own, view.type_of(name))) return nb::object();
    return output;
}

nb::object rebuild_id_map(nb::handle self) {
    nb::object map = get(self, names::id_name_map);
    map.attr("clear")();
    nb::object spec = get(self, names::spec);
    SpecNames get_name(spec);
    for (nb::handle input : snapshot(get(spec, names::inputs))) {
        nb::object id = get(input, names::id);
        nb::object name = get_name(id);
        map[str_of(id)] = name;
    }
    for (nb::handle node : snapshot(get(spec, names::nodes)))
        for (nb::handle port : snapshot(get(node, names::output_ports))) {
            nb::object id = get(port, names::id);
            nb::object name = get_name(id);
            map[str_of(id)] = name;
        }
    if (truthy(get(self, names::workspace_path))) {
        nb::object inputs_dir = self.attr("_inputs_dir");
        if (truthy(inputs_dir.attr("exists")())) {
            nb::object next_id = nb::int_(1);
            for (nb::handle key : snapshot(map)) {
                nb::object number = decimal_key(key);
                if (!number.is_valid()) continue;
                nb::object candidate = steal_or_throw(PyNumber_Add(number.ptr(), nb::int_(1).ptr()));
                int greater = PyObject_RichCompareBool(candidate.ptr(), next_id.ptr(), Py_GT);
                if (greater < 0) throw_error_already_set();
                if (greater) next_id = candidate;
            }
            for (nb::handle file : snapshot(parquet_files(inputs_dir))) {
                nb::object stem = file.attr("stem");
                nb::object values = steal_or_throw(PySequence_List(map.attr("values")().ptr()));
                if (contains(values, stem)) continue;
                map[str_of(next_id)] = stem;
                next_id = steal_or_throw(PyNumber_Add(next_id.ptr(), nb::int_(1).ptr()));
            }
        }
    }
    return nb::none();
}

nb::object id_map(nb::handle self) {
    nb::object map = get(self, names::id_name_map);
    if (!truthy(map)) {
        self.attr("_rebuild_id_map")();
        map = get(self, names::id_name_map);
    }
    return map;
}

nb::object sorted_keys(nb::handle mapping) {
    nb::object keys = steal_or_throw(PySequence_List(mapping.ptr()));
    if (PyList_Sort(keys.ptr()) < 0) throw_error_already_set();
    return keys;
}

nb::object load_partition(nb::handle mapping, nb::handle key) {
    return steal_or_throw(PyObject_CallNoArgs(steal_or_throw(PyObject_GetItem(mapping.ptr(), key.ptr())).ptr()));
}

// A loaded value as get_dataset hands it out: itself, a time slice of it or
// its first partition; the value is cached under `cache_key`.
nb::object keep_loaded(nb::handle self, nb::object data, nb::handle real_name, nb::handle cache_key,
                       nb::handle time) {
    nb::object cache = get(self, names::data_cache);
    if (!time.is_none() && is_partition_mapping(data)) {
        nb::object keys = sorted_keys(data);
        nb::object last = nb::int_(static_cast<Py_ssize_t>(PyList_GET_SIZE(keys.ptr())) - 1);
        nb::object idx = builtin("max")(0, builtin("min")(time, last));
        nb::object result = load_partition(data, keys[idx]);
        cache[cache_key] = result;
        return result;
    }
    if (is_partition_mapping(data)) {
        nb::object spec = get(self, names::spec);
        nb::object get_name = get(spec, names::get_name);
        for (nb::handle input : snapshot(get(spec, names::inputs))) {
            if (!equal(get_name(get(input, names::id)), real_name)) continue;
            if (truthy(input) && truthy(get(input, names::options).attr("get")("temporalFiles"))) {
                nb::object keys = sorted_keys(data);
                nb::object result = load_partition(data, keys[0]);
                cache[cache_key] = result;
                return result;
            }
            break;
        }
    }
    cache[cache_key] = data;
    return data;
}

nb::object load_one(nb::handle self, nb::handle catalog, nb::handle name, nb::handle real_name,
                    nb::handle cache_key, nb::handle time) {
    return keep_loaded(self, catalog.attr("load")(name), real_name, cache_key, time);
}

// A reader that its caller closed reads nothing (a closed pyedflib reader
// gives zeros without an error): a cached one is loaded again, never handed back.
bool is_closed_reader(nb::handle value) {
    if (getattr_or(value, "closed", nb::none()).is(Py_True)) return true;
    nb::object modules = import_module("sys").attr("modules");
    nb::object edf = modules.attr("get")("pyedflib");
    if (edf.is_none() || !nb::hasattr(edf, "EdfReader")) return false;
    int reader = PyObject_IsInstance(value.ptr(), edf.attr("EdfReader").ptr());
    if (reader < 0) throw_error_already_set();
    if (!reader) return false;
    nb::object handle = value.attr("handle");
    if (!PyLong_Check(handle.ptr())) return false;
    int negative = PyObject_RichCompareBool(handle.ptr(), nb::int_(0).ptr(), Py_LT);
    if (negative < 0) throw_error_already_set();
    return negative != 0;
}

nb::object get_dataset(nb::handle self, nb::handle data_id, nb::handle time) {
    nb::object map = id_map(self);
    nb::object real_name = get(get(self, names::spec), names::get_name)(data_id);
    if (equal(real_name, data_id) && contains(map, data_id))
        real_name = steal_or_throw(PyObject_GetItem(map.ptr(), data_id.ptr()));
    nb::object cache_key = time.is_none() ? real_name
                                          : steal_or_throw(PyUnicode_FromFormat("%S:t%S", real_name.ptr(), time.ptr()));
    nb::object cache = get(self, names::data_cache);
    nb::object cached;
    if (PyObject* hit = PyDict_Check(cache.ptr()) ? PyDict_GetItemWithError(cache.ptr(), cache_key.ptr()) : nullptr)
        cached = nb::borrow(hit);
    if (PyErr_Occurred()) throw_error_already_set();
    if (!PyDict_Check(cache.ptr()) && contains(cache, cache_key))
        cached = steal_or_throw(PyObject_GetItem(cache.ptr(), cache_key.ptr()));
    if (cached.is_valid()) {
        if (!is_closed_reader(cached)) return cached;
        if (PyObject_DelItem(cache.ptr(), cache_key.ptr()) < 0) throw_error_already_set();
    }

    logger().info("Loading %s (ID: %s, time=%s) via catalog...", real_name, data_id, time);
    nb::object catalog = self.attr("_get_catalog")();
    CatalogView view(catalog);
    // Only the project's own datasets are read: files that removed nodes or
    // earlier runs left under the data folder stay out of reach.
    ProjectNames project = project_names(self);
    if (!contains(project.kinds, real_name)) {
        try {
            // The name the run saved an output by, or a part of a partitioned output.
            nb::object output = output_of_run_name(view, project, real_name);
            if (output.is_valid()) return load_one(self, catalog, output, real_name, cache_key, time);
            for (nb::handle name : snapshot(project.outputs)) {
                nb::object parts = view.parts_of(name);
                if (!parts.is_valid()) continue;
                if (PyObject* loader = PyDict_GetItemWithError(parts.ptr(), real_name.ptr())) {
                    nb::object part = steal_or_throw(PyObject_CallNoArgs(loader));
                    return keep_loaded(self, std::move(part), real_name, cache_key, time);
                }
                if (PyErr_Occurred()) throw_error_already_set();
            }
        } catch (nb::python_error& e) {
            if (e.matches(PyExc_Exception))
                logger().error("Failed to load dataset %s: %s", real_name, nb::borrow(e.value()));
            throw;
        }
        nb::object missing = dataset_not_found.get()(steal_or_throw(PyUnicode_FromFormat(
            "The project has no dataset named %R: list_data() names those it has.", real_name.ptr())));
        logger().error("Failed to load dataset %s: %s", real_name, missing);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(missing.ptr())), missing.ptr());
        throw_error_already_set();
    }
    std::vector<nb::object> names_to_try{real_name,
                                         steal_or_throw(PyUnicode_FromFormat("params:%S", real_name.ptr()))};
    for (nb::handle suffix : snapshot(self.attr("_CATALOG_SUFFIXES")))
        names_to_try.push_back(steal_or_throw(PyNumber_Add(str_of(real_name).ptr(), suffix.ptr())));

    // The error to report: the first that is not a plain "not found" (a file
    // that exists but cannot be read says why), else the last name's. A name
    // that only a pattern makes up is never tried: it would read the file at
    // that pattern's path, whoever wrote it.
    nb::object last_err, real_err;
    for (const nb::object& name : names_to_try) {
        if (view.pattern_only(name)) continue;
        try {
            return load_one(self, catalog, name, real_name, cache_key, time);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            nb::object value = nb::borrow(e.value());
            last_err = value;
            int not_found = PyObject_IsInstance(value.ptr(), dataset_not_found.get().ptr());
            if (not_found < 0) throw_error_already_set();
            if (!not_found && !real_err.is_valid()) real_err = value;
        }
    }
    nb::object error = real_err.is_valid() ? real_err : last_err;
    if (!error.is_valid()) raise_error(PyExc_KeyError, "No catalog name to try for %R.", real_name.ptr());
    logger().error("Failed to load dataset %s: %s", real_name, error);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw_error_already_set();
}

// The project's datasets that the catalog can read: its inputs and outputs by
// their names, then the parts of its partitioned outputs, each name once.
nb::object list_data(nb::handle self) {
    nb::object cat = self.attr("_get_catalog")();
    nb::object listed;
    if (nb::hasattr(cat, "list")) listed = cat.attr("list")();
    else listed = steal_or_throw(PySequence_List(cat.ptr()));
    nb::object held = steal_or_throw(PySet_New(listed.ptr()));
    nb::object suffixes = self.attr("_CATALOG_SUFFIXES");
    ProjectNames project = project_names(self);
    nb::list base_list;
    nb::set seen;
    auto add = [&](nb::handle name) {
        if (seen.contains(name)) return;
        seen.add(name);
        base_list.append(name);
    };
    CatalogView view(cat);
    auto held_own = [&](nb::handle name) { return contains(held, name) && !view.pattern_only(name); };
    auto readable = [&](nb::handle name) {
        if (held_own(name)) return true;
        if (held_own(steal_or_throw(PyUnicode_FromFormat("params:%S", name.ptr())))) return true;
        for (nb::handle suffix : snapshot(suffixes))
            if (held_own(steal_or_throw(PyNumber_Add(str_of(name).ptr(), suffix.ptr())))) return true;
        return false;
    };
    for (nb::handle name : snapshot(project.kinds))
        if (readable(name)) add(name);
    for (nb::handle name : snapshot(project.outputs)) {
        nb::object parts = view.parts_of(name);
        if (!parts.is_valid()) continue;
        for (nb::handle part : snapshot(sorted_keys(parts))) add(part);
    }
    return base_list;
}

nb::object get_id_for_name(nb::handle self, nb::handle name) {
    nb::object map = id_map(self);
    for (nb::handle item : snapshot(map.attr("items")())) {
        if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2) continue;
        nb::object key = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 0));
        nb::object value = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 1));
        if (equal(value, name)) return key;
    }
    return nb::none();
}

nb::object get_datasets_metadata(nb::handle self) {
    if (self.attr("_datasets_metadata").is_none()) return nb::list();
    return self.attr("_datasets_metadata").attr("read_from_cache")().attr("to_api_format")();
}

}  // namespace

void add_rebuild_id_map(nb::dict& ns) {
    method(ns, "_rebuild_id_map", "Vantorel._rebuild_id_map", rebuild_id_map, {{"self"}}, nullptr,
           "Maps every input and output port ID, and each unnamed Parquet file of the inputs folder, to its name.");
}

void add_dataset_members(nb::dict& ns) {
    method(ns, "get_dataset", "Vantorel.get_dataset", get_dataset,
           {{"self"}, {"data_id", "str"}, {"time", nullptr, nullptr}}, "Any",
           "Loads a dataset by ID or name through the catalog (cached); `time` picks one partition.");
    method(ns, "list_data", "Vantorel.list_data", list_data, {{"self"}}, "List[str]",
           "The project's readable datasets: its inputs and outputs, then the parts of its partitioned outputs.");
    method(ns, "get_id_for_name", "Vantorel.get_id_for_name", get_id_for_name, {{"self"}, {"name", "str"}},
           "Optional[str]", "The first ID whose dataset name equals `name`, or None.");
    method(ns, "get_datasets_metadata", "Vantorel.get_datasets_metadata", get_datasets_metadata, {{"self"}},
           "List[Dict[str, Any]]", "The statistics of every dataset of the workspace; [] without a workspace.");
}

}  // namespace vantorel::core
