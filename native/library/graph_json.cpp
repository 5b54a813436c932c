// A parsed JSON document read as a graph: its own tree (objects, arrays and
// array items become nodes, containment becomes edges), or a Cytoscape element
// set found anywhere in it. Both walks use explicit queues and stacks, so the
// depth of a document never reaches the C stack.
#include "json_common.hpp"
#include "json_text.hpp"
#include "node_helpers.hpp"

#include <algorithm>

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

namespace vantorel::library {
namespace {

// Resolved by module and attribute name; the Cytoscape builders pass each element's data dict
// through it to make that row's properties.
LazyAttr json_dumps{"json", "dumps"};
// Keys read by the Cytoscape search and by the node and edge builders.
LazyStr k_nodes{"nodes"}, k_edges{"edges"}, k_data{"data"}, k_id{"id"}, k_label{"label"},
    k_source{"source"}, k_target{"target"};

// More nodes than this would not fit in memory as a table anyway; a document
// that shares parts (or holds itself) could otherwise ask for without end.
constexpr std::uint64_t max_nodes = 20'000'000;

// Dicts and lists, subclasses included, are the only values walked into; everything else is a
// leaf.
bool is_container(PyObject* value) { return PyDict_Check(value) || PyList_Check(value); }

// (key, value) pairs of a dict, or (None, item) for the items of a list, with
// references of their own: the walk holds them whatever the container does
// meanwhile. Exact dicts and lists are read directly (nothing in between can
// run Python code); subclasses through items() and iteration, as Python would,
// into tuples, which the code those run cannot shorten.
using Members = std::vector<std::pair<nb::object, nb::object>>;

Members members(nb::handle container) {
    Members out;
    PyObject* c = container.ptr();
    if (PyDict_CheckExact(c)) {
        out.reserve((std::size_t)PyDict_GET_SIZE(c));
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(c, &pos, &key, &value)) out.emplace_back(nb::borrow(key), nb::borrow(value));
    } else if (PyList_CheckExact(c)) {
        out.reserve((std::size_t)PyList_GET_SIZE(c));
        // The size is read again on each pass, but nothing in the loop runs Python code, so the
        // list cannot change length meanwhile.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(c); ++i)
            out.emplace_back(nb::none(), nb::borrow(PyList_GET_ITEM(c, i)));
    } else if (PyDict_Check(c)) {
        // A dict subclass's own items() is called, and its result is fixed as a tuple before any
        // member is taken.
        nb::tuple items = snapshot(container.attr("items")());
        // Each item is indexed as a (key, value) pair.
        for (nb::handle item : items) out.emplace_back(item[0], item[1]);
    } else {
        // What is left (a list subclass) is read through its iteration, into a tuple.
        nb::tuple items = steal_as<nb::tuple>(PySequence_Tuple(c));
        for (nb::handle item : items) out.emplace_back(nb::none(), nb::borrow(item));
    }
    return out;
}

// --- Default flavour: the document's own tree ------------------------------------------

// Refuses a document that holds itself, and one whose tree (shared parts
// counted once per place) would be too large. Depth-first, on an explicit stack.
void check_tree(nb::handle root) {
    // A scalar root has no tree to check.
    if (!is_container(root.ptr())) return;
    // Marks a container that is opened but not yet closed; meeting it again means it lies on the
    // open path. Finished sizes are capped at max_nodes + 1, so they never equal this value.
    constexpr std::uint64_t grey = UINT64_MAX;
    // Address of each visited container, mapped to its finished subtree size, or grey while it is
    // still open.
    std::unordered_map<PyObject*, std::uint64_t> sizes;
    std::vector<nb::object> held;  // keeps every visited container's address valid
    struct Frame {
        nb::object container;
        Members items;
        std::size_t next = 0;
        // Starts at 1: the container counts itself as one node.
        std::uint64_t size = 1;
        bool dict;
    };
    std::vector<Frame> stack;
    auto open = [&](nb::handle container) {
        held.push_back(nb::borrow(container));
        sizes[container.ptr()] = grey;
        stack.push_back({nb::borrow(container), members(container), 0, 1, PyDict_Check(container.ptr()) != 0});
    };
    open(root);
    while (!stack.empty()) {
        Frame& top = stack.back();
        // All members seen: the finished size is recorded for any later place that shares this
        // container, then added to the parent.
        if (top.next == top.items.size()) {
            std::uint64_t size = top.size;
            sizes[top.container.ptr()] = size;
            stack.pop_back();
            if (!stack.empty()) {
                std::uint64_t& parent = stack.back().size;
                // Sums are capped at max_nodes + 1, so they cannot overflow and an over-limit tree
                // still shows as over the limit.
                parent = std::min(parent + size, max_nodes + 1);
            }
            continue;
        }
        nb::object child = top.items[top.next++].second;
        // In a dict a scalar value becomes a property, not a node; in a list every item is a node,
        // as in default_graph.
        if (top.dict && is_primitive(child.ptr())) continue;  // a property, not a node
        std::uint64_t size = 1;
        // A container met before is not walked again; its recorded size is added. Example: the
        // list [x, x] with x = {"a": []} gives x size 2 and the list 1 + 2 + 2 = 5, the five nodes
        // default_graph makes.
        if (is_container(child.ptr())) {
            auto found = sizes.find(child.ptr());
            if (found == sizes.end()) {
                open(child);
                continue;
            }
            // Grey means the child is still on the open path, so the document holds itself.
            if (found->second == grey)
                raise_error(PyExc_ValueError, "The JSON document contains itself; it cannot be read as a graph.");
            size = found->second;
        }
        top.size = std::min(top.size + size, max_nodes + 1);
    }
    // The root's recorded size covers the whole tree.
    if (sizes[root.ptr()] > max_nodes)
        raise_error(PyExc_ValueError, "The JSON document would give more than %zd graph nodes.",
                    (Py_ssize_t)max_nodes);
}

nb::object walk_root(nb::handle data, nb::handle root_key) {
    // The document is walked from data.get(root_key, data): a missing key falls back to the whole
    // document.
    if (truthy(root_key) && PyDict_Check(data.ptr())) return data.attr("get")(root_key, data);
    return nb::borrow(data);
}

// A table built column by column: integer columns natively, the others as lists.
struct Columns {
    // names and integer run in parallel; index i is the same column in numbers and objects.
    std::vector<const char*> names;
    std::vector<bool> integer;
    // Only integer columns fill numbers, and only the others fill objects.
    std::vector<std::vector<std::int64_t>> numbers;
    std::vector<nb::list> objects;
    // Raised by the callers once per row.
    std::size_t rows = 0;

    Columns(std::initializer_list<const char*> columns, std::initializer_list<bool> integer_columns)
        : names(columns), integer(integer_columns), numbers(columns.size()), objects(columns.size()) {}

    nb::object frame() const {
        // With no rows the result is empty_frame(), not a frame with these column names.
        if (!rows) return empty_frame();
        nb::dict data;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (!integer[i]) {
                data[names[i]] = objects[i];
                continue;
            }
            // An integer column is copied into a new int64 array of its exact length.
            nb::object array = empty_array(numbers[i].size(), "int64");
            ArrayView view(array, ArrayView::Access::write);
            std::copy(numbers[i].begin(), numbers[i].end(), view.data<std::int64_t>());
            data[names[i]] = array;
        }
        return dataframe_type()(data);
    }
};

// Breadth first: ids follow discovery order, root 0, then its non-scalar members in member order,
// and so on. `edges` chooses which table is filled; the other one's rows are never built.
nb::object default_graph(nb::handle data, nb::handle root_key, bool edges) {
    nb::object root = walk_root(data, root_key);
    // Runs first, so a document that holds itself or is too large fails before any row is made.
    check_tree(root);
    Columns nodes{{"node_id", "label", "properties"}, {true, false, false}};
    Columns links{{"edge_id", "source_node_id", "target_node_id", "type", "properties"}, {true, true, true, false, false}};
    // One "{}" string shared by every empty properties cell.
    nb::object empty_properties = nb::str("{}");
    std::deque<std::pair<nb::object, std::int64_t>> queue;
    queue.emplace_back(root, 0);
    std::int64_t next_node_id = 0;
    // Hands the child the next id; when edges are built it also adds one row with edge id equal to
    // the row number, parent to child, typed by the dict key or the list position.
    auto discover = [&](std::int64_t parent_id, nb::object child, nb::handle type) {
        ++next_node_id;
        if (edges) {
            links.numbers[0].push_back((std::int64_t)links.rows++);
            links.numbers[1].push_back(parent_id);
            links.numbers[2].push_back(next_node_id);
            links.objects[3].append(type);
            links.objects[4].append(empty_properties);
        }
        queue.emplace_back(std::move(child), next_node_id);
    };
    while (!queue.empty()) {
        auto [current, number] = std::move(queue.front());
        queue.pop_front();
        nb::object label, properties;
        if (PyDict_Check(current.ptr())) {
            Pairs scalars;
            for (auto& [key, value] : members(current)) {
                if (is_primitive(value.ptr())) {
                    // Scalars are gathered only for the nodes table, where they become properties.
                    if (!edges) scalars.emplace_back(key, value);
                } else {
                    discover(number, value, key);
                }
            }
            if (!edges) {
                PyObject* named = nullptr;
                // A "label" key holding a string names the node; anything else gives node_<id>,
                // e.g. {"label": 5} at id 3 gives "node_3".
                for (auto& [key, value] : scalars)
                    if (equals_text(key, "label") &&
                        PyUnicode_Check(value.ptr()))
                        named = value.ptr();
                label = named ? nb::borrow(named)
                              : steal_or_throw(PyUnicode_FromFormat("node_%lld", (long long)number));
                // The node's properties text is built by dumps_pairs from its scalar pairs.
                properties = dumps_pairs(scalars);
            }
        } else if (PyList_Check(current.ptr())) {
            std::size_t j = 0;
            for (auto& member : members(current)) {
                // j counts every item, so the edge to the third item of a list has type "2"; in
                // the nodes table the type is never used.
                nb::object type = edges ? steal_or_throw(PyUnicode_FromFormat("%zu", j)) : nb::object(nb::none());
                ++j;
                discover(number, member.second, type);
            }
            if (!edges) {
                label = steal_or_throw(PyUnicode_FromFormat("array_%lld", (long long)number));
                properties = empty_properties;
            }
        } else if (!edges) {
            // A scalar reached as a list item, or as the root, becomes a node labelled "value"
            // with its value under "val".
            if (is_primitive(current.ptr())) {
                label = nb::str("value");
                properties = dumps_pairs({{nb::str("val"), current}});
            } else {
                label = steal_or_throw(PyUnicode_FromFormat("node_%lld", (long long)number));
                properties = empty_properties;
            }
        }
        if (!edges) {
            nodes.numbers[0].push_back(number);
            nodes.objects[1].append(label);
            nodes.objects[2].append(properties);
            ++nodes.rows;
        }
        // next_node_id is the highest id handed out; beyond max_nodes the walk stops with the same
        // error check_tree raises.
        if ((std::uint64_t)next_node_id > max_nodes)
            raise_error(PyExc_ValueError, "The JSON document would give more than %zd graph nodes.",
                        (Py_ssize_t)max_nodes);
    }
    return edges ? links.frame() : nodes.frame();
}

// --- Cytoscape flavour ------------------------------------------------------------------

// The first object, depth first in document order, with lists under both
// "nodes" and "edges". An object is tested before its members.
nb::object find_cytoscape_elements(nb::handle current_json) {
    struct Frame {
        nb::object container;
        nb::tuple children;
        std::size_t next = 0;
    };
    std::vector<Frame> stack;
    // Count per container on the open path, erased when the walk leaves it, so a container shared
    // by two branches is searched in both.
    std::unordered_map<PyObject*, int> on_path;
    // Returns the (nodes, edges) tuple when the value qualifies; otherwise it opens dicts and
    // lists as frames and returns a null object, which differs from None.
    auto test = [&](nb::handle value) -> nb::object {
        if (PyDict_Check(value.ptr())) {
            if (contains(value, k_nodes.get()) && contains(value, k_edges.get())) {
                nb::object nodes = value[k_nodes.get()], edges = value[k_edges.get()];
                if (PyList_Check(nodes.ptr()) && PyList_Check(edges.ptr())) return nb::make_tuple(nodes, edges);
            }
            // Only a dict's values are searched, never its keys.
            nb::tuple children = snapshot(PyDict_CheckExact(value.ptr())
                                              ? steal_or_throw(PyDict_Values(value.ptr()))
                                              : nb::object(value.attr("values")()));
            // Post-increment: a nonzero count means this container is already open. A dict is
            // tested for nodes and edges before this check, so one that qualifies is returned even
            // if it holds itself.
            if (on_path[value.ptr()]++)
                raise_error(PyExc_ValueError, "The JSON document contains itself; it cannot be searched.");
            stack.push_back({nb::borrow(value), children, 0});
        } else if (PyList_Check(value.ptr())) {
            if (on_path[value.ptr()]++)
                raise_error(PyExc_ValueError, "The JSON document contains itself; it cannot be searched.");
            stack.push_back({nb::borrow(value), snapshot(value), 0});
        }
        return nb::object();
    };
    nb::object found = test(current_json);
    if (found.is_valid()) return found;
    while (!stack.empty()) {
        Frame& top = stack.back();
        // Every child is done: the container leaves the open path.
        if (top.next == length(top.children)) {
            on_path.erase(top.container.ptr());
            stack.pop_back();
            continue;
        }
        nb::object child = top.children[top.next++];
        found = test(child);
        if (found.is_valid()) return found;
    }
    // None when no object in the document qualifies.
    return nb::none();
}

// The element's "data" value, or a new empty dict when it has none.
nb::object data_of(nb::handle element) { return element.attr("get")(k_data.get(), nb::dict()); }

// node_id is the element's position; its label is data["label"], then data["id"], then the
// position as text. Example: element 2 with data {"id": "a"} gives row (2, "a").
nb::object cytoscape_nodes(nb::handle elements) {
    Columns nodes{{"node_id", "label", "properties"}, {true, false, false}};
    nb::tuple items = snapshot(nb::object(elements[0]));
    std::size_t i = 0;
    for (nb::handle element : items) {
        nb::object d = data_of(element);
        nb::object position = steal_or_throw(PyUnicode_FromFormat("%zu", i));
        nb::object fallback = get_or(d, k_id.get(), position);
        nodes.numbers[0].push_back((std::int64_t)i++);
        nodes.objects[1].append(get_or(d, k_label.get(), fallback));
        nodes.objects[2].append(json_dumps(d));
        ++nodes.rows;
    }
    return nodes.frame();
}

// An edge whose end names no node id is left out; an end that is absent is
// absent, not the id of some node without one.
nb::object cytoscape_edges(nb::handle elements) {
    Columns links{{"edge_id", "source_node_id", "target_node_id", "type", "properties"}, {true, false, false, false, false}};
    // Node id to position; a node without an id is not mapped, and of two nodes with the same id
    // the later position wins.
    nb::dict id_map;
    nb::tuple nodes = snapshot(nb::object(elements[0]));
    std::size_t i = 0;
    for (nb::handle element : nodes) {
        nb::object id = data_of(element).attr("get")(k_id.get());
        if (!id.is_none()) id_map[id] = nb::int_(i);
        ++i;
    }
    nb::tuple edges = snapshot(nb::object(elements[1]));
    i = 0;
    for (nb::handle element : edges) {
        // The edge id is the position among all edges, counted before skipping, so keeping edges 0
        // and 2 gives ids 0 and 2.
        std::size_t position = i++;
        nb::object d = data_of(element);
        nb::object source_id = d.attr("get")(k_source.get()), target_id = d.attr("get")(k_target.get());
        nb::object source = source_id.is_none() ? nb::none() : id_map.attr("get")(source_id);
        nb::object target = target_id.is_none() ? nb::none() : id_map.attr("get")(target_id);
        if (source.is_none() || target.is_none()) continue;
        links.numbers[0].push_back((std::int64_t)position);
        links.objects[1].append(source);
        links.objects[2].append(target);
        // The edge type is data["label"], else the empty string.
        links.objects[3].append(get_or(d, k_label.get(), nb::str("")));
        links.objects[4].append(json_dumps(d));
        ++links.rows;
    }
    return links.frame();
}

bool is_cytoscape(nb::handle flavor) {
    // upper() makes the match ignore case, so "cytoscape" also selects this flavour.
    nb::object upper = flavor.attr("upper")();
    return equals_text(upper, "CYTOSCAPE");
}

nb::object extract_json_nodes(nb::handle data, nb::handle flavor, nb::handle root_key) {
    // With no element set found the result is empty_frame(); root_key is used only by the default
    // flavour.
    if (is_cytoscape(flavor)) {
        nb::object elements = find_cytoscape_elements(data);
        return elements.is_none() ? empty_frame() : cytoscape_nodes(elements);
    }
    return default_graph(data, root_key, false);
}

nb::object extract_json_edges(nb::handle data, nb::handle flavor, nb::handle root_key) {
    if (is_cytoscape(flavor)) {
        nb::object elements = find_cytoscape_elements(data);
        return elements.is_none() ? empty_frame() : cytoscape_edges(elements);
    }
    return default_graph(data, root_key, true);
}

}  // namespace

// Both extractors take the same three parameters, with flavor "DEFAULT" and root_key None unless
// given.
void register_graph_json(nb::module_& m) {
    def(m, "extract_json_nodes", extract_json_nodes,
        {{"data", "Union[dict, list]"}, {"flavor", "str", "DEFAULT"}, {"root_key", "str", nullptr}},
        "pd.DataFrame", "One row per node of the graph that a JSON document describes.");
    def(m, "extract_json_edges", extract_json_edges,
        {{"data", "Union[dict, list]"}, {"flavor", "str", "DEFAULT"}, {"root_key", "str", nullptr}},
        "pd.DataFrame", "One row per edge of the graph that a JSON document describes.");
    def(m, "_find_cytoscape_elements", find_cytoscape_elements, {{"current_json", "Any"}},
        "Optional[tuple[list, list]]",
        "The (nodes, edges) lists of the first Cytoscape element set in the document, or None.");
}

}  // namespace vantorel::library
