// pandas.json_normalize(records, sep="_") for a list of plain dicts, built
// column by column instead of through one flat dict per record.
//
// The frame is the one pandas builds: a record's own scalar values come first,
// then the leaves of its nested dicts under keys joined with "_"; columns appear
// in first-seen order; a column's dtype follows pandas' inference over its
// values (int64 when all ints, float64 once a float or a gap joins them, bool
// only when all bools, object otherwise). Values of other types (big ints,
// numpy scalars, dates, ...) are converted by pandas' own routine, and inputs
// that are not lists of plain dicts with str keys go to pandas whole (other
// keys compare in ways only pandas' own handling reproduces: NaN, 1 == True).
//
// Nesting is walked with an explicit stack, so depth is bounded by memory, not
// by the C++ stack.
#include "json_common.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace vantorel::library {
namespace {

LazyAttr pd_json_normalize{"pandas", "json_normalize"};
LazyAttr np_empty{"numpy", "empty"};
LazyAttr np_nan{"numpy", "nan"};
LazyAttr convert_object_array{"pandas.core.internals.construction", "convert_object_array"};

// Column-name prefixes longer than this in total are refused rather than built:
// only a document nested thousands of levels deep with values at every level
// gets there.
constexpr std::size_t max_label_chars = std::size_t(1) << 26;

enum Kind : std::uint8_t { missing = 0, k_int, k_float, k_bool, k_none, k_str, k_list, k_other };

union Number {
    std::int64_t i;
    double d;
};

struct Column {
    explicit Column(std::size_t rows) : kinds(rows, missing), values(rows, nullptr), numbers(rows) {}
    std::vector<std::uint8_t> kinds;
    // Owned references: the GIL is released while the frame is built, and the
    // caller's other threads may change the records meanwhile.
    std::vector<PyObject*> values;
    std::vector<Number> numbers;
};

// A nested key path; node 0 is the root. Leaves map to columns by their name.
struct Node {
    Py_ssize_t parent;
    PyObject* key;       // kept alive as a key of the parent's `children`
    PyObject* children;  // dict: key -> node index, created on demand
    Py_ssize_t column;
};

struct Frame {
    nb::object dict;
    Py_ssize_t pos;
    Py_ssize_t node;
};

// A key and its value as read from a dict, held so that a finalizer run by any
// later allocation cannot free them while they are used.
struct Entry {
    nb::object key, value;
};

bool next_entry(PyObject* dict, Py_ssize_t& pos, Entry& entry) {
    PyObject *key, *value;
    if (!PyDict_Next(dict, &pos, &key, &value)) return false;
    entry.key = nb::borrow(key);
    entry.value = nb::borrow(value);
    return true;
}

Py_ssize_t index_of(PyObject* boxed) {
    Py_ssize_t index = PyLong_AsSsize_t(boxed);
    if (index == -1 && PyErr_Occurred()) throw_error_already_set();
    return index;
}

enum class Dtype { int64, float64, boolean, object, convert };

class RecordTable {
public:
    explicit RecordTable(Py_ssize_t rows) : rows_(rows) { nodes_.push_back({-1, nullptr, nullptr, -1}); }

    ~RecordTable() {
        for (Node& node : nodes_) Py_XDECREF(node.children);
        for (Column& column : columns_) drop_values(column);
    }

    // False when the record is outside what is built here.
    bool add(Py_ssize_t row, nb::handle held) {
        PyObject* record = held.ptr();
        if (!PyDict_Check(record)) return !PyList_Check(record);  // scalars give empty rows
        if (!PyDict_CheckExact(record)) return false;
        Entry e;
        Py_ssize_t pos = 0;
        while (next_entry(record, pos, e)) {
            if (!PyUnicode_CheckExact(e.key.ptr())) return false;
            if (PyDict_Check(e.value.ptr())) continue;
            set(column_for_label(e.key), row, e.value.ptr());
        }
        pos = 0;
        while (next_entry(record, pos, e)) {
            if (!PyDict_Check(e.value.ptr())) continue;
            if (!PyDict_CheckExact(e.value.ptr())) return false;
            OpenPath path;
            path.enter(record);
            if (!add_nested(row, e.value, child(0, e.key.ptr()), path)) return false;
        }
        return true;
    }

    nb::object frame() {
        const std::size_t n_columns = columns_.size();
        std::vector<Dtype> dtypes(n_columns);
        {
            nb::gil_scoped_release unlocked;
            for (std::size_t c = 0; c < n_columns; ++c) dtypes[c] = infer_dtype(columns_[c]);
        }

        std::vector<nb::object> arrays(n_columns);
        std::vector<void*> buffers(n_columns, nullptr);
        for (std::size_t c = 0; c < n_columns; ++c) {
            const char* dtype = dtypes[c] == Dtype::int64     ? "int64"
                                : dtypes[c] == Dtype::float64 ? "float64"
                                : dtypes[c] == Dtype::boolean ? "bool"
                                                              : "object";
            arrays[c] = np_empty(rows_, nb::arg("dtype") = dtype);
            buffers[c] = data_pointer(arrays[c]);
        }
        {
            nb::gil_scoped_release unlocked;
            for (std::size_t c = 0; c < n_columns; ++c) fill_numbers(c, dtypes[c], buffers[c]);
        }
        for (std::size_t c = 0; c < n_columns; ++c) {
            if (dtypes[c] != Dtype::object && dtypes[c] != Dtype::convert) {
                drop_values(columns_[c]);
                continue;
            }
            fill_objects(c, static_cast<PyObject**>(buffers[c]));
            drop_values(columns_[c]);
            if (dtypes[c] == Dtype::convert) {
                nb::list one;
                one.append(arrays[c]);
                arrays[c] = convert_object_array(one, nb::none())[0];
            }
        }

        nb::dict data;
        for (std::size_t c = 0; c < n_columns; ++c) data[labels_[c]] = arrays[c];
        if (n_columns == 0) {
            // Records without any value: one empty row each, as pandas gives.
            nb::list empty_rows;
            for (Py_ssize_t r = 0; r < rows_; ++r) empty_rows.append(nb::dict());
            return dataframe_type()(empty_rows);
        }
        return dataframe_type()(data, nb::arg("copy") = false);
    }

private:
    bool add_nested(Py_ssize_t row, nb::object dict, Py_ssize_t node, OpenPath& path) {
        std::vector<Frame> stack;
        path.enter(dict.ptr());
        stack.push_back({std::move(dict), 0, node});
        Entry e;
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (!next_entry(top.dict.ptr(), top.pos, e)) {
                stack.pop_back();
                path.leave();
                continue;
            }
            if (!PyUnicode_CheckExact(e.key.ptr())) return false;
            Py_ssize_t next = child(top.node, e.key.ptr());
            if (PyDict_Check(e.value.ptr())) {
                if (!PyDict_CheckExact(e.value.ptr())) return false;
                path.enter(e.value.ptr());
                stack.push_back({e.value, 0, next});  // `top` is not used past this point
            } else {
                set(column_for_node(next), row, e.value.ptr());
            }
        }
        return true;
    }

    Py_ssize_t child(Py_ssize_t parent, PyObject* key) {
        PyObject*& children = nodes_[parent].children;
        if (!children) children = steal_or_throw(PyDict_New()).release().ptr();
        PyObject* found = PyDict_GetItemWithError(children, key);
        if (found) return index_of(found);
        if (PyErr_Occurred()) throw_error_already_set();
        Py_ssize_t index = (Py_ssize_t)nodes_.size();
        nb::object boxed = nb::int_(index);
        if (PyDict_SetItem(children, key, boxed.ptr()) < 0) throw_error_already_set();
        nodes_.push_back({parent, key, nullptr, -1});
        return index;
    }

    Py_ssize_t column_for_node(Py_ssize_t node) {
        if (nodes_[node].column < 0) nodes_[node].column = column_for_label(node_name(node));
        return nodes_[node].column;
    }

    // Keys joined with "_" from the top down; an empty name takes the next key
    // as it is, as pandas' f"{prefix}{sep}{key}".removeprefix(sep) does.
    nb::object node_name(Py_ssize_t node) {
        std::vector<PyObject*> keys;
        for (Py_ssize_t n = node; n > 0; n = nodes_[n].parent) keys.push_back(nodes_[n].key);
        nb::list parts;
        nb::str sep("_");
        std::size_t length = 0;
        for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
            if (length) {
                parts.append(sep);
                ++length;
            }
            parts.append(nb::handle(*it));
            length += (std::size_t)PyUnicode_GET_LENGTH(*it);
        }
        // Only what the prefixes add counts: the keys themselves are in memory
        // already, and only deep nesting makes the prefixes grow quadratically.
        label_chars_ += length - (std::size_t)PyUnicode_GET_LENGTH(nodes_[node].key);
        if (label_chars_ > max_label_chars)
            throw names_too_long("The JSON document is nested too deeply to flatten: its column names would exceed " +
                                 std::to_string(max_label_chars) + " characters.");
        return steal_or_throw(PyUnicode_Join(nb::str("").ptr(), parts.ptr()));
    }

    Py_ssize_t column_for_label(nb::handle label) {
        PyObject* found = PyDict_GetItemWithError(label_columns_.ptr(), label.ptr());
        if (found) return index_of(found);
        if (PyErr_Occurred()) throw_error_already_set();
        Py_ssize_t index = (Py_ssize_t)columns_.size();
        label_columns_[label] = nb::int_(index);
        labels_.push_back(nb::borrow(label));
        columns_.emplace_back((std::size_t)rows_);
        return index;
    }

    // A later value under the same name replaces an earlier one, as in a dict.
    void set(Py_ssize_t c, Py_ssize_t row, PyObject* value) {
        Column& column = columns_[c];
        std::uint8_t kind;
        Number number{};
        if (PyLong_CheckExact(value)) {
            int overflow = 0;
            number.i = PyLong_AsLongLongAndOverflow(value, &overflow);
            kind = overflow ? k_other : k_int;
        } else if (PyFloat_CheckExact(value)) {
            number.d = PyFloat_AS_DOUBLE(value);
            kind = k_float;
        } else if (PyBool_Check(value)) {
            number.i = value == Py_True;
            kind = k_bool;
        } else if (value == Py_None) {
            kind = k_none;
        } else if (PyUnicode_CheckExact(value)) {
            kind = k_str;
        } else if (PyList_CheckExact(value)) {
            kind = k_list;
        } else {
            kind = k_other;
        }
        column.kinds[row] = kind;
        Py_INCREF(value);
        Py_XSETREF(column.values[row], value);
        column.numbers[row] = number;
    }

    // pandas' inference for an object column, where a gap is a float NaN.
    static Dtype infer_dtype(const Column& column) {
        bool seen[k_other + 1] = {};
        for (std::uint8_t kind : column.kinds) seen[kind] = true;
        if (seen[k_other]) return Dtype::convert;
        if (seen[k_str] || seen[k_list]) return Dtype::object;
        if (seen[k_bool]) {
            bool only_bools = !seen[missing] && !seen[k_none] && !seen[k_int] && !seen[k_float];
            return only_bools ? Dtype::boolean : Dtype::object;
        }
        if (seen[k_int] || seen[k_float]) {
            bool only_ints = !seen[k_float] && !seen[k_none] && !seen[missing];
            return only_ints ? Dtype::int64 : Dtype::float64;
        }
        // Only None and gaps: None alone stays object, with gaps it becomes NaN.
        return seen[missing] ? Dtype::float64 : Dtype::object;
    }

    void fill_numbers(std::size_t c, Dtype dtype, void* buffer) {
        Column& column = columns_[c];
        const std::size_t rows = column.kinds.size();
        if (dtype == Dtype::int64) {
            auto* out = static_cast<std::int64_t*>(buffer);
            for (std::size_t r = 0; r < rows; ++r) out[r] = column.numbers[r].i;
        } else if (dtype == Dtype::float64) {
            auto* out = static_cast<double*>(buffer);
            for (std::size_t r = 0; r < rows; ++r) {
                std::uint8_t kind = column.kinds[r];
                out[r] = kind == k_float ? column.numbers[r].d
                         : kind == k_int ? static_cast<double>(column.numbers[r].i)
                                         : __builtin_nan("");
            }
        } else if (dtype == Dtype::boolean) {
            auto* out = static_cast<std::uint8_t*>(buffer);
            for (std::size_t r = 0; r < rows; ++r) out[r] = static_cast<std::uint8_t>(column.numbers[r].i);
        }
    }

    // np.empty(..., dtype=object) holds None in every slot; each is replaced,
    // and the column's references move into the array.
    void fill_objects(std::size_t c, PyObject** out) {
        Column& column = columns_[c];
        PyObject* gap = np_nan.get().ptr();  // pandas marks absent keys with np.nan itself
        for (std::size_t r = 0; r < column.kinds.size(); ++r) {
            PyObject* value = column.values[r];
            column.values[r] = nullptr;
            if (!value) {
                value = gap;
                Py_INCREF(value);
            }
            Py_SETREF(out[r], value);
        }
    }

    // Frees a column's buffers once its array is filled; needs the GIL.
    static void drop_values(Column& column) {
        for (PyObject* value : column.values) Py_XDECREF(value);
        std::vector<std::uint8_t>().swap(column.kinds);
        std::vector<PyObject*>().swap(column.values);
        std::vector<Number>().swap(column.numbers);
    }

    static void* data_pointer(nb::handle array) {
        nb::object address = array.attr("__array_interface__")["data"][0];
        void* pointer = PyLong_AsVoidPtr(address.ptr());
        if (!pointer && PyErr_Occurred()) throw_error_already_set();
        return pointer;
    }

    Py_ssize_t rows_;
    std::vector<Node> nodes_;
    std::vector<Column> columns_;
    std::vector<nb::object> labels_;
    nb::dict label_columns_;
    std::size_t label_chars_ = 0;
};

std::optional<nb::object> normalize_natively(nb::handle records) {
    PyObject* list = records.ptr();
    const Py_ssize_t rows = PyList_GET_SIZE(list);
    RecordTable table(rows);
    for (Py_ssize_t r = 0; r < rows; ++r) {
        if (r >= PyList_GET_SIZE(list)) break;  // shortened by a finalizer meanwhile
        if (!table.add(r, nb::borrow(PyList_GET_ITEM(list, r)))) return std::nullopt;
    }
    return table.frame();
}

}  // namespace


nb::object json_normalize(nb::handle data) {
    if (PyList_CheckExact(data.ptr()) && PyList_GET_SIZE(data.ptr()) > 0) {
        if (auto frame = normalize_natively(data)) return *frame;
    } else if (PyDict_CheckExact(data.ptr())) {
        nb::list one;
        one.append(data);
        if (auto frame = normalize_natively(one)) return *frame;
    }
    return pd_json_normalize(data, nb::arg("sep") = "_");
}

}  // namespace vantorel::library
