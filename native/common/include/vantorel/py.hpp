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

// Python's truth test (`bool(value)`), errors raised as C++ exceptions.
bool truthy(nb::handle value);

// len(value).
std::size_t length(nb::handle value);

// `str(value)` as a Python str.
nb::str str_of(nb::handle value);

// `str(value)` as UTF-8 text (lone surrogates are escaped rather than refused).
std::string utf8_of(nb::handle value);

// list(value): a new list of the items of any iterable.
inline nb::list list_of_items(nb::handle value) { return steal_as<nb::list>(PySequence_List(value.ptr())); }

// The module object of an already loaded or importable module, not cached.
nb::object import_module(const char* name);

// `from <module> import <name>`: a missing name is an ImportError, as in Python.
nb::object import_name(const char* module, const char* name);

}  // namespace vantorel
