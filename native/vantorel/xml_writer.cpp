// The spec file writer: the whole document is built in memory, then written in
// one go, so a failure while building leaves an existing file untouched.
#include "core.hpp"

#include <string>

namespace vantorel::core {
namespace {

LazyAttr lxml_element{"lxml.etree", "Element"};
LazyAttr lxml_sub_element{"lxml.etree", "SubElement"};
LazyAttr lxml_element_tree{"lxml.etree", "ElementTree"};

nb::object text_or_empty(nb::handle value) { return value.is_none() ? nb::str("") : str_of(value); }

nb::object flag(nb::handle value) { return nb::str(truthy(value) ? "true" : "false"); }

// Attribute names and tags, interned once: a large spec writes thousands.
LazyStr k_id{"id"}, k_label{"label"}, k_location{"location"}, k_format{"format"}, k_visibility{"visibility"},
    k_url{"url"}, k_type{"type"}, k_name{"name"}, k_source_ref{"sourceRef"}, k_value{"value"};
LazyStr t_input{"input"}, t_node{"node"}, t_input_port{"inputPort"}, t_output_port{"outputPort"},
    t_inputs{"inputs"}, t_pipeline{"pipeline"};

void put(nb::dict& attrs, LazyStr& key, nb::handle value) {
    if (PyDict_SetItem(attrs.ptr(), key.get().ptr(), value.ptr()) < 0) throw_error_already_set();
}

// SubElement(parent, tag, **attrs): the attributes keep the mapping's order.
nb::object child(nb::handle parent, LazyStr& tag, nb::dict& attrs) {
    nb::object args = nb::make_tuple(parent, tag.get());
    return steal_or_throw(PyObject_Call(lxml_sub_element.get().ptr(), args.ptr(), attrs.ptr()));
}

// Locations of files inside the workspace are written relative to it, so that
// a workspace copied or moved elsewhere reads its own files; the reader joins
// them to the workspace again. Other locations stay as they are.
LazyAttr os_isabs{"os.path", "isabs"}, os_normpath{"os.path", "normpath"}, os_relpath{"os.path", "relpath"},
    os_realpath{"os.path", "realpath"}, os_abspath{"os.path", "abspath"};

struct Relocation {
    nb::object workspace, real_workspace;  // invalid when the spec file lies outside the workspace

    // `path` relative to `folder` when it lies below it, else an invalid object.
    nb::object below(nb::handle path, nb::handle folder) {
        if (!is_inside(path, folder) || equal(os_abspath(path), os_abspath(folder))) return nb::object();
        return os_relpath(path, folder);
    }

    nb::object operator()(nb::handle location) {
        nb::object text = text_or_empty(location);
        if (!workspace.is_valid() || !truthy(text) || !truthy(os_isabs(text))) return text;
        nb::object relative = below(os_normpath(text), workspace);
        if (!relative.is_valid()) relative = below(os_realpath(text), real_workspace);
        return relative.is_valid() ? relative : text;
    }
};

void write_input(nb::handle parent, nb::handle input, Relocation& relocate) {
    nb::dict attrs;
    put(attrs, k_id, str_of(get(input, names::id)));
    put(attrs, k_label, text_or_empty(get(input, names::label)));
    put(attrs, k_location, relocate(get(input, names::location)));
    put(attrs, k_format, text_or_empty(get(input, names::format)));
    put(attrs, k_visibility, flag(get(input, names::visibility)));
    nb::object url = get(input, names::url);
    if (truthy(url)) put(attrs, k_url, str_of(url));
    nb::object options = get(input, names::options);
    for (nb::handle item : snapshot(options.attr("items")())) {
        nb::object key = steal_or_throw(PySequence_GetItem(item.ptr(), 0));
        nb::object value = steal_or_throw(PySequence_GetItem(item.ptr(), 1));
        nb::object value_text = str_of(value);
        if (PyDict_SetItem(attrs.ptr(), str_of(key).ptr(), value_text.ptr()) < 0) throw_error_already_set();
    }
    child(parent, t_input, attrs);
}

void write_node(nb::handle parent, nb::handle node) {
    nb::dict node_attrs;
    put(node_attrs, k_id, str_of(get(node, names::id)));
    put(node_attrs, k_label, text_or_empty(get(node, names::label)));
    put(node_attrs, k_type, text_or_empty(get(node, names::type)));
    nb::object node_elem = child(parent, t_node, node_attrs);
    for (nb::handle port : snapshot(get(node, names::input_ports))) {
        nb::dict attrs;
        put(attrs, k_name, text_or_empty(get(port, names::name)));
        nb::object source = get(port, names::source_ref);
        if (!source.is_none()) put(attrs, k_source_ref, str_of(source));
        nb::object value = get(port, names::value);
        if (!value.is_none()) put(attrs, k_value, str_of(value));
        nb::object type = get(port, names::type);
        if (truthy(type)) put(attrs, k_type, str_of(type));
        child(node_elem, t_input_port, attrs);
    }
    for (nb::handle port : snapshot(get(node, names::output_ports))) {
        nb::dict attrs;
        put(attrs, k_id, str_of(get(port, names::id)));
        put(attrs, k_name, text_or_empty(get(port, names::name)));
        put(attrs, k_visibility, flag(get(port, names::visibility)));
        nb::object type = get(port, names::type);
        if (truthy(type)) put(attrs, k_type, str_of(type));
        nb::object label = get(port, names::label);
        if (truthy(label)) put(attrs, k_label, str_of(label));
        child(node_elem, t_output_port, attrs);
    }
}

// The workspace whose files are written relative to it: the project's own,
// when the spec file is written inside it.
void find_workspace(nb::handle self, nb::handle target, Relocation& relocate) {
    nb::object workspace = get(self, names::workspace_path);
    if (workspace.is_none() || !truthy(workspace)) return;
    nb::object folder = os_abspath(workspace);
    nb::object real_folder = os_realpath(folder);
    if (!relocate.below(target, folder).is_valid() && !relocate.below(os_realpath(target), real_folder).is_valid())
        return;
    relocate.workspace = folder;
    relocate.real_workspace = real_folder;
}

nb::object export_to_xml(nb::handle self, nb::handle save_to_path) {
    nb::object schema = import_name("vantorel.versions", "TRANSFORMGRAPH_SCHEMA_VERSION");
    nb::object target = os_abspath(save_to_path);
    Relocation relocate;
    find_workspace(self, target, relocate);
    nb::object root = lxml_element("vantorel");
    root.attr("set")("schemaVersion", schema);
    nb::dict none;
    nb::object inputs_elem = child(root, t_inputs, none);
    nb::object pipeline_elem = child(root, t_pipeline, none);
    nb::object spec = get(self, names::spec);
    for (nb::handle input : snapshot(get(spec, names::inputs))) write_input(inputs_elem, input, relocate);
    for (nb::handle node : snapshot(get(spec, names::nodes))) write_node(pipeline_elem, node);
    nb::object tree = lxml_element_tree(root);
    // The spec file may be a link planted in a received workspace: it is
    // replaced by the written file, never written through.
    nb::object path = module_attr(module_name, "Path")(target);
    write_replacing(path, path.attr("parent"), [&](nb::handle file) {
        tree.attr("write")(file, nb::arg("pretty_print") = true, nb::arg("xml_declaration") = true,
                           nb::arg("encoding") = "utf-8");
    });
    return nb::none();
}

}  // namespace

void add_xml_writer(nb::dict& ns) {
    method(ns, "export_to_xml", "Vantorel.export_to_xml", export_to_xml,
           {{"self"}, {"save_to_path", "Union[str, Path]"}}, nullptr,
           "Writes the spec to an XML file. Graph edits are saved only this way: write "
           "<workspace>/vantorel.xml, the file that a Vantorel object of the workspace reads "
           "when it is made. In a file inside the workspace, the locations of files inside it "
           "are written relative to it, so that the workspace can be copied or moved.");
}

}  // namespace vantorel::core
