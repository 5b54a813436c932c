// execute_code: a pipeline step written as a short Python text. The text is
// checked on its syntax tree, rewritten so that its attribute reads, calls and
// attribute targets pass through run-time checks (user_code_runtime.hpp), and
// run with curated builtins and a guarded import on a thread of its own whose
// system calls are filtered, under an audit hook (user_code_guard.hpp).
#include "node_helpers.hpp"
#include "user_code_guard.hpp"
#include "user_code_lists.hpp"
#include "user_code_rewrite.hpp"
#include "user_code_runtime.hpp"

#include <string>
#include <utility>
#include <vector>

namespace vantorel::library {
namespace {

LazyAttr ast_parse{"ast", "parse"};
LazyAttr ast_walk{"ast", "walk"};
LazyAttr ast_import{"ast", "Import"};
LazyAttr ast_import_from{"ast", "ImportFrom"};
LazyAttr ast_call{"ast", "Call"};
LazyAttr ast_attribute{"ast", "Attribute"};
LazyAttr ast_name{"ast", "Name"};
LazyAttr ast_constant{"ast", "Constant"};
LazyAttr ast_function_def{"ast", "FunctionDef"};
LazyAttr ast_load{"ast", "Load"};
LazyAttr ast_match_class{"ast", "MatchClass"};
LazyAttr builtin_exec{"builtins", "exec"};
LazyAttr builtin_compile{"builtins", "compile"};
LazyStr key_result{"result"};

constexpr Py_ssize_t max_code_length = 4000;

bool is_instance(nb::handle obj, LazyAttr& type) {
    int r = PyObject_IsInstance(obj.ptr(), type.get().ptr());
    if (r < 0) throw_error_already_set();
    return r == 1;
}

// The module-level sets, looked up by name at every call.
nb::object blocked_set(const char* name) { return module_attr("vantorel.library", name); }

bool starts_with_underscore(nb::handle name) {
    return PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) > 0 &&
           PyUnicode_READ_CHAR(name.ptr(), 0) == '_';
}

// `_` alone is the usual throw-away name and reaches nothing.
bool private_name(nb::handle name) {
    return starts_with_underscore(name) && PyUnicode_GET_LENGTH(name.ptr()) > 1;
}

nb::object first_part(nb::handle dotted) {
    nb::object parts = dotted.attr("split")(".");
    return parts[0];
}

[[noreturn]] void refuse(const char* format, nb::handle value) {
    raise_error(PyExc_ValueError, format, value.ptr());
}

struct Lists {
    nb::object modules, names, attrs;
};

// A module the text may not import: the listed ones, those that reach the same
// powers by another name, and private ones.
bool denied_module(const Lists& lists, nb::handle top) {
    return contains(lists.modules, top) || is_extra_denied_module(top) || starts_with_underscore(top);
}

// Every dotted part is checked: `import numpy.ctypeslib` reaches ctypes. Only
// modules on the allowed list may be imported at all.
bool denied_dotted_module(const Lists& lists, nb::handle dotted) {
    nb::object parts = dotted.attr("split")(".");
    for (nb::handle part : parts)
        if (denied_module(lists, part) || is_denied_attribute(part)) return true;
    return !module_allowed(dotted);
}

bool is_dunder(nb::handle name) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
    return n > 4 && PyUnicode_READ_CHAR(name.ptr(), 0) == '_' && PyUnicode_READ_CHAR(name.ptr(), 1) == '_' &&
           PyUnicode_READ_CHAR(name.ptr(), n - 1) == '_' && PyUnicode_READ_CHAR(name.ptr(), n - 2) == '_';
}

// super() without arguments is left a direct call; the name must mean the builtin.
void check_binding(nb::handle name) {
    if (PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), "super") == 0)
        refuse("Binding '%S' is not allowed", name);
}

void check_identifier(nb::handle name, bool definition = false) {
    check_binding(name);
    if (!PyUnicode_Check(name.ptr()) || !private_name(name)) return;
    // A class may define its own special methods (__init__, __repr__); what
    // they do is checked like the rest, and the guard follows them when they run.
    // Not those that hand numpy or Arrow a raw memory address, or that make up
    // attributes (such as those) or the class of an object.
    if (definition && is_dunder(name)) {
        if (is_refused_special_method(name)) refuse("Defining '%S' is not allowed", name);
        return;
    }
    refuse("Use of '%S' is not allowed", name);
}

bool has_path_argument(nb::handle call) {
    if (length(call.attr("args"))) return true;
    for (nb::handle keyword : call.attr("keywords")) {
        nb::object arg = keyword.attr("arg");
        if (arg.is_none() || is_path_keyword(arg)) return true;  // ** could carry a path
    }
    return false;
}

// The expression text of df.query / df.eval / pd.eval, made parseable as
// Python: `@name` refers to a variable, `name with blanks` in backticks to a
// column. An eval text may hold assignments, one per line.
nb::object pandas_expression_tree(nb::handle text) {
    std::string expr = utf8_of(text), out;
    bool quoted = false;
    for (char c : expr) {
        if (c == '`') {
            if (!quoted) out += "col";
            quoted = !quoted;
        } else if (!quoted && c != '@') {
            out += c;
        }
    }
    try {
        return ast_parse(nb::str(out.c_str(), out.size()), nb::arg("mode") = "exec");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_SyntaxError)) throw;
    }
    refuse("Expression %R cannot be checked", text);
}

void walk(const Lists& lists, nb::handle root) {
    // Each tree with whether it is a pandas expression text: pandas itself
    // evaluates those, so no run-time check follows them.
    std::vector<std::pair<nb::object, bool>> trees{{nb::borrow(root), false}};
    // Attribute nodes that are the callee of a call they may only appear in.
    nb::object safe_callees = steal_or_throw(PySet_New(nullptr));
    while (!trees.empty()) {
        auto [tree, expression] = std::move(trees.back());
        trees.pop_back();
        for (nb::handle node : ast_walk(tree)) {
            if (is_instance(node, ast_import)) {
                for (nb::handle alias : node.attr("names")) {
                    nb::object name = alias.attr("name");
                    nb::object top = first_part(name);
                    if (contains(lists.modules, top) || denied_dotted_module(lists, name))
                        refuse("Import of '%S' is not allowed", name);
                    if (!alias.attr("asname").is_none()) check_identifier(alias.attr("asname"));
                }
            } else if (is_instance(node, ast_import_from)) {
                nb::object module = node.attr("module");
                if (truthy(module)) {
                    if (contains(lists.modules, first_part(module)) || denied_dotted_module(lists, module))
                        refuse("Import from '%S' is not allowed", module);
                }
                for (nb::handle alias : node.attr("names")) {
                    nb::object name = alias.attr("name");
                    if (denied_module(lists, name) || is_denied_attribute(name) || contains(lists.names, name) ||
                        is_file_attribute(name) || private_name(name))
                        refuse("Import of '%S' is not allowed", name);
                    check_identifier(alias.attr("asname").is_none() ? name : alias.attr("asname"));
                }
            } else if (is_instance(node, ast_call)) {
                nb::object func = node.attr("func");
                for (nb::handle keyword : node.attr("keywords")) {
                    nb::object arg = keyword.attr("arg");
                    if (!arg.is_none() && is_code_keyword(arg)) refuse("Use of '%S' is not allowed", arg);
                    if (arg.is_none() && expression)
                        raise_error(PyExc_ValueError, "Call with ** arguments is not allowed in an expression");
                }
                if (expression && !is_instance(func, ast_name) && !is_instance(func, ast_attribute))
                    raise_error(PyExc_ValueError, "Only functions and methods called by name are allowed in an expression");
                if (is_instance(func, ast_name)) {
                    nb::object id = func.attr("id");
                    if (contains(lists.names, id)) refuse("Call to '%S' is not allowed", id);
                } else if (is_instance(func, ast_attribute)) {
                    nb::object attr = func.attr("attr");
                    // pandas calls what an expression text names, out of reach of the run-time checks:
                    // there, only methods on a short list (str.contains, isin, ...) may be called.
                    if (expression && !is_expression_call(attr))
                        refuse("Call to '%S' is not allowed in an expression", attr);
                    if (is_writer_method(attr)) {
                        if (has_path_argument(node)) refuse("Writing files with '%S' is not allowed", attr);
                        if (PySet_Add(safe_callees.ptr(), func.ptr()) < 0) throw_error_already_set();
                    } else if (is_dispatcher_method(attr)) {
                        if (PySet_Add(safe_callees.ptr(), func.ptr()) < 0) throw_error_already_set();
                    } else if (is_expression_method(attr)) {
                        if (PySet_Add(safe_callees.ptr(), func.ptr()) < 0) throw_error_already_set();
                        // The expression text is code too: it must be a literal, checked like the rest.
                        nb::object args = node.attr("args");
                        nb::object first = length(args) ? nb::object(args[0]) : nb::object();
                        for (nb::handle keyword : node.attr("keywords")) {
                            nb::object arg = keyword.attr("arg");
                            if (arg.is_none()) refuse("Call to '%S' with ** arguments is not allowed", attr);
                            if (!first.is_valid() && (nb::str("expr").equal(arg))) first = keyword.attr("value");
                        }
                        if (!first.is_valid() || !is_instance(first, ast_constant) ||
                            !PyUnicode_Check(first.attr("value").ptr()))
                            refuse("Call to '%S' needs a literal expression text", attr);
                        trees.emplace_back(pandas_expression_tree(first.attr("value")), true);
                    }
                }
            } else if (is_instance(node, ast_attribute)) {
                nb::object attr = node.attr("attr");
                if (contains(lists.attrs, attr)) refuse("Access to '%S' is not allowed", attr);
                // A listed builtin reached as an attribute (builtins.exec through some module);
                // eval is also the method of frames and is checked as an expression method.
                bool listed_builtin = contains(lists.names, attr) && !is_expression_method(attr);
                if (starts_with_underscore(attr) || denied_module(lists, attr) || is_denied_attribute(attr) ||
                    is_file_attribute(attr) || listed_builtin)
                    refuse("Access to '%S' is not allowed", attr);
                if ((is_writer_method(attr) || is_expression_method(attr) || is_dispatcher_method(attr)) &&
                    !contains(safe_callees, node))
                    refuse("Access to '%S' is not allowed", attr);
            } else if (is_instance(node, ast_name)) {
                nb::object id = node.attr("id");
                if (contains(lists.names, id) || private_name(id)) refuse("Use of '%S' is not allowed", id);
                if (!is_instance(node.attr("ctx"), ast_load)) check_binding(id);
            } else if (is_instance(node, ast_match_class)) {
                // `case C(x, name=y)` reads attributes by names that are no attribute
                // nodes: neither this check nor the run-time checks would see them.
                if (length(node.attr("patterns")) || length(node.attr("kwd_patterns")))
                    raise_error(PyExc_ValueError, "Class patterns with arguments are not allowed in user code");
            } else if (is_instance(node, ast_constant)) {
                // pandas calls a method named by a string (df.agg("to_csv", path)).
                nb::object value = node.attr("value");
                if (PyUnicode_Check(value.ptr()) &&
                    (is_writer_method(value) || is_dispatch_name(value) || is_expression_method(value)))
                    refuse("Use of '%S' is not allowed", value);
            } else {
                // Names bound by def, class, except, global, keyword arguments, patterns.
                bool definition = is_instance(node, ast_function_def);
                for (const char* field : {"name", "arg", "asname"}) {
                    nb::object value = getattr_or(node, field, nb::handle());
                    if (value.is_valid()) check_identifier(value, definition);
                }
                nb::object names = getattr_or(node, "names", nb::handle());
                if (names.is_valid() && PyList_Check(names.ptr()))
                    for (nb::handle name : snapshot(names)) check_identifier(name);
            }
        }
    }
}

// The checks of _validate_code_safety; returns the parsed tree.
nb::object checked_tree(nb::handle code) {
    Py_ssize_t n = PyObject_Length(code.ptr());
    if (n < 0) throw_error_already_set();
    if (n > max_code_length)
        raise_error(PyExc_ValueError, "Code exceeds maximum length (4000 chars, got %zd)", n);
    nb::object tree;
    try {
        tree = ast_parse(code);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_SyntaxError)) throw;
        nb::object caught = nb::borrow(e.value());
        nb::object message = steal_or_throw(PyUnicode_FromFormat("Invalid Python syntax: %S", caught.ptr()));
        nb::object error = steal_or_throw(PyObject_CallOneArg(PyExc_ValueError, message.ptr()));
        PyException_SetContext(error.ptr(), caught.release().ptr());
        PyErr_SetObject(PyExc_ValueError, error.ptr());
        throw nb::python_error();
    }
    Lists lists{blocked_set("BLOCKED_MODULES"), blocked_set("BLOCKED_NAMES"), blocked_set("BLOCKED_ATTRS")};
    walk(lists, tree);
    return tree;
}

nb::object validate_code_safety(nb::handle code) {
    checked_tree(code);
    return nb::none();
}

nb::object execute_code(nb::handle code, nb::dict kwargs) {
    nb::object tree = checked_tree(code);
    prepare_runtime();
    nb::object compiled = builtin_compile(rewrite_for_guard(tree), user_code_filename, "exec");
    nb::dict ns;
    ns["__builtins__"] = nb::none();  // first, as in a module; filled below
    ns["pd"] = import_module("pandas");
    ns["np"] = import_module("numpy");
    ns["true"] = nb::bool_(true);
    ns["false"] = nb::bool_(false);
    ns["null"] = nb::none();
    // A tuple of the pairs: an input's copy() could reach a list and shorten it.
    nb::tuple items = snapshot(steal_or_throw(PyDict_Items(kwargs.ptr())));
    for (nb::handle item : items) {
        nb::object name = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 0));
        nb::object value = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 1));
        ns[name] = is_dataframe(value) ? copy_of(value) : value;
    }
    // After the inputs: an input cannot replace the curated builtins or the helpers.
    bind_runtime(ns);
    run_guarded([&] { builtin_exec(compiled, ns); });
    PyObject* found = PyDict_GetItemWithError(ns.ptr(), key_result.get().ptr());
    if (!found && PyErr_Occurred()) throw_error_already_set();
    nb::object result = found ? nb::borrow(found) : nb::none();
    if (result.is_none())
        raise_error(PyExc_ValueError,
                    "Code must assign output to a variable named 'result'. Example: result = df[df['x'] > 5]");
    if (is_dataframe(result)) return result;
    int series = PyObject_IsInstance(result.ptr(), series_type().ptr());
    if (series < 0) throw_error_already_set();
    if (series) return result.attr("to_frame")();
    nb::object type_name = nb::handle((PyObject*)Py_TYPE(result.ptr())).attr("__name__");
    raise_error(PyExc_TypeError, "'result' must be a DataFrame, got %S", type_name.ptr());
}

nb::object make_set(std::initializer_list<const char*> names) {
    nb::object out = steal_or_throw(PySet_New(nullptr));
    for (const char* name : names)
        if (PySet_Add(out.ptr(), nb::str(name).ptr()) < 0) throw_error_already_set();
    return out;
}

}  // namespace

void register_user_code(nb::module_& m) {
    m.attr("BLOCKED_MODULES") = make_set(
        {"os", "sys", "subprocess", "shutil", "socket", "http", "urllib", "requests", "ftplib", "smtplib",
         "telnetlib", "ctypes", "multiprocessing", "threading", "signal", "importlib", "pkgutil", "code",
         "codeop", "builtins", "gc", "inspect", "pickle", "shelve", "webbrowser", "pathlib", "io", "tempfile",
         "glob"});
    m.attr("BLOCKED_NAMES") =
        make_set({"exec", "eval", "compile", "__import__", "open", "getattr", "setattr", "delattr", "globals",
                  "locals", "vars", "dir", "breakpoint", "exit", "quit"});
    m.attr("BLOCKED_ATTRS") = make_set(
        {"__builtins__", "__import__", "__class__", "__subclasses__", "__globals__", "__code__", "__func__"});
    def(m, "_validate_code_safety", validate_code_safety, {{"code", "str"}}, "None",
        "Refuses a code text that is too long, does not parse, or reaches what user code may not.");
    def(m, "execute_code", execute_code, {{"code", "str"}, Param::var_keyword("kwargs")}, "pd.DataFrame",
        "Runs a checked Python text with the keyword arguments as variables; it must set `result`.");
}

}  // namespace vantorel::library
