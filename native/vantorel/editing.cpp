// Graph edits under one ID namespace shared by inputs, nodes and output ports.
// Every edit that goes through clears the run hash, regenerates the project
// (with a workspace) and sends a "graph" event.
#include "core.hpp"

namespace vantorel::core {
namespace {

nb::object id_text(nb::handle id) { return str_of(id); }

bool has_entry_with_id(nb::handle outputs, nb::handle id) {
    for (nb::handle entry : snapshot(outputs)) {
        int eq = PyObject_RichCompareBool(get(entry, names::id).ptr(), id.ptr(), Py_EQ);
        if (eq < 0) throw_error_already_set();
        if (eq) return true;
    }
    return false;
}

void add_output_entry(nb::handle spec, nb::handle id) {
    nb::object outputs = get(spec, names::outputs);
    if (!has_entry_with_id(outputs, id)) outputs.attr("append")(module_attr(module_name, "OutputSpec")(nb::arg("id") = id));
}

// Regenerates the project after an edit: the builder may then write only what
// the edit changed, trusting what it wrote itself in this process.
void rebuild_after_edit(nb::handle self) {
    nb::object scope = import_module("vantorel.wrapper").attr("after_edit")();
    scope.attr("__enter__")();
    try {
        ensure_wrapper(self);
    } catch (nb::python_error& e) {
        scope.attr("__exit__")(e.type(), e.value(), e.traceback());
        throw;
    }
    scope.attr("__exit__")(nb::none(), nb::none(), nb::none());
}

void finish_edit(nb::handle self, bool drop_catalog) {
    set(self, names::last_run_hash, nb::none());
    forget_dataset_names(self);
    if (truthy(get(self, names::workspace_path))) rebuild_after_edit(self);
    if (drop_catalog) set(self, names::catalog_instance, nb::none());
    emit(self, "graph", nb::dict());
}

// The largest integer among the IDs, kept in `best`.
void consider(nb::object& best, nb::handle id) {
    nb::object number = int_or_skip(id);
    if (!number.is_valid()) return;
    if (best.is_valid()) {
        int greater = PyObject_RichCompareBool(number.ptr(), best.ptr(), Py_GT);
        if (greater < 0) throw_error_already_set();
        if (!greater) return;
    }
    best = number;
}

nb::object next_number(const nb::object& best) {
    if (!best.is_valid()) return nb::int_(1);
    return steal_or_throw(PyNumber_Add(best.ptr(), nb::int_(1).ptr()));
}

nb::object add_input(nb::handle self, nb::handle id, nb::handle location, nb::handle format, nb::handle label,
                     nb::handle visibility, nb::handle url, nb::handle data, nb::dict options) {
    nb::object key = id_text(id);
    nb::object spec = get(self, names::spec);
    for (nb::handle node : snapshot(get(spec, names::nodes))) {
        if (same_text(id_text(get(node, names::id)), key))
            raise_error(PyExc_ValueError,
                        "ID %U is already used by a Node. IDs must be unique across all entities.", key.ptr());
        for (nb::handle port : snapshot(get(node, names::output_ports)))
            if (same_text(id_text(get(port, names::id)), key))
                raise_error(PyExc_ValueError,
                            "ID %U is already used by an output port. IDs must be unique across all entities.",
                            key.ptr());
    }
    nb::object format_word = nb::borrow(format);
    if (!data.is_none()) {
        nb::object external = get(self, names::external_inputs);
        if (PyObject_SetItem(external.ptr(), key.ptr(), data.ptr()) < 0) throw_error_already_set();
        format_word = nb::str("MEMORY");
    }
    nb::object label_text = nb::borrow(label);
    if (label.is_none())
        label_text = truthy(location) ? module_attr(module_name, "Path")(location).attr("stem")
                                      : steal_or_throw(PyUnicode_FromFormat("Input %U", key.ptr()));

    nb::object inputs = get(spec, names::inputs);
    Py_ssize_t position = 0;
    for (nb::handle input : snapshot(inputs)) {
        if (same_text(id_text(get(input, names::id)), key)) {
            if (PySequence_DelItem(inputs.ptr(), position) < 0) throw_error_already_set();
            break;
        }
        ++position;
    }
    nb::object record = module_attr(module_name, "InputSpec")(
        nb::arg("id") = key, nb::arg("label") = label_text, nb::arg("location") = location,
        nb::arg("format") = format_word, nb::arg("visibility") = visibility, nb::arg("url") = url,
        nb::arg("options") = options);
    inputs.attr("append")(record);
    if (truthy(visibility)) add_output_entry(spec, key);
    finish_edit(self, true);
    return nb::none();
}

nb::object add_node(nb::handle self, nb::handle id, nb::handle type, nb::handle input_ports,
                    nb::handle output_ports, nb::handle label) {
    nb::object key = id_text(id);
    nb::object spec = get(self, names::spec);
    for (nb::handle input : snapshot(get(spec, names::inputs)))
        if (same_text(id_text(get(input, names::id)), key))
            raise_error(PyExc_ValueError,
                        "ID %U is already used by an Input. IDs must be unique across all entities.", key.ptr());
    nb::object label_text = nb::borrow(label);
    if (label.is_none())
        label_text = steal_or_throw(PyUnicode_FromFormat("%U_(%U)", id_text(type).ptr(), key.ptr()));

    nb::object ports = nb::borrow(output_ports);
    if (output_ports.is_none()) {
        // Node IDs take no part: the port may share its number with a node.
        nb::object best;
        for (nb::handle input : snapshot(get(spec, names::inputs))) consider(best, get(input, names::id));
        for (nb::handle node : snapshot(get(spec, names::nodes)))
            for (nb::handle port : snapshot(get(node, names::output_ports))) consider(best, get(port, names::id));
        nb::object port = module_attr(module_name, "OutputPortSpec")(nb::arg("id") = next_number(best), nb::arg("name") = "result",
                                                      nb::arg("type") = "DATAFRAME", nb::arg("visibility") = false);
        nb::list fresh;
        fresh.append(port);
        ports = fresh;
    }
    self.attr("remove_node")(id);

    spec = get(self, names::spec);
    nb::object record = module_attr(module_name, "NodeSpec")(nb::arg("id") = key, nb::arg("label") = label_text,
                                              nb::arg("type") = type, nb::arg("input_ports") = input_ports,
                                              nb::arg("output_ports") = ports);
    get(spec, names::nodes).attr("append")(record);
    for (nb::handle port : snapshot(ports))
        if (truthy(get(port, names::visibility))) add_output_entry(spec, id_text(get(port, names::id)));
    finish_edit(self, false);
    return nb::none();
}

// Keeps the records of `list_name` whose ID text differs from `key`, in a new list.
void drop_by_id(nb::handle spec, LazyStr& list_name, nb::handle key) {
    nb::list kept;
    for (nb::handle record : snapshot(get(spec, list_name)))
        if (!same_text(id_text(get(record, names::id)), key)) kept.append(record);
    set(spec, list_name, kept);
}

nb::object remove_node(nb::handle self, nb::handle id) {
    drop_by_id(get(self, names::spec), names::nodes, id_text(id));
    finish_edit(self, false);
    return nb::none();
}

nb::object remove_input(nb::handle self, nb::handle id) {
    nb::object key = id_text(id);
    nb::object spec = get(self, names::spec);
    drop_by_id(spec, names::inputs, key);
    drop_by_id(spec, names::outputs, key);
    finish_edit(self, true);
    return nb::none();
}

nb::object give_id(nb::handle self) {
    nb::object spec = get(self, names::spec);
    nb::object best;
    for (nb::handle input : snapshot(get(spec, names::inputs))) consider(best, get(input, names::id));
    for (nb::handle node : snapshot(get(spec, names::nodes))) {
        consider(best, get(node, names::id));
        for (nb::handle port : snapshot(get(node, names::output_ports))) consider(best, get(port, names::id));
    }
    return str_of(next_number(best));
}

}  // namespace

void add_edit_members(nb::dict& ns) {
    method(ns, "add_input", "Vantorel.add_input", add_input,
           {{"self"},
            {"id", "str"},
            {"location", "str", ""},
            {"format", "str", "CSV"},
            {"label", "str", nullptr},
            {"visibility", "bool", false},
            {"url", "str", nullptr},
            {"data", nullptr, nullptr},
            Param::var_keyword("options")},
           nullptr, "Adds an input, or replaces the input of that ID; in-memory data makes it a MEMORY input."
           " The edit is made in memory and in the generated project; export_to_xml saves the spec.");
    method(ns, "add_node", "Vantorel.add_node", add_node,
           {{"self"},
            {"id", "str"},
            {"type", "str"},
            {"input_ports", "List[InputPortSpec]"},
            {"output_ports", "List[OutputPortSpec]", nullptr},
            {"label", "str", nullptr}},
           nullptr, "Adds a node, replacing every node of that ID; without ports it gets one DataFrame result."
           " The edit is made in memory and in the generated project; export_to_xml saves the spec.");
    method(ns, "remove_node", "Vantorel.remove_node", remove_node, {{"self"}, {"id", "str"}}, nullptr,
           "Removes every node of that ID."
           " The edit is made in memory and in the generated project; export_to_xml saves the spec.");
    method(ns, "remove_input", "Vantorel.remove_input", remove_input, {{"self"}, {"id", "str"}}, nullptr,
           "Removes the inputs of that ID and their output entries."
           " The edit is made in memory and in the generated project; export_to_xml saves the spec.");
}

void add_give_id(nb::dict& ns) {
    method(ns, "give_id", "Vantorel.give_id", give_id, {{"self"}}, "str",
           "The next free ID: one more than the largest integer ID of inputs, nodes and ports.");
}

}  // namespace vantorel::core
