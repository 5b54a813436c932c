// flatten_json: a parsed JSON document of any recognised layout, below an
// optional dotted root key, as a DataFrame.
#include "json_common.hpp"

namespace vantorel::library {
namespace {

LazyAttr json_dumps{"json", "dumps"};
LazyStr index_name{"index"};

nb::object is_primitive_node(nb::handle j) { return nb::bool_(is_primitive(j.ptr())); }

// Renames every column from a comma-separated text, but only when the text
// holds exactly as many names as the frame has columns.
nb::object apply_column_names(nb::handle df, nb::handle columns) {
    // A falsy columns text or an empty frame returns the frame as it came.
    if (!truthy(columns) || truthy(df.attr("empty"))) return nb::borrow(df);
    nb::list names = split_commas(columns);
    // A count mismatch, such as two names for a three-column frame, keeps the old names without
    // any error.
    if (length(names) == length(df.attr("columns"))) df.attr("columns") = names;
    return nb::borrow(df);
}

// The first element alone decides the layout. Dicts are normalised, lists become rows, and
// anything else becomes one column named "value" holding the whole list.
nb::object flatten_list(nb::handle data) {
    if (length(data) == 0) return dataframe_type()();
    nb::object first = data[0];
    if (PyDict_Check(first.ptr())) {
        try {
            return json_normalize(data);
        } catch (nb::python_error& e) {
            // Only Exception subclasses fall back to pandas' own constructor. A document_error is
            // no python_error, so it is not caught here.
            if (!e.matches(PyExc_Exception)) throw;
        }
        return dataframe_type()(records_for_pandas(data));
    }
    if (PyList_Check(first.ptr())) {
        nb::object df = dataframe_type()(data);
        nb::list labels;
        // Row columns are numbered 0, 1, ...; they become the texts "0", "1", ....
        for (nb::handle label : df.attr("columns")) labels.append(str_of(label));
        df.attr("columns") = labels;
        return df;
    }
    nb::dict single;
    single["value"] = data;
    return dataframe_type()(single);
}

// Each key's rows become a frame whose first column is "index". A width of 2 gives [index, key]; a
// width of 3 gives [index, key_1, key_2]. The width is read from the first row only.
nb::object flatten_dict_of_paired_arrays(nb::handle keys, nb::handle values, nb::handle columns) {
    nb::dict frames;
    for (nb::handle pair : builtin_zip()(keys, values)) {
        nb::object key = pair[0], rows = pair[1];
        if (length(rows) == 0) continue;
        std::size_t width = length(rows[0]);
        nb::list names;
        names.append(index_name.get());
        if (width == 2) {
            names.append(key);
        } else {
            for (std::size_t i = 1; i < width; ++i) names.append(suffixed_name(key, i));
        }
        frames[key] = dataframe_type()(rows, nb::arg("columns") = names);
    }
    // Every key had an empty rows list, so there is nothing to merge.
    if (length(frames) == 0) return dataframe_type()();
    nb::object result;
    // The frames are outer-merged on "index" in key order: an index missing from one key's rows
    // gets gaps there.
    for (nb::handle frame : snapshot(frames.values())) {
        if (!result.is_valid()) result = nb::borrow(frame);
        else result = result.attr("merge")(frame, nb::arg("on") = index_name.get(), nb::arg("how") = "outer");
    }
    return apply_column_names(result, columns);
}

nb::object single_value_frame(nb::handle data) {
    nb::object value;
    if (is_primitive(data.ptr())) {
        value = nb::borrow(data);
    } else {
        try {
            // Anything that is not a scalar is stored as its JSON text in the single cell.
            value = json_dumps(data);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_RecursionError)) throw;
            // A RecursionError is raised again as a ValueError chained to it; other errors pass
            // unchanged.
            raise_from(steal_or_throw(PyObject_CallOneArg(
                           PyExc_ValueError,
                           nb::str("The JSON document is nested too deeply to serialise.").ptr())),
                       e.value());
        }
    }
    nb::dict row;
    row["value"] = value;
    nb::list rows;
    rows.append(row);
    return dataframe_type()(rows);
}

nb::object flatten_json(nb::handle document, nb::handle root_key, nb::handle columns) {
    nb::object data = nb::borrow(document);
    // The root key is walked only when the document is a dict. The walk stops at the first missing
    // part or non-dict value and keeps the deepest level it reached: "a.b" on {"a": {"c": 1}}
    // gives {"c": 1}.
    if (truthy(root_key) && PyDict_Check(data.ptr())) {
        for (nb::handle part : root_key.attr("split")(".")) {
            if (!PyDict_Check(data.ptr())) break;
            if (!contains(data, part)) break;
            data = data[part];
        }
    }
    if (PyList_Check(data.ptr())) return apply_column_names(flatten_list(data), columns);
    if (PyDict_Check(data.ptr())) {
        nb::object values = dict_values(data), keys = dict_keys(data);
        if (passes_paired_test(values)) return flatten_dict_of_paired_arrays(keys, values, columns);
        // Scalar lists of one shared length, such as {"x": [1, 2], "y": [3, 4]}, become columns
        // directly; unequal lengths fall through.
        if (passes_simple_test(values)) {
            nb::set lengths;
            for (nb::handle v : values) lengths.add(nb::int_(length(v)));
            if (length(lengths) == 1) return dataframe_type()(data);
        }
        // A dict with a single key holding a list is flattened as that list.
        if (length(keys) == 1 && PyList_Check(values[0].ptr()))
            return apply_column_names(flatten_list(values[0]), columns);
        try {
            nb::object df = json_normalize(data);
            // An empty normalised frame falls through to the one-row frame.
            if (!truthy(df.attr("empty"))) return apply_column_names(df, columns);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    // Scalars and dicts that no layout above accepted end up as a single "value" cell.
    return single_value_frame(data);
}

}  // namespace

void register_json_flatten(nb::module_& m) {
    def(m, "flatten_json", flatten_json,
        {{"data", "Union[dict, list]"}, {"root_key", "str", nullptr}, {"columns", "str", nullptr}},
        "pd.DataFrame",
        "Flatten a parsed JSON document into a DataFrame. `root_key` is a dotted path of "
        "dict keys to walk down first; `columns` renames the columns from a comma-separated "
        "text when it names every column.");
    def(m, "_flatten_list", flatten_list, {{"data", "list"}}, "pd.DataFrame",
        "A list of records, rows or scalars as a DataFrame.");
    def(m, "_flatten_dict_of_paired_arrays", flatten_dict_of_paired_arrays,
        {{"keys", "list"}, {"values", "list"}, {"columns", "str", nullptr}}, "pd.DataFrame",
        "Series of [index, value, ...] rows per key, outer-merged on their index.");
    def(m, "_apply_column_names", apply_column_names, {{"df", "pd.DataFrame"}, {"columns", "str", nullptr}},
        "pd.DataFrame", "Rename the frame's columns in place from a comma-separated text.");
    def(m, "_is_primitive", is_primitive_node, {{"j", "Any"}}, "bool",
        "True for str, int, float, bool and None.");
}

}  // namespace vantorel::library
