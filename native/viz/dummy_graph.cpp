// The placeholder Kedro-Viz graph: one data node per file, shown before a
// project has a pipeline of its own.
#include "viz.hpp"

namespace vantorel::viz {
namespace {

LazyAttr path_type{"pathlib", "Path"};

// The two-item pipelines list of each node.
nb::list pair_list(const char* first, const char* second) {
    nb::list out;
    out.append(first);
    out.append(second);
    return out;
}

// Accepts any iterable. Only the final path component of each item, through pathlib.Path, names
// the node. If sanitize_filename returns "sales-2.csv", the id is "data_sales_2_csv".
nb::object generate_dummy_graph(nb::handle file_paths) {
    nb::object sanitize = module_attr(module_name, "sanitize_filename");
    nb::list nodes;
    nb::object iterator = steal_or_throw(PyObject_GetIter(file_paths.ptr()));
    while (PyObject* raw = PyIter_Next(iterator.ptr())) {
        nb::object item = nb::steal(raw);
        nb::object name = sanitize(path_type(item).attr("name"));
        // A non-str is rejected before replace() is called on it.
        if (!nb::isinstance<nb::str>(name))
            raise_error(PyExc_TypeError, "sanitize_filename returned %s, not a str.", Py_TYPE(name.ptr())->tp_name);
        // Names that differ only in ".", "-" or "_" give the same id. Both nodes are still
        // appended; nothing is merged.
        nb::object id = nb::str("data_") + name.attr("replace")(".", "_").attr("replace")("-", "_");
        nb::dict stats;
        // The statistics are zero because no file is read.
        stats["rows"] = 0;
        stats["columns"] = 0;
        stats["file_size"] = 0;
        nb::dict extras;
        extras["stats"] = stats;
        extras["styles"] = nb::none();
        nb::dict node;
        node["id"] = id;
        node["name"] = name;
        node["tags"] = nb::list();
        node["pipelines"] = pair_list("vantorel", "__default__");
        node["type"] = "data";
        node["modular_pipelines"] = nb::none();
        node["node_extras"] = extras;
        node["layer"] = nb::none();
        node["dataset_type"] = "pandas.csv_dataset.CSVDataset";
        nodes.append(node);
    }
    if (PyErr_Occurred()) throw_error_already_set();

    nb::list pipelines;
    // Both pipelines appear, matching the two names every node lists.
    for (const char* id : {"__default__", "vantorel"}) {
        nb::dict pipeline;
        pipeline["id"] = id;
        pipeline["name"] = id;
        pipelines.append(pipeline);
    }
    // The root modular pipeline has no inputs, outputs or children, since every node sits at the
    // top level.
    nb::dict root;
    root["id"] = "__root__";
    root["name"] = "__root__";
    root["inputs"] = nb::list();
    root["outputs"] = nb::list();
    root["children"] = nb::list();
    nb::dict modular;
    modular["__root__"] = root;
    nb::dict data;
    data["nodes"] = nodes;
    data["edges"] = nb::list();
    data["layers"] = nb::list();
    data["tags"] = nb::list();
    data["pipelines"] = pipelines;
    data["modular_pipelines"] = modular;
    data["selected_pipeline"] = "__default__";
    nb::dict out;
    out["data"] = data;
    return out;
}

}  // namespace

void register_dummy_graph(nb::module_& m) {
    def(m, "generate_dummy_graph", generate_dummy_graph, {{"file_paths", "list[str]"}}, "dict",
        "A placeholder Kedro-Viz graph with one data node per file: {'data': {nodes, edges, layers, tags, "
        "pipelines, modular_pipelines, selected_pipeline}}.");
}

}  // namespace vantorel::viz
