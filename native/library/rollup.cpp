// hierarchical_rollup: rows carrying a path of category values, as the edge
// table of the tree those paths form, with counts and sums per node.
#include "node_helpers.hpp"

#include <vector>

namespace vantorel::library {
namespace {

LazyStr k_target{"target"}, k_source{"source"}, k_count{"count"}, k_value{"value"};

// str() of every value of one level-table column, as row-wise iteration gives
// them: the table's values in their common type (an integer key prints as a
// float when a summed column is a float column).
nb::object key_texts(nb::handle values, std::size_t position) {
    nb::object column = values[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), nb::int_(position))];
    return pd::Series(column).attr("astype")(str_type());
}

nb::object joined(nb::handle left, nb::handle right) {
    nb::object slash = nb::str("/");
    nb::object with_slash = steal_or_throw(PyNumber_Add(left.ptr(), slash.ptr()));
    return steal_or_throw(PyNumber_Add(with_slash.ptr(), right.ptr()));
}

nb::object hierarchical_rollup(nb::handle df, nb::handle path_columns, nb::handle value_column,
                               nb::handle root_label) {
    nb::object paths = PyUnicode_Check(path_columns.ptr()) ? nb::object(split_commas(path_columns))
                                                           : nb::borrow(path_columns);
    if (!truthy(paths)) raise_error(PyExc_ValueError, "path_columns must be a non-empty list of column names.");
    // Held in a tuple: hashing or comparing a name runs Python code, which may
    // reach any list that holds it.
    nb::tuple path_list = snapshot(paths);
    // A truthy object can still yield no names (a generator, an iterator).
    if (path_list.empty()) raise_error(PyExc_ValueError, "path_columns must be a non-empty list of column names.");
    nb::list missing = missing_columns(df, path_list);
    if (length(missing)) raise_error(PyExc_ValueError, "Columns %S not found in DataFrame.", missing.ptr());
    bool use_count = value_column.is_none() || !has_column(df, value_column);

    nb::list numeric_cols;
    nb::object numeric = df.attr("select_dtypes")(nb::arg("include") = "number").attr("columns");
    for (nb::handle col : numeric) {
        if (!contains(path_list, col)) numeric_cols.append(col);
    }

    // One table per level. A C++ vector: Python code run later (a frame's
    // len(), a profiler) can reach any list that holds the tables and empty it.
    std::vector<nb::object> levels;
    std::size_t depth_count = path_list.size();
    for (std::size_t depth = 0; depth < depth_count; ++depth) {
        nb::list cols = new_list(steal_or_throw(PyTuple_GetSlice(path_list.ptr(), 0, (Py_ssize_t)depth + 1)));
        nb::object groups = df.attr("groupby")(cols, nb::arg("observed") = true);
        nb::object merged = groups.attr("size")().attr("reset_index")(nb::arg("name") = "count");
        if (length(numeric_cols)) {
            nb::object sums = groups[numeric_cols].attr("sum")().attr("reset_index")();
            merged = merged.attr("merge")(sums, nb::arg("on") = cols);
        }
        nb::object values = merged.attr("values");
        nb::object parent = nb::borrow(root_label);
        nb::object node_id;
        for (std::size_t j = 0; j <= depth; ++j) {
            nb::object text = key_texts(values, j);
            if (j) parent = node_id;
            node_id = j ? joined(node_id, text) : text;
        }
        nb::object counts = merged[k_count.get()];
        nb::dict table;
        table[k_target.get()] = node_id;
        table[k_source.get()] = parent;
        table[k_count.get()] = counts;
        table[k_value.get()] = use_count ? counts : nb::object(merged[value_column]);
        // A tuple: a label's comparison could reach the list and shorten it.
        nb::tuple numeric_labels = snapshot(numeric_cols);
        for (nb::handle nc : numeric_labels) {
            bool is_value = !value_column.is_none() && nb::borrow(nc).equal(value_column);
            table[is_value ? nb::borrow(nc) : text_plus(nc, nb::str("_sum"))] = merged[nc];
        }
        levels.push_back(dataframe_type()(table));
    }

    // The root totals the first level.
    nb::object first = levels[0];
    nb::dict root;
    root[k_target.get()] = one_element(root_label);
    root[k_source.get()] = one_element(nb::str(""));
    root[k_count.get()] = one_element(first[k_count.get()].attr("sum")());
    root[k_value.get()] = one_element(first[k_value.get()].attr("sum")());
    bool has_rows = length(first) > 0;
    if (has_rows) {
        for (nb::handle key : first.attr("columns")) {
            if (key.equal(k_target.get()) || key.equal(k_source.get()) || key.equal(k_count.get()) ||
                key.equal(k_value.get()))
                continue;
            root[key] = one_element(first[key].attr("sum")());
        }
    }
    nb::list parts;
    parts.append(dataframe_type()(root));
    for (const nb::object& level : levels)
        if (length(level)) parts.append(level);
    nb::object result = length(parts) == 1 ? nb::object(parts[0])
                                           : pd::concat(parts, nb::arg("ignore_index") = true);

    // Identifiers are path values joined with "/": a value holding "/" or equal
    // to the root label could make one identifier stand for two nodes.
    nb::object ids = pd::Index(result[k_target.get()]);
    nb::object repeated = ids.attr("duplicated")();
    if (truthy(repeated.attr("any")())) {
        nb::object id = ids[repeated].attr("__getitem__")(0);
        raise_error(PyExc_ValueError,
                    "Two nodes of the hierarchy would share the identifier '%S' (identifiers are path "
                    "values joined with '/', and the root is '%S').",
                    id.ptr(), root_label.ptr());
    }
    return result;
}

}  // namespace

void register_rollup(nb::module_& m) {
    def(m, "hierarchical_rollup", hierarchical_rollup,
        {{"df", "pd.DataFrame"}, {"path_columns", "Union[list, str]", nullptr}, {"value_column", "str", nullptr},
         {"root_label", "str", "Total"}},
        "pd.DataFrame",
        "The tree that the rows' paths form: one row per node with its parent, row count, value "
        "and sums, after a root row that totals the first level.");
}

}  // namespace vantorel::library
