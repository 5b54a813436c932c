/*
 * Thin wrappers over the CPython C API that turn a failed call into a C++ exception: each checks
 * the API's error return and calls throw_error_already_set, which throws nb::python_error for the
 * pending Python exception. LazyAttr and LazyStr create an imported attribute or an interned
 * string on first use and keep that reference in value_ for later calls. The text helpers compare,
 * prefix-match and convert str values without calling Python-level methods. getattr_or, get_or and
 * import_name turn a missing attribute, key or name into a fallback or an ImportError.
 */
#include "vantorel/py.hpp"

#include <cstring>

namespace vantorel {

void throw_error_already_set() {
    // A C API call that reported failure without setting an exception gets a SystemError here, so
    // nb::python_error always has an exception to capture.
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "error return without an exception set");
    throw nb::python_error();
}

nb::handle LazyAttr::get() {
    // No C++ static-initialisation guard here: the import may release the GIL,
    // and a second thread would then block on the guard while holding it.
    if (!value_) {
        // A failed import or lookup leaves value_ empty, so the next call tries again; on success
        // the new reference is kept and never released here.
        nb::object m = import_module(module_);
        PyObject* v = PyObject_GetAttrString(m.ptr(), name_);
        if (!v) throw_error_already_set();
        value_ = v;
    }
    return value_;
}

nb::handle LazyStr::get() {
    if (!value_) {
        // Interning yields one shared object per text, which get_or passes as a method name to
        // PyObject_VectorcallMethod.
        PyObject* s = PyUnicode_InternFromString(text_);
        if (!s) throw_error_already_set();
        value_ = s;
    }
    return value_;
}

bool truthy(nb::handle value) {
    // PyObject_IsTrue returns -1 when __bool__ or __len__ raises.
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw_error_already_set();
    return r != 0;
}

bool equal(nb::handle a, nb::handle b) { return rich_compare(a, b, Py_EQ); }

bool rich_compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw_error_already_set();
    return r != 0;
}

bool contains(nb::handle container, nb::handle item) {
    int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) throw_error_already_set();
    return found != 0;
}

bool equals_text(nb::handle value, const char* text) {
    // A non-str value gives false without raising; `text` is compared as ASCII.
    return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

bool exact_str_equal(PyObject* a, PyObject* b) noexcept {
    if (a == b) return true;
    Py_ssize_t size = PyUnicode_GET_LENGTH(a);
    // Both arguments must be str. CPython stores equal text in the same kind, so a kind mismatch
    // means different text; otherwise size times kind bytes are compared, e.g. 2 bytes for "ab" in
    // one-byte storage.
    if (size != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), (std::size_t)size * PyUnicode_KIND(a)) == 0;
}

bool same_text(nb::handle a, nb::handle b) {
    // PyUnicode_Compare returns -1 both for "less than" and on error, so only a pending exception
    // marks failure.
    int order = PyUnicode_Compare(a.ptr(), b.ptr());
    if (order == -1 && PyErr_Occurred()) throw_error_already_set();
    return order == 0;
}

bool starts_with_text(nb::handle value, const char* prefix) {
    if (!PyUnicode_Check(value.ptr())) return false;
    Py_ssize_t n = (Py_ssize_t)std::strlen(prefix);
    if (PyUnicode_GET_LENGTH(value.ptr()) < n) return false;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyUnicode_READ_CHAR(value.ptr(), i) != (Py_UCS4)(unsigned char)prefix[i]) return false;
    return true;
}

nb::object int_of(nb::handle value) { return steal_or_throw(PyNumber_Long(value.ptr())); }

long long as_long_long(nb::handle value) {
    long long v = PyLong_AsLongLong(value.ptr());
    // -1 is also a valid result, so only a pending exception, such as OverflowError for an int too
    // large, marks failure.
    if (v == -1 && PyErr_Occurred()) throw_error_already_set();
    return v;
}

std::size_t length(nb::handle value) {
    Py_ssize_t n = PyObject_Length(value.ptr());
    // A negative length means the object has no length or its __len__ raised.
    if (n < 0) throw_error_already_set();
    return (std::size_t)n;
}

nb::str str_of(nb::handle value) {
    return nb::steal<nb::str>(steal_or_throw(PyObject_Str(value.ptr())).release());
}

std::string utf8_of(nb::handle value) {
    nb::object text = str_of(value);
    nb::object bytes = steal_or_throw(
        PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
    return std::string(PyBytes_AS_STRING(bytes.ptr()), (std::size_t)PyBytes_GET_SIZE(bytes.ptr()));
}

std::string utf8_exact(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) return utf8_exact(str_of(text));
    Py_ssize_t size = 0;
    // The fast path fails only on lone surrogates; surrogatepass then encodes each as three bytes,
    // which str_from_utf8 decodes back with the same handler, giving the original text.
    if (const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size)) return std::string(data, (std::size_t)size);
    PyErr_Clear();  // lone surrogates
    nb::object bytes = steal_or_throw(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    return std::string(PyBytes_AS_STRING(bytes.ptr()), (std::size_t)PyBytes_GET_SIZE(bytes.ptr()));
}

nb::object str_from_utf8(const std::string& text) {
    return steal_or_throw(PyUnicode_DecodeUTF8(text.data(), (Py_ssize_t)text.size(), "surrogatepass"));
}

nb::object import_module(const char* name) { return steal_or_throw(PyImport_ImportModule(name)); }

nb::object getattr_or(nb::handle obj, nb::handle name, nb::handle fallback) {
    PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (value) return nb::steal(value);
    // Only AttributeError becomes the fallback; any other exception from a property or __getattr__
    // propagates.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error_already_set();
    PyErr_Clear();
    return nb::borrow(fallback);
}

nb::object getattr_or(nb::handle obj, const char* name, nb::handle fallback) {
    return getattr_or(obj, nb::str(name), fallback);
}

nb::object get_or(nb::handle mapping, nb::handle key, nb::handle fallback) {
    // An exact dict is read directly; subclasses and other mappings have their own get(key,
    // fallback) called.
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (value) return nb::borrow(value);
        if (PyErr_Occurred()) throw_error_already_set();
        return nb::borrow(fallback);
    }
    static LazyStr s_get{"get"};
    PyObject* args[] = {mapping.ptr(), key.ptr(), fallback.ptr()};
    return steal_or_throw(
        PyObject_VectorcallMethod(s_get.get().ptr(), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

nb::object import_name(const char* module, const char* name) {
    nb::object source = import_module(module);
    nb::object value = getattr_or(source, name, nb::handle());
    // The fallback passed above is an empty handle, so an invalid result means the attribute is
    // missing.
    if (value.is_valid()) return value;
    // A submodule not imported yet.
    std::string submodule = std::string(module) + "." + name;
    if (PyObject* loaded = PyImport_ImportModule(submodule.c_str())) return nb::steal(loaded);
    // Only the submodule's own absence means the name is missing; an import
    // that fails inside the submodule propagates.
    if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) throw_error_already_set();
    // Constructing python_error takes the pending ModuleNotFoundError so its name attribute can be
    // read; for a.b missing, name is "a.b".
    nb::python_error error;
    nb::object missing = getattr_or(error.value(), "name", nb::none());
    if (!missing.equal(nb::str(submodule.c_str()))) throw error;
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
    throw_error_already_set();
}

nb::object module_attr(const char* module, const char* name) {
    // Unlike getattr_or, a missing attribute raises AttributeError; the fetcher reads its module
    // constants through this on each call.
    return steal_or_throw(PyObject_GetAttrString(import_module(module).ptr(), name));
}

}  // namespace vantorel
