// The VisuSpec `datas` element: one rawData per allowed, visible dataset with
// its row count, field statistics and file, written as text or spliced into an
// existing VisuSpec file, which is replaced atomically.
#include "orvo.hpp"

namespace vantorel::orvo {
namespace {

// Each LazyAttr names a module and one of its attributes, and is called below as if it were that
// attribute: pathlib's Path, lxml.etree's element functions, copy.deepcopy, os.fspath and
// traceback.print_exception.
LazyAttr path_type{"pathlib", "Path"};
LazyAttr element{"lxml.etree", "Element"};
LazyAttr sub_element{"lxml.etree", "SubElement"};
LazyAttr to_string{"lxml.etree", "tostring"};
LazyAttr from_string{"lxml.etree", "fromstring"};
LazyAttr element_tree{"lxml.etree", "ElementTree"};
LazyAttr entity{"lxml.etree", "Entity"};
LazyAttr deepcopy{"copy", "deepcopy"};
LazyAttr fspath{"os", "fspath"};
LazyAttr print_exception{"traceback", "print_exception"};

// No entities, no network, no DTD; blank text dropped so the output re-indents.
nb::object placeholder(const char* name, const char* data_type, int distinct) {
    // Looks up FieldMetadata in the module namespace on each call and gives every placeholder the
    // fixed id "1". add uses it in two cases: data that is not a DataFrame gets "file_content"/RAW
    // with one distinct value, and a dataset left with no fields gets "unknown"/STRING with zero.
    return module_attr(module_name, "FieldMetadata")(nb::arg("id") = "1", nb::arg("name") = name,
                                        nb::arg("data_type") = data_type, nb::arg("distinct_count") = distinct);
}

// State of one generate_visuspec_xml call.
struct Writer {
    // catalog is the connector's catalog and cg the project behind it, or None. root is the
    // `datas` element that each add appends to. default_location is the file location written for
    // datasets that are not direct. all_stats holds the cached statistics, looked up by dataset
    // name.
    nb::object catalog, cg, root, default_location, all_stats;
    // Maps each dataset name written so far to its id text. The catalog pass relies on it to skip
    // names that are already written, and is_written_id searches its values.
    nb::dict xml_id_map;
    // Counter for the ids of datasets that have no spec id. It only ever grows, so generated ids
    // come out in increasing order.
    long long next_xml_id = 1;

    // Searches the ids already written, not the names. A spec input written earlier with id "2"
    // makes the counter jump from 2 to 3.
    bool is_written_id(nb::handle text) {
        return contains(xml_id_map.values(), text);
    }

    // A relative location is joined to the project's workspace and resolved: "scans/a.mhd" under
    // workspace /w becomes "/w/scans/a.mhd". An absolute path, or any path when there is no
    // workspace, is kept as written.
    nb::object location_of(nb::handle location) {
        nb::object path = path_type(location);
        if (!truthy(path.attr("is_absolute")()) && truthy(cg) && truthy(cg.attr("workspace_path")))
            return str_of(path_type(cg.attr("workspace_path")).attr("joinpath")(path).attr("resolve")());
        // A location stored as a path object is written as its text.
        return nb::isinstance<nb::str>(location) ? nb::borrow(location) : nb::object(fspath(location));
    }

    // Appends one rawData element for a dataset. Its rows and fields come from cached statistics,
    // from loading the dataset, or from placeholders, in that order of preference.
    void add(nb::handle name, nb::handle spec_id, nb::handle input_format, nb::handle input_location) {
        bool direct = false;
        nb::object format_upper;
        if (truthy(input_format)) {
            format_upper = input_format.attr("upper")();
            // Only MHD and DICOM count as direct, matched case-insensitively through upper();
            // "mhd" qualifies. Direct datasets are never loaded here.
            direct = equals_text(format_upper, "MHD") || equals_text(format_upper, "DICOM");
        }
        nb::object fields = nb::none();
        nb::object rows = nb::int_(0);
        nb::object stats = all_stats.attr("get")(name);
        // Cached statistics win over loading, and their row_count and fields are written as they
        // are, even for direct datasets.
        if (truthy(stats)) {
            fields = stats.attr("fields");
            rows = stats.attr("row_count");
        } else if (!direct) {
            try {
                nb::object data = catalog.attr("load")(name);
                // A DataFrame gives its length and the extractor's fields. Any other loaded object
                // counts as a single row with one RAW field.
                if (is_dataframe(data)) {
                    rows = nb::int_(length(data));
                    fields = module_attr(module_name, "MetadataExtractor").attr("extract")(data);
                } else {
                    rows = nb::int_(1);
                    nb::list one;
                    one.append(placeholder("file_content", "RAW", 1));
                    fields = one;
                }
            } catch (nb::python_error& e) {
                // Only Exception subclasses are logged and swallowed; KeyboardInterrupt or
                // SystemExit propagate. After a logged failure, rows stays 0 and fields stays
                // None.
                if (!e.matches(PyExc_Exception)) throw;
                log.warning("%s", nb::str("Failed to load ") + str_of(name) +
                                      nb::str(" for metadata extraction: ") + str_of(e.value()));
            }
        }
        // Fields are still None when loading failed or when a direct dataset has no statistics. A
        // direct dataset then gets an empty fields element; any other dataset gets the single
        // "unknown" field.
        if (fields.is_none()) {
            nb::list none_found;
            if (!direct) none_found.append(placeholder("unknown", "STRING", 0));
            fields = none_found;
        }

        nb::object id;
        // A spec id is written as its text. Any other dataset takes the lowest counter value at or
        // above next_xml_id that no written id uses, and the counter then moves past it.
        if (!spec_id.is_none()) {
            id = str_of(spec_id);
        } else {
            while (is_written_id(str_of(nb::int_(next_xml_id)))) ++next_xml_id;
            id = str_of(nb::int_(next_xml_id));
            ++next_xml_id;
        }
        // Recording the name here is what lets generate_visuspec_xml's catalog pass skip it later.
        xml_id_map[name] = id;

        nb::object raw = sub_element(root, "rawData");
        raw.attr("set")("id", id);
        raw.attr("set")("name", name);
        raw.attr("set")("rows", str_of(rows));
        nb::object fields_element = sub_element(raw, "fields");
        // A missing minimum is written as "0" and a missing maximum as the distinct count. For
        // example, distinct_count 5 with neither bound gives fieldMin "0" and fieldMax "5".
        for_each(fields, [&](nb::handle record) {
            nb::object field = sub_element(fields_element, "field");
            nb::object distinct = str_of(record.attr("distinct_count"));
            nb::object minimum = record.attr("min_value");
            nb::object maximum = record.attr("max_value");
            field.attr("set")("id", record.attr("id"));
            field.attr("set")("name", record.attr("name"));
            field.attr("set")("dataType", record.attr("data_type"));
            field.attr("set")("unit", record.attr("units"));
            field.attr("set")("distinctCount", distinct);
            field.attr("set")("fieldMin", minimum.is_none() ? nb::object(nb::str("0")) : nb::object(str_of(minimum)));
            field.attr("set")("fieldMax", maximum.is_none() ? distinct : nb::object(str_of(maximum)));
        });
        nb::object file = sub_element(raw, "file");
        // A direct dataset keeps its uppercased format and its own location, falling back to the
        // default location when it has none. Every other dataset points at the default location
        // with format XML.
        if (direct) {
            file.attr("set")("format", format_upper);
            file.attr("set")("location", truthy(input_location) ? location_of(input_location) : default_location);
        } else {
            file.attr("set")("location", default_location);
            file.attr("set")("format", "XML");
        }
    }
};

bool allowed(nb::handle allow_list, nb::handle name) {
    // A None allow list admits every name. Any other value is searched for the name.
    if (allow_list.is_none()) return true;
    return contains(allow_list, name);
}

// Builds the element in three passes: spec inputs, then node output ports, then the catalog's
// remaining names. Every spec name is remembered even when it is hidden or not allowed, so the
// catalog pass cannot add it back.
nb::object generate_visuspec_xml(nb::handle self, nb::handle allow_list_arg) {
    // Only None triggers _compute_allow_list. Any other value passed in is used as it is.
    nb::object allow_list = allow_list_arg.is_none() ? nb::object(self.attr("_compute_allow_list")())
                                                     : nb::borrow(allow_list_arg);
    Writer w;
    w.catalog = self.attr("catalog");
    w.root = element("datas");
    w.cg = project_of(w.catalog);
    nb::object spec = truthy(w.cg) ? nb::object(w.cg.attr("spec")) : nb::none();
    bool in_workspace = truthy(w.cg) && truthy(w.cg.attr("workspace_path"));
    // The relative form "./vantorel.xml" is chosen only when the project has a workspace path.
    w.default_location = nb::str(in_workspace ? "./vantorel.xml" : "vantorel.xml");
    nb::object metadata = self.attr("metadata");
    // Without metadata an empty dict stands in, so the get in add returns None for every name and
    // each dataset is loaded instead.
    w.all_stats = truthy(metadata) ? nb::object(metadata.attr("read_from_cache")()) : nb::object(nb::dict());
    nb::object spec_datasets = steal_or_throw(PySet_New(nullptr));
    auto remember = [&](nb::handle name) {
        if (PySet_Add(spec_datasets.ptr(), name.ptr()) < 0) throw_error_already_set();
    };

    if (truthy(spec)) {
        for_each(spec.attr("inputs"), [&](nb::handle input) {
            nb::object id = input.attr("id");
            nb::object name = spec.attr("get_name")(id);
            remember(name);
            // An input without a visibility attribute counts as visible. A hidden or disallowed
            // input is skipped only after it has been remembered.
            if (!truthy(getattr_or(input, "visibility", Py_True)) || !allowed(allow_list, name)) return;
            w.add(name, id, getattr_or(input, "format", Py_None), getattr_or(input, "location", Py_None));
        });
        for_each(spec.attr("nodes"), [&](nb::handle node) {
            for_each(node.attr("output_ports"), [&](nb::handle port) {
                nb::object id = port.attr("id");
                nb::object name = spec.attr("get_name")(id);
                remember(name);
                if (!truthy(getattr_or(port, "visibility", Py_True)) || !allowed(allow_list, name)) return;
                // Output ports carry no format or location, so they are never direct: they get the
                // default location with format XML, and are loaded when no statistics are cached.
                w.add(name, id, nb::none(), nb::none());
            });
        });
    }

    // Candidates come from the catalog's list() when it has one, otherwise from keys() copied into
    // a list. With neither, the list stays empty and the catalog pass adds nothing.
    nb::object candidates = nb::list();
    if (nb::hasattr(w.catalog, "list"))
        candidates = w.catalog.attr("list")();
    else if (nb::hasattr(w.catalog, "keys"))
        candidates = steal_or_throw(PySequence_List(nb::object(w.catalog.attr("keys")()).ptr()));
    for_each(candidates, [&](nb::handle name) {
        // A name is skipped when it is already written, when the spec named it, or when the allow
        // list excludes it.
        int written = PyDict_Contains(w.xml_id_map.ptr(), name.ptr());
        if (written < 0) throw_error_already_set();
        if (written || contains(spec_datasets, name) || !allowed(allow_list, name)) return;
        w.add(name, nb::none(), nb::none(), nb::none());
    });

    // lxml's tostring without an encoding yields ASCII bytes, with other characters written as
    // character references, so the ASCII decode holds.
    nb::object text = to_string(w.root, nb::arg("pretty_print") = true);
    return text.attr("decode")("ascii");
}

// The document as it is written back: its root element alone, in a document
// of its own. A DOCTYPE that the file brought (an external DTD to fetch, entity
// declarations) and processing instructions beside the root are not passed on
// to the viewer; the entity references that the parser left unexpanded go too,
// as nothing declares them any more (their text never was part of the document).
nb::object standalone(nb::handle root) {
    // Works on a deep copy, so the caller's parsed tree keeps its entity references.
    nb::object copy = deepcopy(root);
    // Collects the references into a tuple first, because removing elements during iter() would
    // disturb the walk.
    nb::object entities = steal_or_throw(PySequence_Tuple(copy.attr("iter")(entity.get()).ptr()));
    for (nb::handle reference : entities) {
        nb::object parent = reference.attr("getparent")();
        if (parent.is_none()) continue;
        nb::object tail = reference.attr("tail");
        // The reference's tail text is kept. It moves to the previous sibling's tail, or to the
        // parent's text when there is no previous sibling. For <a>x&e;y</a>, the reference has no
        // previous sibling, so the parent's text "x" becomes "xy".
        if (!tail.is_none()) {
            nb::object previous = reference.attr("getprevious")();
            nb::object holder = previous.is_none() ? parent : previous;
            const char* slot = previous.is_none() ? "text" : "tail";
            nb::object before = holder.attr(slot);
            holder.attr(slot) = before.is_none() ? tail : nb::object(before + tail);
        }
        parent.attr("remove")(reference);
    }
    return element_tree(copy);
}

// Writes the document beside the file and renames it over the file, from the
// folder held open: the viewer never reads a half-written document, a link
// at the name is replaced, never written through, and the file keeps its mode.
void replace_file(nb::handle tree, nb::handle path) {
    write_replacing(path, path.attr("parent"), [&](nb::handle file) {
        // The file gets an XML declaration and UTF-8 encoding, unlike the ASCII text that
        // generate_visuspec_xml returns.
        tree.attr("write")(file, nb::arg("pretty_print") = true, nb::arg("xml_declaration") = true,
                           nb::arg("encoding") = "utf-8");
    });
}

nb::object update_visuspec_xml(nb::handle self, nb::handle save_to_path, nb::handle allow_list_arg) {
    // The allow list is settled once here and passed on explicitly, so generate_visuspec_xml does
    // not compute it a second time.
    nb::object allow_list = allow_list_arg.is_none() ? nb::object(self.attr("_compute_allow_list")())
                                                     : nb::borrow(allow_list_arg);
    nb::object text = self.attr("generate_visuspec_xml")(nb::arg("allow_list") = allow_list);
    // A falsy path such as None or "" only returns the text; no file is read or written.
    if (!truthy(save_to_path)) return text;
    // Set when reading the file was refused with a ValueError. The outer handler re-raises that
    // error instead of logging it.
    bool refused = false;
    try {
        // absolute() does not resolve links, so a link at the name reaches read_workspace_file as
        // a link instead of being followed here.
        nb::object path = path_type(save_to_path).attr("absolute")();
        // The file may have come with a received workspace: a link, a FIFO or a
        // device in its place is refused with an error naming it, never read.
        nb::object data;
        try {
            data = read_workspace_file(path, nb::none(), "VisuSpec file");
        } catch (nb::python_error& e) {
            // A missing file is only a warning. The text is returned, and no file is created.
            if (e.matches(PyExc_FileNotFoundError)) {
                log.warning("%s", nb::str("VisuSpec file does not exist: ") + str_of(path));
                return text;
            }
            refused = e.matches(PyExc_ValueError);
            throw;
        }
        nb::object parser = safe_xml_parser(true);
        nb::object root = from_string(data, parser);
        nb::object datas = from_string(text.attr("encode")("utf-8"), parser);
        // find looks only at direct children of the root. An existing `datas` child is replaced in
        // place; without one, the new element is inserted as the first child.
        nb::object old = root.attr("find")("datas");
        if (!old.is_none())
            root.attr("replace")(old, datas);
        else
            root.attr("insert")(0, datas);
        replace_file(standalone(root), path);
        log.info("%s", nb::str("Updated VisuSpec at ") + str_of(path));
    } catch (nb::python_error& e) {
        // A refusal and non-Exception errors propagate. Any other failure, such as a parse error
        // or a failed write, is logged with its traceback, and the text is still returned.
        if (refused || !e.matches(PyExc_Exception)) throw;
        log.error("%s", nb::str("Failed to update VisuSpec: ") + str_of(e.value()));
        nb::object value = nb::borrow(e.value());
        print_exception(nb::borrow((PyObject*)Py_TYPE(value.ptr())), value, e.traceback());
    }
    return text;
}

nb::object map_transform_type(nb::handle transform_type) {
    // None and the empty string both give UNDEFINED. Otherwise the key is lowercased and stripped,
    // so " Aggregate_Count " maps to "COUNT".
    if (!truthy(transform_type)) return nb::str("UNDEFINED");
    nb::object key = transform_type.attr("lower")().attr("strip")();
    // The mapping is read from the module on each call, so a replaced TRANSFORM_TYPE_MAPPING takes
    // effect at once.
    nb::object mapping = module_attr(module_name, "TRANSFORM_TYPE_MAPPING");
    return mapping.attr("get")(key, "UNKNOWN");
}

}  // namespace

void register_mapping(nb::module_& m) {
    nb::dict mapping;
    // "count" and "aggregate_count" both map to COUNT. Keys are lowercase, matching the
    // normalisation in map_transform_type.
    mapping["add"] = "ADD";
    mapping["count"] = "COUNT";
    mapping["aggregate_count"] = "COUNT";
    mapping["extract_points"] = "EXTRACT_POINTS";
    mapping["extract_cells"] = "EXTRACT_CELLS";
    m.attr("TRANSFORM_TYPE_MAPPING") = mapping;
    def(m, "_map_transform_type", map_transform_type, {{"transform_type", "Optional[str]"}}, "str",
        "The viewer's word for a transform type: UNDEFINED when none is given, UNKNOWN when unmapped.");
}

void register_datas(nb::module_& m, nb::dict& ns) {
    nb::object name = m.attr("__name__");
    // Both functions go into the namespace dict passed in, not onto the module itself.
    ns["generate_visuspec_xml"] = make_function(
        name, "generate_visuspec_xml", generate_visuspec_xml, {{"self"}, {"allow_list", "List[str]", nullptr}}, "str",
        "The VisuSpec `datas` element as text: visible allowed inputs, then node outputs, then the catalog's "
        "other names, each with its rows, field statistics and file.",
        "OrvoConnector.generate_visuspec_xml");
    ns["update_visuspec_xml"] = make_function(
        name, "update_visuspec_xml", update_visuspec_xml,
        {{"self"}, {"save_to_path", "Union[str, Path]"}, {"allow_list", "List[str]", nullptr}}, "str",
        "Replace the `datas` element of the VisuSpec file (atomically) and return the element's text; a "
        "missing or unreadable file is logged, not raised. A link, a FIFO, a device or a folder in the "
        "file's place is refused with a ValueError naming it.",
        "OrvoConnector.update_visuspec_xml");
}

}  // namespace vantorel::orvo
