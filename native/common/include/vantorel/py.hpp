// Small conveniences over the CPython and nanobind APIs shared by every module:
// imports and names created once, truthiness and str() with Python's semantics.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace vantorel {

namespace nb = nanobind;

// Throws the pending Python error as a C++ exception.
[[noreturn]] void throw_error_already_set();

// Takes ownership of a new reference returned by the C API; a null result means
// a Python error is pending.
inline nb::object steal_or_throw(PyObject* result) {
    if (!result) throw_error_already_set();
    return nb::steal(result);
}

// Same, typed (nb::list, nb::dict, ...); a result of another type raises
// TypeError instead of being used as one.
template <typename T>
T steal_as(PyObject* result) {
    nb::object owned = steal_or_throw(result);
    if (!nb::isinstance<T>(owned))
        throw nb::type_error("a Python call returned an object of an unexpected type");
    return nb::steal<T>(owned.release());
}

// An attribute of a third-party module (pandas.DataFrame, ...), looked up on
// first use and kept for the life of the process. The reference is never
// released on purpose: a static nb::object would be released after the
// interpreter has shut down. The package's own modules are imported per call
// instead (import_module), so that they are torn down normally at exit.
class LazyAttr {
public:
    constexpr LazyAttr(const char* module, const char* name) : module_(module), name_(name) {}
    nb::handle get();
    template <typename... Args>
    nb::object operator()(Args&&... args) {
        return get()(std::forward<Args>(args)...);
    }

private:
    const char* module_;
    const char* name_;
    PyObject* value_ = nullptr;
};

// An interned str created on first use; cheap to compare and to use as a key.
class LazyStr {
public:
    constexpr explicit LazyStr(const char* text) : text_(text) {}
    nb::handle get();
    operator nb::handle() { return get(); }

private:
    const char* text_;
    PyObject* value_ = nullptr;
};

// Built-in types as handles, for calls that take a type (astype(str),
// to_numpy(dtype=object)).
inline nb::handle str_type() { return reinterpret_cast<PyObject*>(&PyUnicode_Type); }
inline nb::handle object_type() { return reinterpret_cast<PyObject*>(&PyBaseObject_Type); }

// Python's truth test (`bool(value)`), errors raised as C++ exceptions.
bool truthy(nb::handle value);

// `a == b`.
bool equal(nb::handle a, nb::handle b);

// `a <op> b` as a bool (op is Py_LT, Py_EQ, ...), as PyObject_RichCompareBool
// decides it: an object is equal to itself.
bool rich_compare(nb::handle a, nb::handle b, int op);

// `item in container`.
bool contains(nb::handle container, nb::handle item);

// `value == text` for a text: true when `value` is a str (a subclass compared
// by its characters, its own __eq__ not run) holding exactly the ASCII `text`;
// false for anything else. Runs no Python code.
bool equals_text(nb::handle value, const char* text);

// `a == b` for two exact str objects (the caller checks PyUnicode_CheckExact):
// the same characters. Runs no Python code, allocates nothing, never fails.
bool exact_str_equal(PyObject* a, PyObject* b) noexcept;

// `a == b` for two str objects, a subclass compared by its characters (its
// own __eq__ not run); TypeError when either is not a str.
bool same_text(nb::handle a, nb::handle b);

// `value.startswith(prefix)` for a str (by its characters), the ASCII `prefix`;
// false for anything else. Runs no Python code.
bool starts_with_text(nb::handle value, const char* prefix);

// int(value), as the interpreter converts.
nb::object int_of(nb::handle value);

// A Python int as a C long long: TypeError for any other value (its __index__
// is used), OverflowError beyond the range.
long long as_long_long(nb::handle value);

// len(value).
std::size_t length(nb::handle value);

// `str(value)` as a Python str.
nb::str str_of(nb::handle value);

// `str(value)` as UTF-8 text (lone surrogates are escaped rather than refused).
std::string utf8_of(nb::handle value);

// A text as UTF-8 and back, lone surrogates kept as they are (surrogatepass),
// for text that C++ takes apart and hands back; a value that is no str is
// taken as str(value).
std::string utf8_exact(nb::handle text);
nb::object str_from_utf8(const std::string& text);

// tuple(value): the items of any iterable, held where no Python code can take
// them away. Read a sequence through it whenever the loop calls Python code
// (str(), ==, hash, a callback) between reads by position: such code can reach
// a list, even a private copy (gc.get_referrers), and shorten or empty it under
// the loop, while a tuple stays as it was made.
inline nb::tuple snapshot(nb::handle value) { return steal_as<nb::tuple>(PySequence_Tuple(value.ptr())); }

// list(value): a new list of the items of any iterable, for a list that is
// handed out (a result, a logged value). To read items while Python code
// runs, take a snapshot instead.
inline nb::list new_list(nb::handle value) { return steal_as<nb::list>(PySequence_List(value.ptr())); }

// getattr(obj, name, fallback): only an AttributeError gives the fallback; any
// other error, raised by a property for instance, propagates as in Python. An
// invalid fallback (nb::handle()) gives an invalid object.
nb::object getattr_or(nb::handle obj, nb::handle name, nb::handle fallback);
nb::object getattr_or(nb::handle obj, const char* name, nb::handle fallback);

// `mapping.get(key, fallback)`, straight from the dict for a plain dict.
nb::object get_or(nb::handle mapping, nb::handle key, nb::handle fallback);

// The module object of an already loaded or importable module, not cached.
nb::object import_module(const char* name);

// `from <module> import <name>`: the attribute, or else the submodule of that
// name (`from lxml import etree`); anything else missing is an ImportError, as
// in Python.
nb::object import_name(const char* module, const char* name);

// An attribute of one of the package's own modules, read at call time so that
// the module's namespace stays the one place to look (and to patch).
nb::object module_attr(const char* module, const char* name);

}  // namespace vantorel
