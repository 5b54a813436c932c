// Read-only questions about the graph: inputs, visible datasets, leaves, and
// the node that owns an output port.
#include "core.hpp"

namespace vantorel::core {
namespace {

nb::object pair(nb::handle id, nb::handle name) { return nb::make_tuple(id, name); }

// Each input's ID becomes text for the pair, while the name comes from get_name called with the ID
// as stored, in the order the spec lists the inputs.
nb::object get_inputs(nb::handle self) {
    nb::object spec = get(self, names::spec);
    nb::object get_name = get(spec, names::get_name);
    nb::list result;
    for (nb::handle input : snapshot(get(spec, names::inputs))) {
        nb::object id = get(input, names::id);
        result.append(pair(str_of(id), get_name(id)));
    }
    return result;
}

// Visible inputs are gathered first, then the visible output ports of each node. The first record
// with a given ID text wins, so a visible input and a visible port that are both "a" give one
// pair, the input's.
nb::object get_visibles(nb::handle self) {
    nb::object spec = get(self, names::spec);
    nb::object get_name = get(spec, names::get_name);
    nb::list result;
    nb::set seen;
    auto visit = [&](nb::handle record) {
        if (!truthy(get(record, names::visibility))) return;
        nb::object id = get(record, names::id);
        nb::object key = str_of(id);
        // The check is keyed on the ID's text, so IDs that differ only in type, such as 5 and "5",
        // count as one.
        if (seen.contains(key)) return;
        seen.add(key);
        result.append(pair(key, get_name(id)));
    };
    for (nb::handle input : snapshot(get(spec, names::inputs))) visit(input);
    for (nb::handle node : snapshot(get(spec, names::nodes)))
        for (nb::handle port : snapshot(get(node, names::output_ports))) visit(port);
    return result;
}

nb::object get_leaves(nb::handle self) {
    nb::object spec = get(self, names::spec);
    nb::set referenced;
    // The nodes are taken once and both passes walk that same tuple, so the referenced set and the
    // ports checked against it come from one view of the spec.
    nb::tuple nodes = snapshot(get(spec, names::nodes));
    for (nb::handle node : nodes)
        for (nb::handle port : snapshot(get(node, names::input_ports))) {
            nb::object source = get(port, names::source_ref);
            if (!source.is_none()) referenced.add(str_of(source));
        }
    nb::object get_name = get(spec, names::get_name);
    nb::list result;
    for (nb::handle node : nodes)
        for (nb::handle port : snapshot(get(node, names::output_ports))) {
            nb::object key = str_of(get(port, names::id));
            // A port is a leaf only when no node's input port names it. If port "p1" is the
            // source_ref of any input port, it is left out; references from the spec's inputs are
            // not looked at.
            if (!referenced.contains(key)) result.append(pair(key, get_name(key)));
        }
    return result;
}

// Nodes are searched in spec order and the first one with a port whose ID text matches is
// returned, so 7 matches "7". If none matches, the result is None.
nb::object find_node_for_output_port(nb::handle self, nb::handle output_port_id) {
    nb::object key = str_of(output_port_id);
    for (nb::handle node : snapshot(get(get(self, names::spec), names::nodes)))
        for (nb::handle port : snapshot(get(node, names::output_ports)))
            if (same_text(str_of(get(port, names::id)), key)) return nb::borrow(node);
    return nb::none();
}

}  // namespace

void add_query_members(nb::dict& ns) {
    method(ns, "get_inputs", "Vantorel.get_inputs", get_inputs, {{"self"}}, "List[Tuple[str, str]]",
           "(ID, dataset name) of every input.");
    method(ns, "get_visibles", "Vantorel.get_visibles", get_visibles, {{"self"}}, "List[Tuple[str, str]]",
           "(ID, dataset name) of every visible input and output port, each ID once.");
    method(ns, "get_leaves", "Vantorel.get_leaves", get_leaves, {{"self"}}, "List[Tuple[str, str]]",
           "(ID, dataset name) of every output port that no input port reads.");
    method(ns, "find_node_for_output_port", "Vantorel.find_node_for_output_port", find_node_for_output_port,
           {{"self"}, {"output_port_id", "str"}}, "Optional[NodeSpec]", "The node that owns the output port, or None.");
}

}  // namespace vantorel::core
