// The catalogue as Markdown text: a heading, then per function its description,
// its input ports (type, connection, required or optional) and its output ports.
#include "specindex.hpp"

namespace vantorel::specindex {
namespace {

// Keys read from the catalogue dict and from each function's spec and port specs.
LazyStr k_functions{"functions"}, k_description{"description"}, k_input_ports{"input_ports"},
    k_output_ports{"output_ports"}, k_type{"type"}, k_connection{"connection"}, k_required{"required"};
// s_static is the connection shown when a port spec has none. s_empty stands in for a missing
// description, and as the last line of each function it leaves a blank line after that function
// once the lines are joined.
LazyStr s_items{"items"}, s_empty{""}, s_static{"static"}, s_newline{"\n"};
LazyStr l_heading{"# Available Transformation Functions\n"}, l_inputs{"  **Input Ports:**"},
    l_outputs{"\n  **Output Ports:**"};

// Collects output lines in a Python list and joins them with newlines once at the end, so the text
// is built in one pass.
class Lines {
public:
    void add(nb::handle line) {
        if (PyList_Append(lines_.ptr(), line.ptr()) < 0) throw_error_already_set();
    }
    // PyUnicode_FromFormat with %S: every value goes in by its str().
    template <typename... A>
    void format(const char* fmt, A... args) {
        // The number of %S in fmt must match the number of args, because PyUnicode_FromFormat
        // cannot check that itself. Each arg supplies ptr().
        add(steal_or_throw(PyUnicode_FromFormat(fmt, args.ptr()...)));
    }
    nb::object join() { return steal_or_throw(PyUnicode_Join(s_newline.get().ptr(), lines_.ptr())); }

private:
    nb::list lines_;
};

// `for key, value in mapping.items()`, unpacking as the interpreter does.
template <typename F>
void for_each_item(nb::handle mapping, F&& fn) {
    static LazyStr s_items_name{"items"};
    nb::object items = call_method(mapping, s_items_name);
    nb::object it = steal_or_throw(PyObject_GetIter(items.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw);
        // PySequence_Tuple accepts any iterable item, so a two-item list unpacks just as a pair
        // does. Other sizes raise the ValueError texts that Python's unpacking raises.
        nb::object pair = steal_or_throw(PySequence_Tuple(item.ptr()));
        Py_ssize_t n = PyTuple_GET_SIZE(pair.ptr());
        if (n != 2) {
            if (n < 2) raise_error(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
            raise_error(PyExc_ValueError, "too many values to unpack (expected 2)");
        }
        fn(nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 1)));
    }
    // PyIter_Next returns null both at the end and on error. Only the error case is raised here.
    if (PyErr_Occurred()) throw_error_already_set();
}

// Unlike get_or, a missing key raises KeyError, so every port spec must carry a 'type'.
nb::object get_item(nb::handle mapping, nb::handle key) {
    return steal_or_throw(PyObject_GetItem(mapping.ptr(), key.ptr()));
}

void render_function(Lines& lines, nb::handle name, nb::handle spec) {
    static LazyStr l_required{"required"}, l_optional{"optional"};
    lines.format("## %S", name);
    // The trailing \n, together with the join newline, leaves a blank line between the description
    // and the input ports heading.
    lines.format("%S\n", get_or(spec, k_description, s_empty));
    lines.add(l_inputs);
    nb::dict no_ports;
    for_each_item(get_or(spec, k_input_ports, no_ports), [&](nb::object port, nb::object port_spec) {
        nb::object type = get_item(port_spec, k_type);
        nb::object connection = get_or(port_spec, k_connection, s_static);
        // A port counts as required unless its spec holds a false 'required'. For example,
        // required=False prints 'optional'.
        nb::handle required = truthy(get_or(port_spec, k_required, Py_True)) ? l_required : l_optional;
        nb::object description = get_or(port_spec, k_description, s_empty);
        // For example: "  - `table` (DATAFRAME, connected, required): The table parameter".
        lines.format("  - `%S` (%S, %S, %S): %S", port, type, connection, required, description);
    });
    lines.add(l_outputs);
    nb::dict no_outputs;
    for_each_item(get_or(spec, k_output_ports, no_outputs), [&](nb::object port, nb::object port_spec) {
        nb::object type = get_item(port_spec, k_type);
        nb::object description = get_or(port_spec, k_description, s_empty);
        // Output port lines carry no leading indent, unlike input port lines.
        lines.format("- `%S` (%S): %S", port, type, description);
    });
    lines.add(s_empty);
}

nb::object generate_catalogue_text(nb::handle xsd_path) {
    nb::object catalogue = load_catalogue(xsd_path);
    Lines lines;
    lines.add(l_heading);
    nb::dict none_found;
    // Functions are rendered in the iteration order of the functions mapping. An empty catalogue
    // gives the heading alone.
    for_each_item(get_or(catalogue, k_functions, none_found),
                  [&](nb::object name, nb::object spec) { render_function(lines, name, spec); });
    return lines.join();
}

}  // namespace

void register_markdown(nb::module_& m) {
    def(m, "generate_catalogue_text", generate_catalogue_text, {{"xsd_path", "Path", nullptr}}, "str",
        "The catalogue as Markdown text, headed \"# Available Transformation Functions\".");
}

}  // namespace vantorel::specindex
