// build_vantorel_inputs: registers data files as inputs of a workspace's spec,
// one project object per call, written once at the end.
#include "inputforge.hpp"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vantorel::inputforge {
namespace {

LazyAttr path_basename{"os.path", "basename"};
LazyAttr path_isfile{"os.path", "isfile"};
LazyAttr path_isdir{"os.path", "isdir"};
LazyAttr path_splitext{"os.path", "splitext"};
LazyAttr path_realpath{"os.path", "realpath"};
LazyAttr path_join{"os.path", "join"};
LazyAttr path_relpath{"os.path", "relpath"};

const char* const workbook_suffixes[] = {".xlsx", ".xls", ".ods", ".xlsm"};

bool is_workbook_suffix(const std::string& suffix) {
    for (const char* s : workbook_suffixes)
        if (suffix == s) return true;
    return false;
}

std::string lower_suffix(nb::handle path_obj) {
    return utf8_of(path_obj.attr("suffix").attr("lower")());
}

// A set of texts keyed by their UTF-8 form (lone surrogates escaped).
struct TextSet {
    std::unordered_set<std::string> items;
    bool contains(nb::handle text) const { return items.count(utf8_of(text)) != 0; }
    void add(nb::handle text) { items.insert(utf8_of(text)); }
};

// The files registered so far, by file name. A file name stands for one file:
// the same file again is skipped, another file of that name (a received spec's
// `vendor/measurements.csv` against the user's own) is an error, as skipping it
// would leave the other file's data under the name the user expects for theirs.
class Registered {
public:
    // `path` is where the file is now, `shown` how the message names it.
    void add(nb::handle path, nb::handle shown) {
        files_[utf8_of(path_basename(path))].push_back({utf8_of(path_realpath(path)), nb::borrow(shown)});
    }

    // A file of this call, named by its path.
    void add(nb::handle path) { add(path, steal_or_throw(PyUnicode_FromFormat("'%S'", path.ptr()))); }

    // True when the file at `path` is registered already; raises when another
    // file of its name is.
    bool has(nb::handle path) const {
        auto found = files_.find(utf8_of(path_basename(path)));
        if (found == files_.end()) return false;
        std::string real = utf8_of(path_realpath(path));
        for (const auto& [other_real, shown] : found->second)
            if (other_real == real) return true;
        raise_error(PyExc_ValueError,
                    "build_vantorel_inputs: '%S' has the file name of %S, which is another file; "
                    "rename one of them to register both.",
                    path.ptr(), found->second.front().second.ptr());
    }

private:
    std::unordered_map<std::string, std::vector<std::pair<std::string, nb::object>>> files_;
};

// The call's ID function: the project's next free number when extending a
// spec, else the stable ID of stem + suffix; never an ID given earlier in the call.
class IdGiver {
public:
    IdGiver(bool from_project, nb::handle project) : from_project_(from_project), project_(project) {}

    nb::object operator()(nb::handle stem, const char* suffix = "") {
        nb::object candidate;
        if (from_project_) {
            candidate = project_.attr("give_id")();
        } else {
            nb::object key = nb::borrow(stem);
            if (*suffix) key = key + nb::str(suffix);
            candidate = stable_input_id(key);
        }
        while (used_.contains(candidate)) {
            nb::object number = int_of(candidate);
            nb::object next = steal_or_throw(PyNumber_Add(number.ptr(), nb::int_(1).ptr()));
            candidate = str_of(next);
        }
        used_.add(candidate);
        return candidate;
    }

private:
    bool from_project_;
    nb::handle project_;
    TextSet used_;
};

void call_with_keywords(nb::handle callable, nb::dict kwargs) {
    nb::object empty = steal_or_throw(PyTuple_New(0));
    steal_or_throw(PyObject_Call(callable.ptr(), empty.ptr(), kwargs.ptr()));
}

void update(nb::dict target, nb::dict source) {
    if (PyDict_Update(target.ptr(), source.ptr()) < 0) throw_error_already_set();
}

// Logs an ordinary exception of a protected step and swallows it.
template <typename F>
void protected_step(const char* message, F&& step) {
    try {
        step();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        PyObject* text = PyObject_Str(e.value().ptr());
        if (!text) PyErr_Clear();
        nb::object shown = text ? nb::steal(text) : nb::object(nb::str("<unprintable error>"));
        log.error(message, shown);
    }
}

nb::dict csv_options(nb::handle characterize_csv, nb::handle guarded, nb::handle file_name) {
    nb::object found = characterize_csv(guarded);
    log.info("build_vantorel_inputs: CSV characterization \"%s\": %s", file_name, str_of(found));
    nb::dict options;
    if (truthy(found)) {
        for (const char* key : {"header", "fieldSeparator", "skipLines"}) options[key] = str_of(found[key]);
    } else {
        options["header"] = "True";
        options["fieldSeparator"] = ",";
        options["skipLines"] = "0";
    }
    return options;
}

// Options of a JSON file from its analysis; set one by one, so a failure keeps
// the ones already found.
void json_options(nb::handle guarded, nb::dict options) {
    nb::object analyse_json = import_module("vantorel.library").attr("analyse_json");
    nb::object file = open_file(guarded, nb::none());
    nb::object document =
        closing(file, [&] { return nb::object(module_attr(module_name, "json").attr("load")(file)); });
    nb::object analysis = analyse_json(document);
    nb::object pattern = analysis["pattern"];
    if (truthy(pattern)) options["json_pattern"] = pattern;
    nb::object root_key = analysis["root_key"];
    if (truthy(root_key)) options["root_key"] = root_key;
    nb::object columns = analysis["columns"];
    if (truthy(columns)) options["json_columns"] = nb::str(",").attr("join")(columns);
}

LazyAttr path_abspath{"os.path", "abspath"};

// `path` relative to `folder` when it lies below it, else an invalid object.
nb::object below(nb::handle path, nb::handle folder) {
    nb::object relative = path_relpath(path, folder);
    std::string text = utf8_of(relative);
    if (text == "." || text == ".." || text.compare(0, 3, "../") == 0) return nb::object();
    return relative;
}

// The workbook as its node keeps it: relative to the workspace when it lies
// inside, as the spec writer keeps input locations, so that a copied workspace
// reads its own workbook; a workbook elsewhere keeps its absolute path.
nb::object workbook_value(nb::handle guarded, nb::handle workspace_path) {
    nb::object folder = path_abspath(workspace_path);
    nb::object relative = below(path_abspath(guarded), folder);
    if (!relative.is_valid()) relative = below(path_realpath(guarded), path_realpath(folder));
    return relative.is_valid() ? relative : nb::borrow(guarded);
}

void add_tidy_node(nb::handle project, IdGiver& give, nb::handle stem, nb::handle guarded,
                   nb::handle file_context, nb::handle workspace_path) {
    nb::object parser = import_module("vantorel.parser");
    nb::object input_port = parser.attr("InputPortSpec");
    nb::object output_port = parser.attr("OutputPortSpec");
    nb::object node_id = give(stem, "_node");
    nb::object port_id = give(stem, "_out");
    nb::list inputs;
    inputs.append(input_port(nb::arg("name") = "path_excel",
                             nb::arg("value") = workbook_value(guarded, workspace_path)));
    inputs.append(input_port(nb::arg("name") = "file_context", nb::arg("value") = file_context));
    nb::list outputs;
    outputs.append(output_port(nb::arg("id") = port_id, nb::arg("name") = "result", nb::arg("label") = "",
                               nb::arg("type") = "DICT", nb::arg("visibility") = true));
    nb::object label = nb::str("Excel Tidy Data ") + stem;
    project.attr("add_node")(nb::arg("id") = node_id, nb::arg("type") = "tidy_excel_data",
                             nb::arg("input_ports") = inputs, nb::arg("output_ports") = outputs,
                             nb::arg("label") = label);
}

struct Build {
    nb::object workspace;
    nb::object names;  // the dataset names of the spec's inputs so far (vantorel.parser.DatasetNames)
    nb::object project;
    nb::object characterize_csv;
    nb::object path_type = module_attr(module_name, "Path");
    nb::object temporal;
    Registered existing;
    TextSet companions;
    nb::object file_context;
};

// Whether `existing_xml` is a path (str, bytes or path object) naming a file.
// os.path.isfile takes an int for a file descriptor: a number names no spec.
bool names_spec_file(nb::handle existing_xml) {
    if (!truthy(existing_xml)) return false;
    PyObject* path = PyOS_FSPath(existing_xml.ptr());
    if (!path) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_error_already_set();
        PyErr_Clear();
        return false;
    }
    nb::object held = nb::steal(path);
    return truthy(path_isfile(held));
}

nb::object open_project(nb::handle core, nb::handle workspace_path, nb::handle existing_xml) {
    nb::object vantorel = core.attr("Vantorel");
    if (names_spec_file(existing_xml))
        return vantorel(nb::arg("xml_spec") = existing_xml, nb::arg("workspace_path") = workspace_path);
    nb::object project = vantorel(nb::arg("workspace_path") = workspace_path);
    try {
        project.attr("reset_spec")();
    } catch (...) {
        close_quietly(project);
        throw;
    }
    return project;
}

nb::object workbook_context(nb::handle file_paths, nb::handle path_type) {
    std::vector<nb::object> stems;
    for (nb::handle entry : file_paths) {
        if (entry.is_none() || !truthy(entry)) continue;
        nb::object p = path_type(entry);
        if (is_workbook_suffix(lower_suffix(p))) stems.push_back(p.attr("stem"));
    }
    if (stems.size() < 2) return nb::str("");
    nb::list lines;
    for (const nb::object& stem : stems) lines.append(nb::str("- ") + stem);
    return nb::str("\n").attr("join")(lines);
}

// Takes the name of the input just added. An input already there (a received
// spec's, labelled like this file) may hold the name the file's label makes:
// the new input then has another, which the caller is told.
void name_input(Build& b, nb::handle file_name) {
    nb::object inputs = b.project.attr("spec").attr("inputs");
    std::size_t count = length(inputs);
    if (count == 0) return;
    nb::object record = steal_or_throw(PySequence_GetItem(inputs.ptr(), static_cast<Py_ssize_t>(count - 1)));
    nb::object id_text = str_of(record.attr("id"));
    nb::object alone = import_module("vantorel.parser").attr("DatasetNames")();
    alone.attr("add_input")(record);
    nb::object own = alone.attr("names")[id_text];
    b.names.attr("add_input")(record);
    nb::object given = b.names.attr("names")[id_text];
    if (!equal(own, given))
        log.warning("build_vantorel_inputs: '%s' is registered as the dataset '%s', as an input already there is "
                    "named '%s'",
                    file_name, given, own);
}

void add_one(Build& b, IdGiver& give, nb::handle entry) {
    nb::object path_text = str_of(entry);
    nb::object guarded = guard(path_text);
    nb::object file_name = path_basename(path_text);
    if (b.existing.has(path_text)) {
        log.info("build_vantorel_inputs: '%s' already in vantorel, skipping", file_name);
        return;
    }
    if (b.companions.contains(file_name)) {
        b.existing.add(path_text);
        return;
    }
    nb::object add_input = b.project.attr("add_input");
    if (truthy(path_isdir(path_text))) {
        nb::dict kw;
        kw["id"] = give(b.path_type(path_text).attr("name"));
        kw["location"] = path_text;
        kw["format"] = "DICOM";
        kw["visibility"] = true;
        call_with_keywords(add_input, kw);
        name_input(b, file_name);
        b.existing.add(path_text);
        return;
    }

    nb::dict series;
    nb::object series_location = nb::str("");
    nb::object record = b.temporal.attr("get")(path_text);
    if (!record.is_none() && truthy(record)) {
        nb::object all_paths = record["all_paths"];
        nb::list names;
        for (nb::handle p : all_paths) names.append(path_basename(p));
        series["temporalFiles"] = nb::str("|").attr("join")(names);
        series["collectionTimeMode"] = record.attr("get")("time_mode", "index");
        nb::object delta = record.attr("get")("time_delta");
        if (truthy(delta)) series["collectionTimeDelta"] = delta;
        series_location = str_of(all_paths[0]);
        for (nb::handle p : snapshot(all_paths)) b.existing.add(str_of(p));
    }

    nb::object ext = path_splitext(guarded)[1].attr("lower")();
    std::string suffix = utf8_of(ext);
    nb::object word = ext[nb::slice(nb::int_(1), nb::none(), nb::none())].attr("upper")();
    nb::dict options;
    if (suffix == ".csv") {
        update(options, csv_options(b.characterize_csv, guarded, file_name));
    } else if (suffix == ".json") {
        word = nb::str("JSON");
        protected_step("build_vantorel_inputs: JSON characterization failed: %s",
                       [&] { json_options(guarded, options); });
    }

    if (is_workbook_suffix(suffix)) {
        nb::object stem = b.path_type(path_text).attr("stem");
        nb::dict kw;
        kw["id"] = give(stem);
        kw["location"] = guarded;
        kw["format"] = "XLSX";
        kw["visibility"] = false;
        update(kw, series);
        call_with_keywords(add_input, kw);
        name_input(b, file_name);
        protected_step("build_vantorel_inputs: tidy_excel_data node failed: %s",
                       [&] { add_tidy_node(b.project, give, stem, guarded, b.file_context, b.workspace); });
    } else {
        if (equals_text(word, "ZRAW") || equals_text(word, "DCM")) return;
        nb::object stem = b.path_type(guarded).attr("stem");
        bool in_series = truthy(series_location);
        nb::dict kw;
        kw["id"] = give(stem);
        kw["location"] = in_series ? series_location : guarded;
        kw["format"] = word;
        kw["label"] = in_series ? stem : nb::none();
        kw["visibility"] = !equals_text(word, "JSON");
        update(kw, options);
        update(kw, series);
        call_with_keywords(add_input, kw);
        name_input(b, file_name);
    }
    b.existing.add(path_text);
}

}  // namespace

// A FIFO, a socket or a device named as a data file (or as a member of a time
// series) would be waited on or read without end: the call is refused before
// anything is read or written.
void refuse_special_files(nb::handle entries, nb::handle temporal_info) {
    for (nb::handle entry : entries)
        if (!entry.is_none() && truthy(entry)) check_input(str_of(entry));
    if (temporal_info.is_none() || !truthy(temporal_info)) return;
    for (nb::handle record : snapshot(temporal_info.attr("values")())) {
        if (record.is_none() || !truthy(record)) continue;
        for (nb::handle p : snapshot(record.attr("get")("all_paths", nb::list())))
            if (!p.is_none() && truthy(p)) check_input(str_of(p));
    }
}

nb::object build_vantorel_inputs(nb::handle workspace_path, nb::handle file_paths,
                                 nb::handle existing_xml, nb::handle temporal_info) {
    nb::object core = import_module("vantorel.vantorel");
    // Read once: a generator gives its entries only once, and both the
    // workbook context and the main loop need them.
    nb::object entries = steal_or_throw(PySequence_Tuple(file_paths.ptr()));
    refuse_special_files(entries, temporal_info);
    Build b;
    b.workspace = nb::borrow(workspace_path);
    b.characterize_csv = import_module("vantorel.loaders").attr("characterize_csv");
    nb::object out_path = spec_file(workspace_path);
    b.project = open_project(core, workspace_path, existing_xml);
    // The project object is released also when the call fails.
    closing(b.project, [&] {
        b.names = import_module("vantorel.parser").attr("DatasetNames")();
        // A relative location is the workspace's file, as the run reads it.
        for (nb::handle input : snapshot(b.project.attr("spec").attr("inputs"))) {
            b.names.attr("add_input")(input);
            nb::object location = input.attr("location");
            if (location.is_none() || !truthy(location)) continue;
            nb::object shown = steal_or_throw(PyUnicode_FromFormat("input %S ('%S')", input.attr("id").ptr(),
                                                                   location.ptr()));
            b.existing.add(path_join(workspace_path, location), shown);
        }
        b.file_context = workbook_context(entries, b.path_type);
        IdGiver give(truthy(existing_xml), b.project);

        bool has_series = !temporal_info.is_none() && truthy(temporal_info);
        b.temporal = has_series ? nb::borrow(temporal_info) : nb::object(nb::dict());
        for (nb::handle item : b.temporal.attr("items")()) {
            nb::object primary = item[0], record = item[1];
            if (record.is_none() || !truthy(record)) continue;
            nb::object all_paths = record.attr("get")("all_paths", nb::list());
            for (nb::handle p : all_paths) {
                int same = PyObject_RichCompareBool(p.ptr(), primary.ptr(), Py_EQ);
                if (same < 0) throw_error_already_set();
                if (!same) b.companions.add(path_basename(p));
            }
        }

        for (nb::handle entry : entries) {
            if (entry.is_none()) continue;
            add_one(b, give, entry);
        }
        b.project.attr("export_to_xml")(out_path);
    });
    return nb::none();
}

void register_builder(nb::module_& m) {
    def(m, "build_vantorel_inputs", build_vantorel_inputs,
        {{"workspace_path", "str"}, {"file_paths", "List[str]"},
         {"existing_xml", "Optional[str]", nullptr}, {"temporal_info", "Optional[dict]", nullptr}},
        "None",
        "Register data files (and DICOM folders) as inputs of the workspace's vantorel.xml: "
        "CSV and JSON files characterised, one Excel tidy node per workbook, time series "
        "folded into one input. Files already in the spec are skipped; another file of the name "
        "of one already there is a ValueError.\n\n"
        "Without existing_xml the spec starts empty: vantorel.xml is rewritten with these "
        "files' inputs only, and the inputs and graph it held are dropped, so a second call "
        "without it loses the first one's work. To add files to a workspace's spec, pass "
        "existing_xml=<workspace>/vantorel.xml: its inputs and nodes are kept and new IDs "
        "follow the largest one in use.");
}

}  // namespace vantorel::inputforge
