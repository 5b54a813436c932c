// execute_code: a pipeline step written as a short Python text. The text is
// checked on its syntax tree before it runs, runs with a curated set of
// builtins and a guarded import, and, while it runs, an audit hook refuses
// what creates files, starts processes or opens sockets on this thread.
#include "node_helpers.hpp"
#include "user_code_lists.hpp"

#include <string>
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
LazyAttr builtin_exec{"builtins", "exec"};
LazyAttr builtin_compile{"builtins", "compile"};
LazyAttr builtin_import{"builtins", "__import__"};
LazyStr key_result{"result"};

constexpr Py_ssize_t max_code_length = 4000;

bool is_instance(nb::handle obj, LazyAttr& type) {
    int r = PyObject_IsInstance(obj.ptr(), type.get().ptr());
    if (r < 0) throw_error_already_set();
    return r == 1;
}

// The module-level sets, looked up by name at every call.
nb::object blocked_set(const char* name) { return import_module("vantorel.library").attr(name); }

bool in_set(nb::handle set, nb::handle item) {
    int r = PySequence_Contains(set.ptr(), item.ptr());
    if (r < 0) throw_error_already_set();
    return r == 1;
}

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
    return in_set(lists.modules, top) || is_extra_denied_module(top) || starts_with_underscore(top);
}

// Every dotted part is checked: `import numpy.ctypeslib` reaches ctypes.
bool denied_dotted_module(const Lists& lists, nb::handle dotted) {
    nb::object parts = dotted.attr("split")(".");
    for (nb::handle part : parts)
        if (denied_module(lists, part) || is_denied_attribute(part)) return true;
    return false;
}

bool is_dunder(nb::handle name) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
    return n > 4 && PyUnicode_READ_CHAR(name.ptr(), 0) == '_' && PyUnicode_READ_CHAR(name.ptr(), 1) == '_' &&
           PyUnicode_READ_CHAR(name.ptr(), n - 1) == '_' && PyUnicode_READ_CHAR(name.ptr(), n - 2) == '_';
}

void check_identifier(nb::handle name, bool definition = false) {
    if (!PyUnicode_Check(name.ptr()) || !private_name(name)) return;
    // A class may define its own special methods (__init__, __repr__); what
    // they do is checked like the rest, and the guard follows them when they run.
    if (definition && is_dunder(name)) return;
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
// Python: `@name` refers to a variable, `name with blanks` in backticks to a column.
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
        return ast_parse(nb::str(out.c_str(), out.size()), nb::arg("mode") = "eval");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_SyntaxError)) throw;
    }
    refuse("Expression %R cannot be checked", text);
}

void walk(const Lists& lists, nb::handle root) {
    std::vector<nb::object> trees{nb::borrow(root)};
    // Attribute nodes that are the callee of a writer call without a path.
    nb::object safe_callees = steal_or_throw(PySet_New(nullptr));
    while (!trees.empty()) {
        nb::object tree = trees.back();
        trees.pop_back();
        for (nb::handle node : ast_walk(tree)) {
            if (is_instance(node, ast_import)) {
                for (nb::handle alias : node.attr("names")) {
                    nb::object name = alias.attr("name");
                    nb::object top = first_part(name);
                    if (in_set(lists.modules, top) || denied_dotted_module(lists, name))
                        refuse("Import of '%S' is not allowed", name);
                    if (!alias.attr("asname").is_none()) check_identifier(alias.attr("asname"));
                }
            } else if (is_instance(node, ast_import_from)) {
                nb::object module = node.attr("module");
                if (truthy(module)) {
                    if (in_set(lists.modules, first_part(module)) || denied_dotted_module(lists, module))
                        refuse("Import from '%S' is not allowed", module);
                }
                for (nb::handle alias : node.attr("names")) {
                    nb::object name = alias.attr("name");
                    if (denied_module(lists, name) || is_denied_attribute(name) || in_set(lists.names, name) ||
                        is_file_attribute(name) || private_name(name))
                        refuse("Import of '%S' is not allowed", name);
                    if (!alias.attr("asname").is_none()) check_identifier(alias.attr("asname"));
                }
            } else if (is_instance(node, ast_call)) {
                nb::object func = node.attr("func");
                if (is_instance(func, ast_name)) {
                    nb::object id = func.attr("id");
                    if (in_set(lists.names, id)) refuse("Call to '%S' is not allowed", id);
                } else if (is_instance(func, ast_attribute)) {
                    nb::object attr = func.attr("attr");
                    if (is_writer_method(attr)) {
                        if (has_path_argument(node)) refuse("Writing files with '%S' is not allowed", attr);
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
                        trees.push_back(pandas_expression_tree(first.attr("value")));
                    }
                }
            } else if (is_instance(node, ast_attribute)) {
                nb::object attr = node.attr("attr");
                if (in_set(lists.attrs, attr)) refuse("Access to '%S' is not allowed", attr);
                // A listed builtin reached as an attribute (builtins.exec through some module);
                // eval is also the method of frames and is checked as an expression method.
                bool listed_builtin = in_set(lists.names, attr) && !is_expression_method(attr);
                if (starts_with_underscore(attr) || denied_module(lists, attr) || is_denied_attribute(attr) ||
                    is_file_attribute(attr) || listed_builtin)
                    refuse("Access to '%S' is not allowed", attr);
                if ((is_writer_method(attr) || is_expression_method(attr)) && !in_set(safe_callees, node))
                    refuse("Access to '%S' is not allowed", attr);
            } else if (is_instance(node, ast_name)) {
                nb::object id = node.attr("id");
                if (in_set(lists.names, id) || private_name(id)) refuse("Use of '%S' is not allowed", id);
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
                    PyObject* value = PyObject_GetAttrString(node.ptr(), field);
                    if (!value) {
                        PyErr_Clear();
                        continue;
                    }
                    nb::object held = nb::steal(value);
                    check_identifier(held, definition);
                }
                PyObject* names = PyObject_GetAttrString(node.ptr(), "names");
                if (!names) {
                    PyErr_Clear();
                } else {
                    nb::object held = nb::steal(names);
                    if (PyList_Check(names))
                        for (nb::handle name : nb::borrow<nb::list>(held)) check_identifier(name);
                }
            }
        }
    }
}

nb::object validate_code_safety(nb::handle code) {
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
    return nb::none();
}

// The import statement of the text: the same refusals as the check, for names
// that only exist at run time.
nb::object guarded_import(nb::args args, nb::kwargs kwargs) {
    std::size_t count = length(args);
    // Imports made from C code (PyImport_Import) pass an empty list as fromlist
    // and reach the builtins of the running frame: they are pandas' and numpy's
    // own, not the text's, and go straight through.
    if (count > 3 && PyList_CheckExact(args[3].ptr()))
        return steal_or_throw(PyObject_Call(builtin_import.get().ptr(), args.ptr(), kwargs.ptr()));
    if (count < 1 || !PyUnicode_Check(args[0].ptr()))
        raise_error(PyExc_ImportError, "Import is not allowed here");
    nb::object name = args[0];
    // sys.modules, not an import: an import from here would come back here.
    nb::object library = steal_or_throw(PyImport_GetModule(nb::str("vantorel.library").ptr()));
    Lists lists{library.attr("BLOCKED_MODULES"), nb::set(), nb::set()};
    if (denied_dotted_module(lists, name)) raise_error(PyExc_ImportError, "Import of '%S' is not allowed", name.ptr());
    if (count > 3 && !args[3].is_none()) {
        nb::tuple fromlist = steal_as<nb::tuple>(PySequence_Tuple(args[3].ptr()));
        for (nb::handle item : fromlist)
            if (!PyUnicode_Check(item.ptr()) || denied_module(lists, item) || is_denied_attribute(item) ||
                is_file_attribute(item) || private_name(item))
                raise_error(PyExc_ImportError, "Import of '%S' is not allowed", item.ptr());
    }
    return steal_or_throw(PyObject_Call(builtin_import.get().ptr(), args.ptr(), kwargs.ptr()));
}

// The builtins the text sees: the harmless ones, and the guarded import.
nb::dict curated_builtins() {
    nb::object builtins = import_module("builtins");
    builtin_import.get();  // looked up here: an import from inside the text would reach the guard
    nb::dict out;
    for (const char* name : allowed_builtins()) {
        PyObject* value = PyObject_GetAttrString(builtins.ptr(), name);
        if (!value) {
            PyErr_Clear();  // not in every Python version
            continue;
        }
        out[name] = nb::steal(value);
    }
    out["__import__"] = nb::cpp_function(guarded_import, nb::name("__import__"));
    out["__name__"] = "builtins";  // class bodies read __name__ for __module__
    return out;
}

nb::object execute_code(nb::handle code, nb::dict kwargs) {
    validate_code_safety(code);
    nb::dict ns;
    ns["__builtins__"] = curated_builtins();
    ns["pd"] = import_module("pandas");
    ns["np"] = import_module("numpy");
    ns["true"] = nb::bool_(true);
    ns["false"] = nb::bool_(false);
    ns["null"] = nb::none();
    // A tuple of the pairs: an input's copy() could reach a list and shorten it.
    nb::tuple items = steal_as<nb::tuple>(PySequence_Tuple(steal_or_throw(PyDict_Items(kwargs.ptr())).ptr()));
    for (nb::handle item : items) {
        nb::object name = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 0));
        nb::object value = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 1));
        ns[name] = is_dataframe(value) ? copy_of(value) : value;
    }
    // An input cannot replace the curated builtins.
    ns["__builtins__"] = curated_builtins();
    nb::object compiled = builtin_compile(code, user_code_filename, "exec");
    {
        GuardedRun guard;
        builtin_exec(compiled, ns);
    }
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
