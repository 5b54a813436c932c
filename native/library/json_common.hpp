// What the JSON node functions share: the scalar test, the two layout tests of a
// dict's values, type words, and pandas' json_normalize done natively.
#pragma once

#include "library.hpp"

#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

namespace vantorel::library {

// str, int, float (subclasses included, so bool too) or None.
inline bool is_primitive(PyObject* j) {
    return j == Py_None || PyUnicode_Check(j) || PyLong_Check(j) || PyFloat_Check(j);
}

// A list whose first element is a dict or a list: a list of records or rows.
inline bool is_record_list(PyObject* value) {
    if (!PyList_Check(value) || PyList_GET_SIZE(value) == 0) return false;
    PyObject* first = PyList_GET_ITEM(value, 0);
    return PyDict_Check(first) || PyList_Check(first);
}

// Every value is a non-empty list whose first element is a list: {key: [[i, v], ...]}.
bool passes_paired_test(nb::handle values);
// Every value is a non-empty list of scalars: {key: [v, ...]}.
bool passes_simple_test(nb::handle values);

// list(d.keys()) and list(d.values()), in the dict's own iteration order. A
// dict subclass may give lists of another length than len(d): index them only
// through checked item access.
nb::object dict_keys(nb::handle d);
nb::object dict_values(nb::handle d);

// A fault of the document itself (it contains itself, or its column names
// would not fit in memory). It passes through the fallbacks that catch Python
// errors and reaches the caller as ValueError.
struct document_error : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// The column names of a flattened document would not fit in memory: where
// pandas would run out of recursion instead, the analysis falls back as it
// does for any failure of pandas.
struct names_too_long : document_error {
    using document_error::document_error;
};

// The containers between a document's root and the one being walked. Meeting
// one of them again means the document contains itself, which would make any
// walk endless.
class OpenPath {
public:
    void enter(PyObject* container) {
        if (path_.size() < linear_limit) {
            for (PyObject* open : path_)
                if (open == container) fail();
        } else {
            if (index_.empty()) index_.insert(path_.begin(), path_.end());
            if (!index_.insert(container).second) fail();
        }
        path_.push_back(container);
    }
    void leave() {
        if (!index_.empty()) index_.erase(path_.back());
        path_.pop_back();
    }
    // Empty again, keeping the memory for the next walk.
    void clear() {
        path_.clear();
        index_.clear();
    }

private:
    static constexpr std::size_t linear_limit = 16;
    [[noreturn]] static void fail() {
        throw document_error("The JSON document contains itself: a dict or list in it refers back to one of its parents.");
    }
    std::vector<PyObject*> path_;
    std::unordered_set<PyObject*> index_;
};

// key + "_" + str(i), with Python's + (so a non-str key fails as it would there).
nb::object suffixed_name(nb::handle key, std::size_t i);

// The type word of one JSON value ("BOOLEAN", "INTEGER", ...).
nb::object json_type(nb::handle value);

// pandas.json_normalize(data, sep="_"): lists of plain dicts are flattened in
// C++, column by column; anything else is handed to pandas.
nb::object json_normalize(nb::handle data);

// Records as pandas may be given them: each dict a plain dict whose keys are
// texts, numbers, booleans, None or tuples of those (a str subclass becomes its
// plain text), in a list of their own. pandas hashes record keys in loops that
// a key's own __hash__ could break; any other key raises TypeError. Input that
// is not an iterable of records is handed back as it came.
nb::object records_for_pandas(nb::handle data);

// The built-in zip, for walking keys and values side by side.
nb::handle builtin_zip();

}  // namespace vantorel::library
