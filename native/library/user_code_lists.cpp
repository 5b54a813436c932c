#include "user_code_lists.hpp"

#include <fcntl.h>

#include <string>
#include <string_view>
#include <unordered_set>

namespace vantorel::library {
namespace {

using Names = std::unordered_set<std::string_view>;

bool text_of(nb::handle name, std::string_view& out) {
    if (!PyUnicode_Check(name.ptr())) return false;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
    if (!text) {
        PyErr_Clear();  // lone surrogates name nothing listed here
        return false;
    }
    out = std::string_view(text, (std::size_t)size);
    return true;
}

bool listed(nb::handle name, const Names& names) {
    std::string_view text;
    return text_of(name, text) && names.count(text) > 0;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

thread_local int guard_depth = 0;
bool hook_installed = false;

bool writes(PyObject* mode, PyObject* flags) {
    if (mode && PyUnicode_Check(mode)) {
        const char* text = PyUnicode_AsUTF8(mode);
        if (!text) {
            PyErr_Clear();
            return true;
        }
        for (const char* c = text; *c; ++c)
            if (*c == 'w' || *c == 'a' || *c == 'x' || *c == '+') return true;
        return false;
    }
    if (flags && PyLong_Check(flags)) {
        long value = PyLong_AsLong(flags);
        if (value == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return true;
        }
        return (value & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND)) != 0;
    }
    return false;
}

// Reading stays allowed (imports and time-zone data read files), and so do
// listing directories and marshal (the import system does both).
bool refused_event(std::string_view event, PyObject* args) {
    if (event == "open") {
        PyObject* mode = PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 1 ? PyTuple_GET_ITEM(args, 1) : nullptr;
        PyObject* flags = PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 2 ? PyTuple_GET_ITEM(args, 2) : nullptr;
        return writes(mode, flags);
    }
    if (starts_with(event, "os.")) return event != "os.listdir" && event != "os.scandir";
    static const std::string_view prefixes[] = {
        "subprocess.", "shutil.", "socket.", "ctypes.", "pickle.", "tempfile.", "sqlite3.",
        "mmap.", "webbrowser.", "urllib.", "http.", "ftplib.", "smtplib.", "telnetlib.", "poplib.",
        "imaplib.", "nntplib.", "fcntl.", "resource.", "pty.", "winreg.", "msvcrt.", "_winapi.",
        "signal.", "gc.", "syslog."};
    for (std::string_view prefix : prefixes)
        if (starts_with(event, prefix)) return true;
    static const Names exact = {"sys.addaudithook", "sys.settrace", "sys.setprofile", "code.__new__",
                                "builtins.input", "builtins.breakpoint", "cpython.run_file",
                                "cpython.run_command", "cpython.run_module", "setopencodehook"};
    return exact.count(event) > 0;
}

bool user_code_on_stack() {
    PyFrameObject* frame = PyThreadState_GetFrame(PyThreadState_Get());
    while (frame) {
        PyCodeObject* code = PyFrame_GetCode(frame);
        bool ours = PyUnicode_Check(code->co_filename) &&
                    PyUnicode_CompareWithASCIIString(code->co_filename, user_code_filename) == 0;
        Py_DECREF(code);
        if (ours) {
            Py_DECREF(frame);
            return true;
        }
        PyFrameObject* back = PyFrame_GetBack(frame);
        Py_DECREF(frame);
        frame = back;
    }
    return false;
}

int audit_hook(const char* event, PyObject* args, void*) {
    if (!refused_event(event, args)) return 0;
    if (guard_depth == 0 && !user_code_on_stack()) return 0;
    PyErr_Format(PyExc_PermissionError, "'%s' is not allowed in user code", event);
    return -1;
}

}  // namespace

bool is_extra_denied_module(nb::handle name) {
    static const Names names = {
        "posix", "nt", "posixpath", "ntpath", "genericpath", "pty", "tty", "termios", "fcntl", "resource",
        "mmap", "runpy", "marshal", "zipimport", "types", "operator", "copyreg", "asyncio", "concurrent",
        "selectors", "select", "ssl", "sqlite3", "dbm", "zipfile", "tarfile", "gzip", "bz2", "lzma",
        "logging", "fileinput", "linecache", "tokenize", "codecs", "pydoc", "pdb", "bdb", "trace",
        "cProfile", "profile", "pstats", "timeit", "doctest", "unittest", "site", "sysconfig", "venv",
        "ensurepip", "distutils", "setuptools", "pip", "platform", "string", "atexit", "faulthandler",
        "tracemalloc", "zipapp", "compileall", "py_compile", "filecmp", "mailbox", "netrc", "configparser",
        "xml", "joblib", "dill", "cloudpickle", "pyarrow", "openpyxl", "xlsxwriter", "matplotlib", "PIL",
        "fsspec", "h5py", "tables", "kedro", "vantorel", "dis", "imp", "sched", "readline", "rlcompleter",
        "cmd", "code", "smtpd", "asyncore", "asynchat", "wave", "aifc", "sunau", "uu", "xdrlib", "nis",
        "spwd", "grp", "pwd", "crypt", "ftplib", "poplib", "imaplib", "nntplib", "xmlrpc", "socketserver",
        "wsgiref", "cgi", "cgitb", "lib2to3", "idlelib", "tkinter", "turtle", "turtledemo",
        "msvcrt", "winreg", "winsound", "ctypeslib",
        // Ways to have something called later, when no code of the text is on the
        // stack: finalizers, and classes built from a namespace of any callables.
        "weakref", "_weakref", "abc", "dataclasses", "enum"};
    return listed(name, names);
}

bool is_denied_attribute(nb::handle name) {
    static const Names names = {
        "gi_frame", "gi_code", "gi_yieldfrom", "gi_running", "cr_frame", "cr_code", "cr_await", "ag_frame",
        "ag_code", "ag_await", "f_back", "f_globals", "f_locals", "f_builtins", "f_code", "f_trace",
        "tb_frame", "tb_next", "co_code", "co_consts", "mro", "ctypeslib", "ctypes", "testing", "f2py",
        "distutils", "compat", "pickle_compat", "npyio", "format_map", "posix", "nt", "pty", "runpy",
        "marshal", "types", "codecs", "zipimport", "mmap", "fcntl", "resource", "asyncio", "concurrent",
        "logging", "operator", "copyreg", "sqlite3", "joblib",
        // pyarrow writes files from C++, where no audit event sees it.
        "pyarrow", "pa", "pc", "pq", "feather",
        // Styler's jinja2 environment renders templates that reach any attribute.
        "style", "Styler", "env", "jinja2", "from_string", "template_html", "template_string", "loader",
        // Other names modules give the builtins module (enum's bltns).
        "bltns", "__builtin__", "weakref", "finalize", "partial", "partialmethod", "ABCMeta", "EnumMeta",
        "EnumType", "make_dataclass"};
    return listed(name, names);
}

bool is_file_attribute(nb::handle name) {
    static const Names names = {
        "load", "loadtxt", "genfromtxt", "fromfile", "fromregex", "save", "savez",
        "savez_compressed", "savetxt", "memmap", "open_memmap", "DataSource", "ExcelWriter", "ExcelFile",
        "HDFStore", "to_pickle", "to_clipboard", "savefig", "open"};
    std::string_view text;
    if (!text_of(name, text)) return false;
    return names.count(text) > 0 || starts_with(text, "read_");
}

bool is_dispatch_name(nb::handle name) {
    std::string_view text;
    if (!text_of(name, text)) return false;
    return text == "to_pickle" || text == "to_clipboard" || starts_with(text, "read_");
}

bool is_writer_method(nb::handle name) {
    static const Names names = {
        "to_csv", "to_json", "to_excel", "to_parquet", "to_hdf", "to_sql", "to_feather", "to_stata",
        "to_html", "to_latex", "to_markdown", "to_string", "to_xml", "to_orc", "to_gbq", "tofile", "dump"};
    return listed(name, names);
}

bool is_path_keyword(nb::handle name) {
    static const Names names = {"path_or_buf", "path", "buf", "excel_writer", "path_or_buffer", "fname",
                                "file", "filename", "con", "destination_table", "fid", "f"};
    return listed(name, names);
}

bool is_expression_method(nb::handle name) {
    static const Names names = {"eval", "query"};
    return listed(name, names);
}

std::initializer_list<const char*> allowed_builtins() {
    static const std::initializer_list<const char*> names = {
        "abs", "all", "any", "ascii", "bin", "bool", "bytearray", "bytes", "callable", "chr", "classmethod",
        "complex", "dict", "divmod", "enumerate", "filter", "float", "format", "frozenset", "hasattr", "hash",
        "hex", "id", "int", "isinstance", "issubclass", "iter", "len", "list", "map", "max", "min", "next",
        "object", "oct", "ord", "pow", "print", "property", "range", "repr", "reversed", "round", "set",
        "slice", "sorted", "staticmethod", "str", "sum", "super", "tuple", "zip", "__build_class__",
        "True", "False", "None", "Ellipsis", "NotImplemented", "ArithmeticError", "AssertionError",
        "AttributeError", "Exception", "IndexError", "KeyError", "LookupError", "NameError",
        "NotImplementedError", "OverflowError", "RuntimeError", "StopIteration", "TypeError", "ValueError",
        "ZeroDivisionError", "Warning", "UserWarning", "DeprecationWarning", "FutureWarning"};
    return names;
}

void install_audit_guard() {
    if (hook_installed) return;
    if (PySys_AddAuditHook(audit_hook, nullptr) < 0) throw_error_already_set();
    hook_installed = true;
}

GuardedRun::GuardedRun() {
    install_audit_guard();
    ++guard_depth;
}

GuardedRun::~GuardedRun() { --guard_depth; }

}  // namespace vantorel::library
