/*
 * Shared helpers for the JSON flattening code: cached look-ups of the built-in zip and the type
 * words, two layout tests over a dict's values, list copies of a dict's keys and values, suffixed
 * column names, and a type word for a Python value. Both layout tests go through every_value. It
 * rejects an empty collection, and any value that is not a non-empty list, before the test runs.
 * So each test may read item 0 of a value without a check.
 */
#include "json_common.hpp"

namespace vantorel::library {
namespace {

LazyAttr zip_type{"builtins", "zip"};

LazyStr word_boolean{"BOOLEAN"}, word_integer{"INTEGER"}, word_float{"FLOAT"},
    word_string{"STRING"}, word_array{"ARRAY"}, word_object{"OBJECT"};

template <typename Test>
bool every_value(nb::handle values, Test test) {
    // A length below one means the collection is empty, or it is not a sequence and an error is
    // set; the error is raised, and empty gives false.
    if (PySequence_Length(values.ptr()) < 1) {
        if (PyErr_Occurred()) throw_error_already_set();
        return false;
    }
    for (nb::handle value : values)
        if (!PyList_Check(value.ptr()) || PyList_GET_SIZE(value.ptr()) < 1 || !test(value.ptr()))
            return false;
    return true;
}

}  // namespace

nb::handle builtin_zip() { return zip_type.get(); }

bool passes_paired_test(nb::handle values) {
    return every_value(values, [](PyObject* rows) { return PyList_Check(PyList_GET_ITEM(rows, 0)) != 0; });
}

bool passes_simple_test(nb::handle values) {
    return every_value(values, [](PyObject* items) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i)
            if (!is_primitive(PyList_GET_ITEM(items, i))) return false;
        return true;
    });
}

nb::object dict_keys(nb::handle d) { return steal_or_throw(PySequence_List(d.attr("keys")().ptr())); }

nb::object dict_values(nb::handle d) { return steal_or_throw(PySequence_List(d.attr("values")().ptr())); }

nb::object suffixed_name(nb::handle key, std::size_t i) {
    nb::object head = steal_or_throw(PyNumber_Add(key.ptr(), nb::str("_").ptr()));
    return steal_or_throw(PyNumber_Add(head.ptr(), str_of(nb::int_(i)).ptr()));
}

nb::object json_type(nb::handle value) {
    PyObject* v = value.ptr();
    // bool comes before int because bool subclasses int: True would otherwise give INTEGER.
    if (PyBool_Check(v)) return nb::borrow(word_boolean.get());
    if (PyLong_Check(v)) return nb::borrow(word_integer.get());
    if (PyFloat_Check(v)) return nb::borrow(word_float.get());
    if (PyUnicode_Check(v)) return nb::borrow(word_string.get());
    if (PyList_Check(v)) return nb::borrow(word_array.get());
    if (PyDict_Check(v)) return nb::borrow(word_object.get());
    // None takes the STRING word, not the OBJECT fallback used for any other type.
    if (v == Py_None) return nb::borrow(word_string.get());
    return nb::borrow(word_object.get());
}

}  // namespace vantorel::library
