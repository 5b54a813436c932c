/*
 * Fixed name lists behind the user-code checks, each exposed as a predicate: handle overloads
 * first turn a Python str into UTF-8 text with text_of and answer false for anything else, while
 * string_view overloads look the text up directly. Every list is a function-local static set of
 * views onto string literals, built once on first call and never changed afterwards. Module checks
 * accept an exact name, a dotted subtree or a top-level standard-library name, and only those
 * module checks look at prefixes of a dotted name.
 */
#include "user_code_lists.hpp"

#include <string>
#include <unordered_set>

namespace vantorel::library {
namespace {

using Names = std::unordered_set<std::string_view>;

// Shared by the handle predicates whose answer is plain membership; a non-str or unconvertible
// name is never listed.
bool listed(nb::handle name, const Names& names) {
    std::string_view text;
    return text_of(name, text) && names.count(text) > 0;
}

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of throwing.
bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// `dotted` is `root` or lies under it (root "pandas.api" holds "pandas.api.types").
bool in_tree(std::string_view dotted, std::string_view root) {
    // The dot check keeps siblings out: "pandas.apix" starts with "pandas.api" but its next
    // character is 'x', so it is not in the tree.
    return dotted == root || (starts_with(dotted, root) && dotted.size() > root.size() && dotted[root.size()] == '.');
}

// Standard-library modules that compute and return: no files, processes,
// sockets, code objects or name look-ups of their own. Their submodules too.
const Names& allowed_standard_modules() {
    // Consulted by top-level name only, so "json" also admits "json.decoder"; is_allowed_package
    // also matches these names after dropping one leading underscore.
    static const Names names = {
        "math", "cmath", "statistics", "decimal", "fractions", "random", "re", "datetime", "time",
        "calendar", "typing", "collections", "itertools", "functools", "heapq", "bisect", "json",
        "textwrap", "unicodedata", "difflib", "copy", "hashlib", "hmac", "base64", "binascii", "numbers",
        "array", "struct", "pprint", "html", "warnings", "contextlib", "graphlib", "ipaddress", "secrets",
        "keyword", "uuid", "csv", "fnmatch", "errno", "colorsys", "reprlib", "zlib", "shlex"};
    return names;
}

}  // namespace

// Answers false for a non-str without raising, so callers can pass any object as a name.
bool text_of(nb::handle name, std::string_view& out) {
    if (!PyUnicode_Check(name.ptr())) return false;
    Py_ssize_t size = 0;
    // The returned buffer belongs to the str object, which is why the view in `out` lasts only as
    // long as that str.
    const char* text = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
    if (!text) {
        // Conversion fails for lone surrogates; the Python error is cleared so the check leaves no
        // pending exception and simply reports "not text".
        PyErr_Clear();
        return false;
    }
    out = std::string_view(text, (std::size_t)size);
    return true;
}

bool is_extra_denied_module(nb::handle name) {
    // Matched by exact name only: "xml" is listed but "xml.dom" is not matched by this set on its
    // own.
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
        "weakref", "_weakref", "abc", "dataclasses", "enum",
        // libxml2 and libxslt write files from C; test runners load code from the folder they run in.
        "lxml", "pytest", "_pytest", "cffi"};
    return listed(name, names);
}

bool is_denied_attribute(nb::handle name) {
    // Covers frame and code internals plus the short aliases modules are commonly bound to ("pa",
    // "pq", "pc"), since user code reaches objects through attribute names rather than import
    // paths.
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
        "EnumType", "make_dataclass",
        // lxml's XSLT runs stylesheets that write files (exsl:document).
        "lxml", "etree", "XSLT", "xslt", "XSLTAccessControl",
        // C pointers and functions (numpy's bit generators hand out both).
        "cffi", "capsule", "tests"};
    return listed(name, names);
}

bool is_file_attribute(nb::handle name) {
    static const Names names = {
        "load", "loadtxt", "genfromtxt", "fromfile", "fromregex", "save", "savez",
        "savez_compressed", "savetxt", "memmap", "open_memmap", "DataSource", "ExcelWriter", "ExcelFile",
        "HDFStore", "to_pickle", "to_clipboard", "savefig", "open"};
    std::string_view text;
    if (!text_of(name, text)) return false;
    // The "read_" prefix catches every pandas reader, such as read_csv and read_pickle, without
    // listing each; it needs the underscore, so "readers" is not matched.
    return names.count(text) > 0 || starts_with(text, "read_");
}

bool is_dispatch_name(nb::handle name) {
    std::string_view text;
    if (!text_of(name, text)) return false;
    // A subset of is_file_attribute's names: only those that can be passed to pandas as a method
    // name in a string.
    return text == "to_pickle" || text == "to_clipboard" || starts_with(text, "read_");
}

// "dump" and "tofile" cover ndarray writers; "to_string", "to_html" and similar also take an
// optional path, so they are listed alongside the file formats.
bool is_writer_method(std::string_view name) {
    static const Names names = {
        "to_csv", "to_json", "to_excel", "to_parquet", "to_hdf", "to_sql", "to_feather", "to_stata",
        "to_html", "to_latex", "to_markdown", "to_string", "to_xml", "to_orc", "to_gbq", "tofile", "dump"};
    return names.count(name) > 0;
}

// Non-str names are never writer methods, so a call spelled through a non-str name falls outside
// this check.
bool is_writer_method(nb::handle name) {
    std::string_view text;
    return text_of(name, text) && is_writer_method(text);
}

// Single letters such as "f" are included because numpy's tofile and dump take their target under
// that keyword.
bool is_path_keyword(nb::handle name) {
    static const Names names = {"path_or_buf", "path", "buf", "excel_writer", "path_or_buffer", "fname",
                                "file", "filename", "con", "destination_table", "fid", "f"};
    return listed(name, names);
}

// Exact, case-sensitive comparison: "Eval" or "query_" are not matched.
bool is_expression_method(std::string_view name) { return name == "eval" || name == "query"; }

bool is_expression_method(nb::handle name) {
    std::string_view text;
    return text_of(name, text) && is_expression_method(text);
}

// Only the method name is checked here; the callables or names passed to it are judged separately,
// for example against is_allowed_method_name.
bool is_dispatcher_method(std::string_view name) {
    static const Names names = {"agg", "aggregate", "apply", "transform", "pipe", "pivot_table", "crosstab"};
    return names.count(name) > 0;
}

bool is_dispatcher_method(nb::handle name) {
    std::string_view text;
    return text_of(name, text) && is_dispatcher_method(text);
}

// "refcheck" is included with the code-loading keywords; an exact match on the keyword text is all
// that is tested.
bool is_code_keyword(nb::handle name) {
    static const Names names = {"stylesheet", "backend", "refcheck"};
    return listed(name, names);
}

bool is_expression_call(nb::handle name) {
    // The value methods overlap with is_allowed_method_name; this list also holds string accessor
    // methods and the pandas constructors an expression may compare against.
    static const Names names = {
        // string and date accessors
        "contains", "startswith", "endswith", "match", "fullmatch", "lower", "upper", "strip", "lstrip",
        "rstrip", "len", "replace", "split", "get", "strftime", "floor", "ceil", "normalize",
        // values
        "isin", "between", "isna", "notna", "isnull", "notnull", "abs", "round", "clip", "astype", "fillna",
        "sum", "mean", "min", "max", "median", "std", "var", "count", "nunique", "any", "all", "cumsum",
        "shift", "diff", "unique", "tolist", "to_list", "item",
        // values to compare with
        "Timestamp", "Timedelta", "Period", "to_datetime", "to_timedelta", "to_numeric"};
    return listed(name, names);
}

bool is_refused_special_method(nb::handle name) {
    // The names of the run-time checks: a class body that defined one would call it instead.
    std::string_view text;
    // Checked before the set so that every name starting with "__vantorel" is refused, whatever
    // follows it.
    if (text_of(name, text) && starts_with(text, "__vantorel")) return true;
    static const Names names = {
        "__getattr__", "__getattribute__", "__class__", "__dataframe__", "__array_interface__", "__array_struct__",
        "__cuda_array_interface__", "__dlpack__", "__dlpack_device__", "__arrow_c_array__", "__arrow_c_stream__",
        "__arrow_c_schema__", "__arrow_c_device_array__", "__arrow_c_device_stream__", "__buffer__",
        "__release_buffer__"};
    return listed(name, names);
}

bool is_allowed_method_name(std::string_view name) {
    // Used on names pandas resolves by string, for example df.agg("sum") or transform("cumsum");
    // anything not listed is treated as not allowed.
    static const Names names = {
        // pandas' group-by reduction and transformation kernels
        "all", "any", "corrwith", "count", "first", "idxmax", "idxmin", "last", "max", "mean", "median",
        "min", "nunique", "prod", "quantile", "sem", "size", "skew", "std", "sum", "var", "bfill",
        "cumcount", "cummax", "cummin", "cumprod", "cumsum", "diff", "ffill", "fillna", "ngroup",
        "pct_change", "rank", "shift",
        // other methods commonly named in agg, apply and transform
        "product", "kurt", "kurtosis", "describe", "nth", "head", "tail", "ohlc", "value_counts", "unique",
        "mode", "corr", "cov", "abs", "round", "clip", "nlargest", "nsmallest", "isna", "isnull", "notna",
        "notnull", "dropna", "drop_duplicates", "duplicated", "sort_values", "sort_index", "tolist",
        "to_list", "argmax", "argmin", "interpolate", "memory_usage",
        // numpy reductions that pandas falls back to by name
        "ptp", "average", "amax", "amin", "nansum", "nanmean", "nanmedian", "nanstd", "nanvar", "nanmin",
        "nanmax", "nanprod", "percentile", "nanpercentile", "nanquantile", "count_nonzero"};
    return names.count(name) > 0;
}

// Three tiers in order: exact public modules, whole subtrees, then any module whose top-level name
// is an allowed standard module. "numpy.lib.format" fails all three because "numpy" is only
// allowed exactly.
bool is_allowed_module(std::string_view dotted) {
    static const std::string_view exact[] = {
        "pandas", "numpy", "numpy.lib", "numpy.lib.stride_tricks", "numpy.lib.scimath", "numpy.lib.mixins",
        "numpy.lib.array_utils", "numpy.ma", "numpy.char", "numpy.rec", "numpy.emath", "numpy.exceptions",
        "numpy.dtypes"};
    for (std::string_view name : exact)
        if (dotted == name) return true;
    // Each root admits itself and all its descendants, for example "numpy.random.bit_generator"
    // under "numpy.random".
    static const std::string_view trees[] = {
        "pandas.api", "pandas.tseries", "pandas.errors", "pandas.arrays", "numpy.linalg", "numpy.fft",
        "numpy.random", "numpy.polynomial", "numpy.strings"};
    for (std::string_view root : trees)
        if (in_tree(dotted, root)) return true;
    // With no dot, find returns npos and substr keeps the whole text; an empty name gives an empty
    // top, which is not listed.
    std::string_view top = dotted.substr(0, dotted.find('.'));
    return allowed_standard_modules().count(top) > 0;
}

bool is_allowed_package(std::string_view dotted) {
    // Coarser than is_allowed_module: any pandas or numpy submodule qualifies as the origin of a
    // function or class.
    std::string_view top = dotted.substr(0, dotted.find('.'));
    if (top == "pandas" || top == "numpy" || top == "builtins") return true;
    // Only one underscore is removed: "_functools" becomes "functools", while "__main__" becomes
    // "_main__" and is refused.
    if (!top.empty() && top[0] == '_') top.remove_prefix(1);
    return allowed_standard_modules().count(top) > 0;
}

std::initializer_list<const char*> allowed_builtins() {
    // The list holds constants and exception classes as well as functions; names missing from it,
    // such as open, getattr and __import__, do not appear among the builtins user code sees.
    static const std::initializer_list<const char*> names = {
        "abs", "all", "any", "ascii", "bin", "bool", "bytearray", "bytes", "callable", "chr", "classmethod",
        "complex", "dict", "divmod", "enumerate", "filter", "float", "format", "frozenset", "hasattr", "hash",
        "hex", "id", "int", "isinstance", "issubclass", "iter", "len", "list", "map", "max", "min", "next",
        "object", "oct", "ord", "pow", "print", "property", "range", "repr", "reversed", "round", "set",
        "slice", "sorted", "staticmethod", "str", "sum", "super", "tuple", "zip",
        "True", "False", "None", "Ellipsis", "NotImplemented", "ArithmeticError", "AssertionError",
        "AttributeError", "Exception", "IndexError", "KeyError", "LookupError", "NameError",
        "NotImplementedError", "OverflowError", "RuntimeError", "StopIteration", "TypeError", "ValueError",
        "ZeroDivisionError", "Warning", "UserWarning", "DeprecationWarning", "FutureWarning"};
    return names;
}

}  // namespace vantorel::library
