// OrvoConnector's construction and the allow-list: the datasets the viewer may
// see, worked out from the graph (seeds and everything upstream of them) and
// the Parquet files of the generated project's data folders.
#include "orvo.hpp"

#include <deque>

namespace vantorel::orvo {
namespace {

// pathlib.Path, looked up on first use.
LazyAttr path_type{"pathlib", "Path"};

// Bound as OrvoConnector.__init__; keeps both arguments as instance attributes and returns None,
// as __init__ must.
nb::object init(nb::handle self, nb::handle catalog, nb::handle metadata) {
    self.attr("catalog") = catalog;
    self.attr("metadata") = metadata;
    return nb::none();
}

// Bound as a classmethod: wraps cg in the module's CacheProxy and passes cg._datasets_metadata as
// the statistics store.
nb::object from_vantorel(nb::handle cls, nb::handle cg) {
    nb::object proxy = module_attr(module_name, "CacheProxy")(cg);
    nb::object metadata = cg.attr("_datasets_metadata");
    return cls(proxy, nb::arg("metadata") = metadata);
}

// A Python set behind a C++ face, so IDs are compared by Python hashing and equality. add()
// reports whether the ID was new, which the upstream walk uses to queue each ID at most once.
class IdSet {
public:
    IdSet() : set_(steal_or_throw(PySet_New(nullptr))) {}
    bool contains(nb::handle id) const {
        int found = PySet_Contains(set_.ptr(), id.ptr());
        if (found < 0) throw_error_already_set();
        return found == 1;
    }
    // True when the ID was new.
    bool add(nb::handle id) {
        if (contains(id)) return false;
        if (PySet_Add(set_.ptr(), id.ptr()) < 0) throw_error_already_set();
        return true;
    }
    bool empty() const { return PySet_GET_SIZE(set_.ptr()) == 0; }
    nb::handle get() const { return set_; }

private:
    nb::object set_;
};

// Names follow the set's iteration order, not the order in which IDs were added.
nb::list names_of(nb::handle spec, const IdSet& ids) {
    nb::list names;
    for_each(ids.get(), [&](nb::handle id) { names.append(spec.attr("get_name")(id)); });
    return names;
}

// Every entry equal to `value` goes, not only the first; `names` is rebound to the new list.
void remove_all(nb::list& names, nb::handle value) {
    nb::list kept;
    for_each(names, [&](nb::handle name) {
        if (!name.equal(value)) kept.append(name);
    });
    names = kept;
}

void append_new(nb::list& names, nb::handle value) {
    if (!contains(names, value)) names.append(value);
}

// Parquet parts under pipeline/data: every file of data/inputs, and the parts
// of each partitioned folder in place of the folder's own dataset name.
void add_folder_datasets(nb::handle workspace, nb::list& outputs) {
    // Example: a folder "sales_partitioned" drops "sales" from the outputs and adds the stem of
    // each of its Parquet files. Names found here are appended last, and any already listed are
    // skipped.
    nb::object data_dir = path_type(workspace).attr("joinpath")("pipeline", "data");
    nb::object inputs_dir = data_dir.attr("joinpath")("inputs");
    nb::list multi_tables;
    if (truthy(inputs_dir.attr("exists")()))
        for_each(inputs_dir.attr("glob")("*.parquet"), [&](nb::handle entry) { multi_tables.append(entry.attr("stem")); });
    if (truthy(data_dir.attr("exists")())) {
        for_each(data_dir.attr("glob")("*_partitioned"), [&](nb::handle entry) {
            if (!truthy(entry.attr("is_dir")())) return;
            nb::object base = entry.attr("name").attr("replace")("_partitioned", "");
            for_each(entry.attr("glob")("*.parquet"), [&](nb::handle part) { multi_tables.append(part.attr("stem")); });
            remove_all(outputs, base);
        });
    }
    for_each(multi_tables, [&](nb::handle name) { append_new(outputs, name); });
}

}  // namespace

// None means no filter: there is no project, or no spec, or nothing qualifies. Seeds are the
// spec's outputs and the visible output ports. Failing those, the terminal ports, then every port.
// Failing those too, the visible inputs, returned without the upstream walk or the folder
// datasets.
nb::object compute_allow_list(nb::handle self) {
    nb::object cg = project_of(self.attr("catalog"));
    nb::object spec = truthy(cg) ? nb::object(cg.attr("spec")) : nb::none();
    if (spec.is_none()) return nb::none();

    // IDs as text, so that numeric and text IDs meet in one namespace.
    IdSet included;
    for_each(getattr_or(spec, "outputs", nb::list()), [&](nb::handle output) { included.add(str_of(output.attr("id"))); });
    nb::object nodes = spec.attr("nodes");
    for_each(nodes, [&](nb::handle node) {
        for_each(node.attr("output_ports"), [&](nb::handle port) {
            if (truthy(port.attr("visibility"))) included.add(str_of(port.attr("id")));
        });
    });

    // Reached only when the spec names no outputs and marks no port visible.
    if (included.empty() && truthy(nodes)) {
        // Terminal outputs: ports no node consumes; in a cycle, every port.
        IdSet referenced;
        for_each(nodes, [&](nb::handle node) {
            for_each(node.attr("input_ports"), [&](nb::handle port) {
                nb::object source = port.attr("source_ref");
                if (!source.is_none()) referenced.add(str_of(source));
            });
        });
        for_each(nodes, [&](nb::handle node) {
            for_each(node.attr("output_ports"), [&](nb::handle port) {
                nb::str id = str_of(port.attr("id"));
                if (!referenced.contains(id)) included.add(id);
            });
        });
        // Every port is consumed by some node, so the graph holds no terminal port.
        if (included.empty())
            for_each(nodes, [&](nb::handle node) {
                for_each(node.attr("output_ports"), [&](nb::handle port) { included.add(str_of(port.attr("id"))); });
            });
    }

    if (included.empty()) {
        for_each(spec.attr("inputs"), [&](nb::handle input) {
            if (truthy(getattr_or(input, "visibility", Py_False))) included.add(str_of(input.attr("id")));
        });
        if (included.empty()) return nb::none();
        return names_of(spec, included);
    }

    // Everything upstream of the seeds, breadth first; each ID visited once.
    std::deque<nb::object> queue;
    for_each(included.get(), [&](nb::handle id) { queue.push_back(nb::borrow(id)); });
    IdSet visited;
    while (!queue.empty()) {
        nb::str current = str_of(queue.front());
        queue.pop_front();
        // A seed can also be reached from another seed; the visited set stops a second expansion.
        if (!visited.add(current)) continue;
        nb::object node = spec.attr("get_node_for_output_port")(current);
        // An ID that no node produces, such as a graph input, ends its branch here.
        if (!truthy(node)) continue;
        for_each(node.attr("input_ports"), [&](nb::handle port) {
            nb::object source = port.attr("source_ref");
            if (source.is_none()) return;
            nb::str id = str_of(source);
            // add() is true only for an ID not yet included, so each upstream ID enters the queue
            // once and is kept in the result.
            if (included.add(id)) queue.push_back(id);
        });
    }

    nb::list outputs = names_of(spec, included);
    nb::object workspace = cg.attr("workspace_path");
    if (truthy(workspace)) add_folder_datasets(workspace, outputs);
    return outputs;
}

// The catalog's `cg` attribute, or None when it has none.
nb::object project_of(nb::handle catalog) {
    nb::object cg = getattr_or(catalog, "cg", Py_None);
    return cg;
}

// Builds the class namespace, lets register_datas add its entries, then makes the class. Every
// method must be in `ns` before make_class runs. from_vantorel is wrapped in classmethod so that
// it receives the class.
void register_connector(nb::module_& m) {
    nb::object name = m.attr("__name__");
    nb::dict ns;
    ns["__init__"] = make_function(name, "__init__", init,
                                   {{"self"}, {"catalog", "DataCatalog"}, {"metadata", "Optional[Metadata]", nullptr}},
                                   nullptr, "Keep the catalog and the statistics store.", "OrvoConnector.__init__");
    nb::object classmethod = nb::borrow((PyObject*)&PyClassMethod_Type);
    ns["from_vantorel"] = classmethod(make_function(
        name, "from_vantorel", from_vantorel, {{"cls"}, {"cg", "Vantorel"}}, "OrvoConnector",
        "A connector over CacheProxy(cg) with the project's statistics store.", "OrvoConnector.from_vantorel"));
    ns["_compute_allow_list"] = make_function(
        name, "_compute_allow_list", compute_allow_list, {{"self"}}, "Optional[List[str]]",
        "The dataset names the viewer may see, or None for no filter.", "OrvoConnector._compute_allow_list");
    register_datas(m, ns);
    m.attr("OrvoConnector") = make_class(nb::str(module_name), "OrvoConnector",
        "Writes the `datas` element of the orvo viewer's VisuSpec document from a catalog's datasets "
        "and their statistics; made from a project with `from_vantorel`.", ns);
}

}  // namespace vantorel::orvo
