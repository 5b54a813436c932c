// The VisuSpec skeleton specifications.xml, its layout, and reading back the
// dataset descriptions that the viewer bridge writes into it.
#include "inputforge.hpp"

#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vantorel::inputforge {
namespace {

LazyAttr path_basename{"os.path", "basename"};

bool blank(nb::handle text) {
    if (text.is_none() || !truthy(text)) return true;
    return !truthy(text.attr("strip")());
}

// "\n" followed by two spaces per level (none below zero), made only for the
// levels the walk reaches, each once: from the starting level down to the
// depth of the tree.
class Indents {
public:
    // The deepest level a walk may start at: its string and the one of the
    // level below still fit in a str.
    static constexpr long long max_level = (PY_SSIZE_T_MAX - 1) / 2 - 1;

    nb::handle at(long long level) {
        long long n = level < 0 ? 0 : level;
        nb::object& text = made_[n];
        if (!text.is_valid()) text = make(n);
        return text;
    }

private:
    static nb::object make(long long level) {
        if (level > max_level + 1)
            raise_error(PyExc_OverflowError, "Cannot indent to level %lld: the indentation would be too long.",
                        level);
        Py_ssize_t size = 1 + 2 * static_cast<Py_ssize_t>(level);
        PyObject* made = PyUnicode_New(size, 127);
        if (!made && PyErr_ExceptionMatches(PyExc_MemoryError)) {
            PyErr_Clear();
            raise_error(PyExc_MemoryError, "Cannot indent to level %lld: no memory for its %zd characters.", level,
                        size);
        }
        nb::object text = steal_or_throw(made);
        Py_UCS1* data = PyUnicode_1BYTE_DATA(text.ptr());
        data[0] = '\n';
        std::memset(data + 1, ' ', static_cast<std::size_t>(size - 1));
        return text;
    }

    std::unordered_map<long long, nb::object> made_;
};

struct Frame {
    nb::object elem;
    nb::object children;  // list snapshot of the element's children
    long long level;
    Py_ssize_t next = 0;
};

bool has_children(nb::handle elem) { return length(elem) > 0; }

nb::object text_of(nb::handle elem, const char* attr) { return elem.attr(attr); }

// Text and tail of an element with children, before its children are laid out.
Frame open_frame(nb::handle elem, long long level, Indents& indents) {
    // The level's indentation and two spaces more: the next level's string.
    if (blank(text_of(elem, "text"))) elem.attr("text") = indents.at((level < 0 ? 0 : level) + 1);
    if (blank(text_of(elem, "tail"))) elem.attr("tail") = indents.at(level);
    nb::object children = steal_or_throw(PySequence_List(elem.ptr()));
    return Frame{nb::borrow(elem), children, level};
}

void lay_out_leaf(nb::handle elem, long long level, Indents& indents) {
    if (level != 0 && blank(text_of(elem, "tail"))) elem.attr("tail") = indents.at(level);
}

nb::object make_child(nb::handle sub_element, nb::handle parent, const char* tag) {
    return sub_element(parent, tag);
}

nb::object attribute(nb::handle elem, const char* name, nb::handle fallback) {
    return elem.attr("get")(name, fallback);
}

}  // namespace

// Walks with an explicit stack, so deep trees cannot exhaust the C stack; an
// element that contains itself is refused rather than walked for ever.
nb::object indent(nb::handle elem, nb::handle level_arg) {
    nb::object level_index = steal_or_throw(PyNumber_Index(level_arg.ptr()));
    int overflow = 0;
    long long level = PyLong_AsLongLongAndOverflow(level_index.ptr(), &overflow);
    if (level == -1 && PyErr_Occurred()) throw_error_already_set();
    if (overflow > 0 || level > Indents::max_level)
        raise_error(PyExc_OverflowError, "Cannot indent to level %S: the indentation would be too long.",
                    level_index.ptr());
    if (overflow < 0) level = 0;  // like "  " * level: nothing below zero
    Indents indents;
    if (!has_children(elem)) {
        lay_out_leaf(elem, level, indents);
        return nb::none();
    }
    std::vector<Frame> stack;
    std::unordered_set<PyObject*> open;  // elements on the current path
    stack.push_back(open_frame(elem, level, indents));
    open.insert(elem.ptr());
    while (!stack.empty()) {
        Frame& top = stack.back();
        Py_ssize_t count = PyList_GET_SIZE(top.children.ptr());
        if (top.next < count) {
            nb::object child = nb::borrow(PyList_GET_ITEM(top.children.ptr(), top.next++));
            long long child_level = top.level + 1;
            if (!has_children(child)) {
                lay_out_leaf(child, child_level, indents);
                continue;
            }
            if (open.count(child.ptr()))
                raise_error(PyExc_ValueError, "The element tree contains itself.");
            Frame frame = open_frame(child, child_level, indents);
            open.insert(child.ptr());
            stack.push_back(std::move(frame));  // `top` is not used after this
            continue;
        }
        if (count > 0) {
            nb::object last = nb::borrow(PyList_GET_ITEM(top.children.ptr(), count - 1));
            if (blank(text_of(last, "tail"))) last.attr("tail") = indents.at(top.level);
        }
        open.erase(top.elem.ptr());
        stack.pop_back();
    }
    return nb::none();
}

nb::object create_specifications_xml(nb::handle workspace_path) {
    // The folder is the caller's; the file name in it may be a link that
    // someone planted, which the write replaces rather than follows.
    nb::object folder = guard(workspace_path);
    nb::object path = folder / nb::str("specifications.xml");
    nb::object etree = module_attr(module_name, "etree");
    nb::object sub = etree.attr("SubElement");

    nb::object root = etree.attr("Element")("visuSpec");
    root.attr("set")("name", "UserFile");
    make_child(sub, root, "coordinates").attr("text") = "CARTESIAN";
    make_child(sub, root, "datas");
    nb::object palettes = make_child(sub, root, "colorPalettes");
    nb::object palette = make_child(sub, palettes, "colorPalette");
    palette.attr("set")("id", "1");
    palette.attr("set")("name", "UNDEFINED");
    nb::object shapes = make_child(sub, root, "shapePalettes");
    nb::object shape_palette = make_child(sub, shapes, "shapePalette");
    shape_palette.attr("set")("id", "1");
    make_child(sub, shape_palette, "shape").attr("text") = "POINT";
    nb::object channels = make_child(sub, root, "channels");
    for (const char* tag : {"undefinedChannels", "numericChannels", "colorChannels", "shapeChannels"})
        make_child(sub, channels, tag);
    make_child(sub, root, "marks");
    nb::object space = make_child(sub, root, "space");
    for (const char* axis : {"xSpatialScaling", "ySpatialScaling", "zSpatialScaling", "sizeSpatialScaling"})
        space.attr("set")(axis, "-1");

    indent(root, nb::int_(0));
    nb::object document = etree.attr("ElementTree")(root);
    write_replacing(path, folder, [&](nb::handle file) {
        document.attr("write")(file, nb::arg("encoding") = "utf-8", nb::arg("xml_declaration") = true);
    });
    return nb::none();
}

nb::object extract_datasets_metadata(nb::handle workspace_path) {
    nb::object folder = guard(workspace_path);
    nb::object path = folder / nb::str("specifications.xml");
    nb::list records;
    // Read as a file of the workspace: a link, a FIFO or a folder in its place
    // is refused with an error naming it, never followed or waited on.
    nb::object data;
    try {
        data = read_workspace_file(path, folder, "VisuSpec file");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        return records;
    }
    try {
        nb::object root = module_attr(module_name, "etree").attr("fromstring")(data, safe_xml_parser());
        nb::object none = nb::none();
        nb::str empty("");
        for (nb::handle raw : root.attr("iterdescendants")("rawData")) {
            nb::object filename = empty;
            nb::object file = raw.attr("find")("file");
            if (!file.is_none()) {
                nb::object location = attribute(file, "location", empty);
                if (truthy(location)) filename = path_basename(location);
            }
            nb::list fields;
            for (nb::handle field : raw.attr("iterdescendants")("field")) {
                nb::dict f;
                f["field_id"] = attribute(field, "id", none);
                f["name"] = attribute(field, "name", none);
                f["data_type"] = attribute(field, "dataType", none);
                f["field_min"] = attribute(field, "fieldMin", none);
                f["field_max"] = attribute(field, "fieldMax", none);
                f["distinct_count"] = attribute(field, "distinctCount", none);
                fields.append(f);
            }
            nb::dict record;
            record["data_id"] = attribute(raw, "id", none);
            record["name"] = attribute(raw, "name", empty);
            record["rows"] = attribute(raw, "rows", nb::str("0"));
            record["filename"] = filename;
            record["fields"] = fields;
            records.append(record);
        }
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        PyObject* text = PyObject_Str(e.value().ptr());
        if (!text) PyErr_Clear();
        nb::object shown = text ? nb::steal(text) : nb::object(nb::str("<unprintable error>"));
        log.error("extract_datasets_metadata error: %s", shown);
    }
    return records;
}

void register_visuspec(nb::module_& m) {
    def(m, "create_specifications_xml", create_specifications_xml, {{"workspace_path", "str"}}, "None",
        "Write the VisuSpec skeleton specifications.xml into the workspace folder, replacing any "
        "file of that name.");
    def(m, "extract_datasets_metadata", extract_datasets_metadata, {{"workspace_path", "str"}},
        "List[dict]",
        "Dataset descriptions (id, name, rows, file name, fields) read from the workspace's "
        "specifications.xml; an empty list when the file does not exist.");
    def(m, "_indent", indent, {{"elem", "etree._Element"}, {"level", "int", 0}}, "None",
        "Lay out an element tree in place: one element per line, two spaces per level.");
}

}  // namespace vantorel::inputforge
