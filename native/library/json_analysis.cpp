// analyse_json: which layout a parsed JSON document has, where its data rows
// sit, how many there are, and the columns a table made from it would have.
#include "json_common.hpp"

#include <cstring>
#include <string>
#include <vector>

namespace vantorel::library {
namespace {

// Keys of the record analyse_json returns, and of each field entry within it.
LazyStr k_pattern{"pattern"}, k_fields{"fields"}, k_row_count{"row_count"}, k_root_key{"root_key"},
    k_columns{"columns"}, k_name{"name"}, k_dtype{"dtype"}, k_value{"value"}, k_index{"index"};

// Starting record; data that is None, or neither a list nor a dict, gets it back unchanged.
nb::dict new_analysis() {
    nb::dict record;
    record[k_pattern.get()] = "empty";
    record[k_fields.get()] = nb::list();
    record[k_row_count.get()] = 0;
    record[k_root_key.get()] = nb::none();
    record[k_columns.get()] = nb::none();
    return record;
}

nb::dict field(nb::handle name, nb::handle dtype) {
    nb::dict f;
    f[k_name.get()] = name;
    f[k_dtype.get()] = dtype;
    return f;
}

// Single column "value", typed by the sample item.
nb::list one_value_field(nb::handle sample) {
    nb::list fields;
    fields.append(field(k_value.get(), json_type(sample)));
    return fields;
}

nb::list one_value_column() {
    nb::list columns;
    columns.append(k_value.get());
    return columns;
}

// list[:stop]; a None stop takes the whole list.
nb::object slice_to(nb::handle list, nb::handle stop) {
    nb::object s = steal_or_throw(PySlice_New(nullptr, stop.ptr(), nullptr));
    return steal_or_throw(PyObject_GetItem(list.ptr(), s.ptr()));
}

// Only Exception subclasses are recovered from; other BaseException errors propagate.
bool is_exception(const nb::python_error& e) { return e.matches(PyExc_Exception); }

// Exact names are tried first, then substrings. Examples: "uint8" holds "int" once lowered and
// gives INTEGER; "datetime64[ns, UTC]" gives DATETIME; "category" gives STRING; "object" gives
// null.
const char* word_for_dtype(const std::string& dtype) {
    static const char* const integers[] = {"int64", "int32", "int16", "int8", "Int64", "Int32", "Int16", "Int8"};
    static const char* const floats[] = {"float64", "float32", "Float64", "Float32"};
    for (const char* t : integers)
        if (dtype == t) return "INTEGER";
    for (const char* t : floats)
        if (dtype == t) return "FLOAT";
    if (dtype == "bool" || dtype == "boolean") return "BOOLEAN";
    if (dtype == "datetime64[ns]" || dtype.find("datetime") != std::string::npos) return "DATETIME";
    std::string lower(dtype);
    for (char& ch : lower) ch = (char)std::tolower((unsigned char)ch);
    if (lower.find("int") != std::string::npos) return "INTEGER";
    if (lower.find("float") != std::string::npos) return "FLOAT";
    if (dtype == "object") return nullptr;  // typed by its first value
    return "STRING";
}

nb::object fields_from_sample_df(nb::handle df) {
    nb::list fields;
    for (nb::handle col : df.attr("columns")) {
        nb::object series = df[col];
        const char* word = word_for_dtype(utf8_of(series.attr("dtype")));
        nb::object dtype;
        if (word) {
            dtype = nb::str(word);
        } else {
            nb::object present = series.attr("dropna")();
            // An object column with no non-null value is typed STRING.
            dtype = length(present) ? json_type(present.attr("iloc")[nb::int_(0)]) : nb::object(nb::str("STRING"));
        }
        fields.append(field(str_of(col), dtype));
    }
    return fields;
}

// Fields and columns read off one record when its table cannot be built.
void fields_from_record(nb::dict& record, nb::handle first) {
    nb::list fields;
    // Read off the record's own items, so nested dicts stay one field each, not flattened as
    // json_normalize would.
    for (nb::handle item : first.attr("items")()) fields.append(field(item[0], json_type(item[1])));
    record[k_fields.get()] = fields;
    record[k_columns.get()] = dict_keys(first);
}

// Fields and columns of the first `max_sample` records as pandas would
// normalise them, or read off the first record when that fails.
void fields_from_records(nb::dict& record, nb::handle records, nb::handle max_sample, nb::handle first) {
    // A Python Exception or names_too_long falls back to the first record; other Python errors
    // propagate.
    try {
        nb::object df = json_normalize(slice_to(records, max_sample));
        record[k_fields.get()] = fields_from_sample_df(df);
        record[k_columns.get()] = steal_or_throw(PySequence_List(df.attr("columns").ptr()));
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
        fields_from_record(record, first);
    } catch (names_too_long&) {
        fields_from_record(record, first);
    }
}

// Folds `p = f"{p}.{key}" if p else key` over the keys, joining once: after the
// first truthy value every later step only appends.
nb::object dotted_path(nb::handle path, const std::vector<nb::object>& keys) {
    // Example: path "" and keys ["a", "b"] give "a.b"; path "root" gives "root.a.b"; keys ["",
    // "x"] give "x". When only one truthy value is found, it is returned as it is, not turned into
    // text.
    nb::object head = nb::borrow(path);
    std::size_t i = 0;
    while (i < keys.size() && !truthy(head)) head = keys[i++];
    if (i == keys.size()) return head;
    nb::list parts;
    parts.append(str_of(head));
    for (; i < keys.size(); ++i) parts.append(str_of(keys[i]));
    return nb::str(".").attr("join")(parts);
}

// The longest list of records anywhere below `data`; among equally long ones
// the first met in dict order, depth first. Walked with an explicit stack.
nb::object find_data_array(nb::handle data, nb::handle path) {
    // The data itself may already be the record list, with path turned to None when falsy.
    if (is_record_list(data.ptr())) return nb::make_tuple(truthy(path) ? nb::borrow(path) : nb::none(), data);
    if (!PyDict_Check(data.ptr())) return nb::make_tuple(nb::none(), nb::none());

    struct Frame {
        nb::object dict;   // held, so that its address identifies it on the open path
        nb::object items;  // iterator over (key, value)
        nb::object key;    // the key this dict sits under in its parent
    };
    std::vector<Frame> stack;
    // Entered for each dict pushed and left for each frame popped, so it holds exactly the dicts
    // on the stack.
    OpenPath open_path;
    open_path.enter(data.ptr());
    // The root frame has no key; it is skipped when a path is built.
    stack.push_back({nb::borrow(data), nb::iter(data.attr("items")()), nb::object()});
    nb::object best_list = nb::none();
    std::vector<nb::object> best_keys;
    Py_ssize_t best_length = 0;

    while (!stack.empty()) {
        // A null result is either the end of the items or an error, which PyErr_Occurred tells
        // apart.
        nb::object item = nb::steal(PyIter_Next(stack.back().items.ptr()));
        if (!item.is_valid()) {
            if (PyErr_Occurred()) throw_error_already_set();
            stack.pop_back();
            open_path.leave();
            continue;
        }
        nb::object key = item[0], value = item[1];
        // Only strictly longer lists are considered, so ties keep the first met; lists are never
        // walked into, only dicts.
        if (PyList_Check(value.ptr()) && PyList_GET_SIZE(value.ptr()) > best_length) {
            if (!is_record_list(value.ptr())) continue;
            best_keys.clear();
            // The path runs through the keys of every open dict below the root, then the key of
            // the list itself.
            for (std::size_t f = 1; f < stack.size(); ++f) best_keys.push_back(stack[f].key);
            best_keys.push_back(key);
            best_list = value;
            best_length = PyList_GET_SIZE(value.ptr());
        } else if (PyDict_Check(value.ptr())) {
            open_path.enter(value.ptr());
            stack.push_back({value, nb::iter(value.attr("items")()), key});
        }
    }
    if (best_list.is_none()) return nb::make_tuple(nb::none(), nb::none());
    return nb::make_tuple(dotted_path(path, best_keys), best_list);
}

nb::object analyse_json(nb::handle data, nb::handle max_sample);

// The row count is the length of the first value. The index is typed from the first element of its
// first row, and each key is typed by its first row: width 2 gives one column, width 3 or more one
// suffixed column per element after the first, and any other width a STRING column.
void analyse_dict_of_paired_arrays(nb::dict& record, nb::handle keys, nb::handle values) {
    record[k_pattern.get()] = "dict_of_paired_arrays";
    nb::object first_value = values[0];
    record[k_row_count.get()] = length(first_value);
    nb::object first_row = first_value[0];
    nb::list fields, columns;
    fields.append(field(k_index.get(), length(first_row) ? json_type(first_row[0]) : nb::object(nb::str("STRING"))));
    columns.append(k_index.get());
    for (nb::handle pair : builtin_zip()(keys, values)) {
        nb::object key = pair[0], row = pair[1][0];
        std::size_t width = length(row);
        if (width == 2) {
            fields.append(field(key, json_type(row[1])));
            columns.append(key);
        } else if (width >= 3) {
            for (std::size_t i = 1; i < width; ++i) {
                nb::object name = suffixed_name(key, i);
                fields.append(field(name, json_type(row[nb::int_(i)])));
                columns.append(name);
            }
        } else {
            fields.append(field(key, nb::str("STRING")));
            columns.append(key);
        }
    }
    record[k_columns.get()] = columns;
    record[k_fields.get()] = fields;
}

bool analyse_dict_of_simple_arrays(nb::dict& record, nb::handle keys, nb::handle values) {
    nb::set lengths;
    for (nb::handle v : values) lengths.add(nb::int_(length(v)));
    // Arrays of differing lengths leave the record untouched and return false, so analyse_json
    // tries its next test.
    if (length(lengths) != 1) return false;
    record[k_pattern.get()] = "dict_of_simple_arrays";
    record[k_row_count.get()] = *lengths.begin();
    record[k_columns.get()] = keys;
    nb::list fields;
    for (nb::handle pair : builtin_zip()(keys, values))
        fields.append(field(pair[0], json_type(pair[1][0])));
    record[k_fields.get()] = fields;
    return true;
}

void analyse_single_key_list(nb::dict& record, nb::handle key, nb::handle arr, nb::handle max_sample) {
    record[k_pattern.get()] = "single_key_list";
    record[k_root_key.get()] = key;
    std::size_t rows = length(arr);
    record[k_row_count.get()] = rows;
    // An empty list leaves no fields and null columns. A first item that is neither a dict nor a
    // scalar leaves them too.
    if (!rows) return;
    nb::object first = arr[0];
    if (PyDict_Check(first.ptr())) {
        fields_from_records(record, arr, max_sample, first);
    } else if (is_primitive(first.ptr())) {
        record[k_fields.get()] = one_value_field(first);
        record[k_columns.get()] = one_value_column();
    }
}

// The whole dict is normalised into a table; when that fails, it is read as one row of its own
// items.
void analyse_nested_dict(nb::dict& record, nb::handle unwrapped) {
    record[k_pattern.get()] = "nested_dict";
    try {
        nb::object df = json_normalize(unwrapped);
        record[k_row_count.get()] = length(df);
        record[k_fields.get()] = fields_from_sample_df(df);
        record[k_columns.get()] = steal_or_throw(PySequence_List(df.attr("columns").ptr()));
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
        fields_from_record(record, unwrapped);
        record[k_row_count.get()] = 1;
    } catch (names_too_long&) {
        fields_from_record(record, unwrapped);
        record[k_row_count.get()] = 1;
    }
}

nb::object analyse_list(nb::dict& record, nb::handle unwrapped, nb::handle max_sample) {
    // analyse_json calls this only with a non-empty list.
    nb::object first = unwrapped[0];
    std::size_t rows = length(unwrapped);
    if (PyDict_Check(first.ptr())) {
        record[k_pattern.get()] = "array_of_objects";
        record[k_row_count.get()] = rows;
        nb::object sample = slice_to(unwrapped, max_sample);  // a bad stop fails here, unguarded
        // The sample is already sliced, so the None stop keeps all of it.
        fields_from_records(record, sample, nb::none(), first);
    } else if (is_primitive(first.ptr())) {
        record[k_pattern.get()] = "array_of_primitives";
        record[k_row_count.get()] = rows;
        record[k_fields.get()] = one_value_field(first);
        record[k_columns.get()] = one_value_column();
    } else if (PyList_Check(first.ptr())) {
        record[k_pattern.get()] = "array_of_objects";
        record[k_row_count.get()] = rows;
        // Rows that are lists become the sample frame directly; on failure the fields stay empty
        // and columns null.
        try {
            nb::object df = dataframe_type()(slice_to(unwrapped, max_sample));
            record[k_fields.get()] = fields_from_sample_df(df);
            nb::list columns;
            for (nb::handle label : df.attr("columns")) columns.append(str_of(label));
            record[k_columns.get()] = columns;
        } catch (nb::python_error& e) {
            if (!is_exception(e)) throw;
        }
    }
    return record;
}

nb::object analyse_json(nb::handle data, nb::handle max_sample) {
    nb::dict record = new_analysis();
    if (data.is_none()) return record;

    nb::object unwrapped = nb::borrow(data);
    // A one-key dict whose value is a record list is unwrapped, and that key becomes the root key.
    if (PyDict_Check(data.ptr()) && length(data) == 1) {
        nb::object only_key = dict_keys(data)[0];
        nb::object only_value = data[only_key];
        if (is_record_list(only_value.ptr())) {
            record[k_root_key.get()] = only_key;
            unwrapped = only_value;
        }
    }
    if ((PyList_Check(unwrapped.ptr()) || PyDict_Check(unwrapped.ptr())) && length(unwrapped) == 0) {
        record[k_pattern.get()] = "empty";
        return record;
    }
    if (PyList_Check(unwrapped.ptr())) return analyse_list(record, unwrapped, max_sample);
    if (!PyDict_Check(unwrapped.ptr())) return record;

    nb::object keys = dict_keys(unwrapped), values = dict_values(unwrapped);
    // Tests run in order: paired arrays, then equal-length simple arrays, then a single key
    // holding a list, then the longest record list nested below, and last the dict as one nested
    // record.
    if (passes_paired_test(values)) {
        analyse_dict_of_paired_arrays(record, keys, values);
        return record;
    }
    if (passes_simple_test(values) && analyse_dict_of_simple_arrays(record, keys, values)) return record;
    if (length(keys) == 1 && PyList_Check(values[0].ptr())) {
        analyse_single_key_list(record, keys[0], values[0], max_sample);
        return record;
    }

    // The empty starting path means a list at the top level is reported under its bare key, e.g.
    // "rows", not ".rows".
    nb::object found = find_data_array(unwrapped, nb::str(""));
    nb::object data_array = found[1];
    if (!data_array.is_none()) {
        // found[1] is a record list, so the nested call analyses it as a list; its root key is
        // then replaced by the dotted path.
        nb::object nested = analyse_json(data_array, max_sample);
        nested[k_root_key.get()] = found[0];
        return nested;
    }
    analyse_nested_dict(record, unwrapped);
    return record;
}

// Exposes json_type for single values through the module.
nb::object json_type_node(nb::handle value) { return json_type(value); }

}  // namespace

void register_json_analysis(nb::module_& m) {
    def(m, "_json_type", json_type_node, {{"value"}}, "str", "The type word of one JSON value.");
    def(m, "_fields_from_sample_df", fields_from_sample_df, {{"df", "pd.DataFrame"}}, "list",
        "One {'name', 'dtype'} record per column of a sample frame.");
    // path defaults to "", the starting path analyse_json uses itself.
    def(m, "_find_data_array", find_data_array, {{"data"}, {"path", nullptr, ""}}, nullptr,
        "(dotted path, list) of the longest list of records inside nested dicts, or (None, None).");
    def(m, "analyse_json", analyse_json, {{"data"}, {"max_sample", nullptr, 100}}, nullptr,
        "Describe a parsed JSON document: its layout pattern, fields, row count, root key and "
        "columns.");
}

}  // namespace vantorel::library
