// _validate_code_safety: the length limit, the syntax test and the walk over
// the syntax tree against the module's three lists. The lists are read from
// the module at every call. Everything else a text might do is held by the
// process it runs in (user_code_child.cpp), not by this check.
#include "user_code_check.hpp"

namespace vantorel::library::user_code {
namespace {

LazyAttr ast_parse{"ast", "parse"};
LazyAttr ast_walk{"ast", "walk"};
LazyAttr ast_import{"ast", "Import"};
LazyAttr ast_import_from{"ast", "ImportFrom"};
LazyAttr ast_call{"ast", "Call"};
LazyAttr ast_attribute{"ast", "Attribute"};
LazyAttr ast_name{"ast", "Name"};

constexpr Py_ssize_t max_code_length = 4000;

struct Lists {
    nb::object modules, names, attrs;
};

bool is_instance(nb::handle obj, LazyAttr& type) {
    int r = PyObject_IsInstance(obj.ptr(), type.get().ptr());
    if (r < 0) throw_error_already_set();
    return r == 1;
}

nb::object first_part(nb::handle dotted) {
    nb::object parts = dotted.attr("split")(".");
    return parts[0];
}

void check_import(const Lists& lists, nb::handle node) {
    for (nb::handle alias : node.attr("names")) {
        nb::object name = alias.attr("name");
        if (contains(lists.modules, first_part(name)))
            raise_error(PyExc_ValueError, "Import of '%S' is not allowed", name.ptr());
    }
}

// A relative import without a module name is not tested; the level is not looked at.
void check_import_from(const Lists& lists, nb::handle node) {
    nb::object module = node.attr("module");
    if (truthy(module) && contains(lists.modules, first_part(module)))
        raise_error(PyExc_ValueError, "Import from '%S' is not allowed", module.ptr());
}

// Only calls through a plain name are tested as calls.
void check_call(const Lists& lists, nb::handle node) {
    nb::object func = node.attr("func");
    if (!is_instance(func, ast_name)) return;
    nb::object id = func.attr("id");
    if (contains(lists.names, id)) raise_error(PyExc_ValueError, "Call to '%S' is not allowed", id.ptr());
}

void check_attribute(const Lists& lists, nb::handle node) {
    nb::object attr = node.attr("attr");
    if (contains(lists.attrs, attr)) raise_error(PyExc_ValueError, "Access to '%S' is not allowed", attr.ptr());
}

// Every node ast.walk yields, in its order; the first refused one ends the walk.
void walk(const Lists& lists, nb::handle tree) {
    for (nb::handle node : ast_walk(tree)) {
        if (is_instance(node, ast_import)) check_import(lists, node);
        else if (is_instance(node, ast_import_from)) check_import_from(lists, node);
        else if (is_instance(node, ast_call)) check_call(lists, node);
        else if (is_instance(node, ast_attribute)) check_attribute(lists, node);
    }
}

// ValueError("Invalid Python syntax: {e}") raised inside the handler: the
// SyntaxError stays its context, with no explicit cause.
[[noreturn]] void raise_syntax_error(nb::python_error& caught) {
    nb::object syntax = nb::borrow(caught.value());
    nb::object message = steal_or_throw(PyUnicode_FromFormat("Invalid Python syntax: %S", syntax.ptr()));
    nb::object error = steal_or_throw(PyObject_CallOneArg(PyExc_ValueError, message.ptr()));
    PyException_SetContext(error.ptr(), syntax.release().ptr());
    PyErr_SetObject(PyExc_ValueError, error.ptr());
    throw nb::python_error();
}

nb::object module_list(const char* name) { return module_attr("vantorel.library", name); }

}  // namespace

void validate(nb::handle code) {
    Py_ssize_t n = PyObject_Length(code.ptr());
    if (n < 0) throw_error_already_set();
    if (n > max_code_length)
        raise_error(PyExc_ValueError, "Code exceeds maximum length (4000 chars, got %zd)", n);
    nb::object tree;
    try {
        tree = ast_parse(code);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_SyntaxError)) throw;
        raise_syntax_error(e);
    }
    Lists lists{module_list("BLOCKED_MODULES"), module_list("BLOCKED_NAMES"), module_list("BLOCKED_ATTRS")};
    walk(lists, tree);
}

}  // namespace vantorel::library::user_code
