// What user code may not reach beyond the module's three listed sets, and
// what it may: names, modules and method names, as fixed lists.
#pragma once

#include "library.hpp"

#include <initializer_list>
#include <string_view>

namespace vantorel::library {

// UTF-8 view of a str (false for anything else, or for lone surrogates, which
// name nothing listed here). Valid while the str lives.
bool text_of(nb::handle name, std::string_view& out);

// Modules outside BLOCKED_MODULES that reach the same powers (files, processes,
// code objects, unpickling, native calls) under another name.
bool is_extra_denied_module(nb::handle name);

// Attribute names that lead to frames, code, class internals or native calls.
bool is_denied_attribute(nb::handle name);

// pandas and numpy functions that read or write files or unpickle (read_*,
// np.load, np.save, ...): refused wherever they are named.
bool is_file_attribute(nb::handle name);

// Method names that pandas may be asked to call by string (df.agg("to_pickle", path)):
// read_*, to_pickle, to_clipboard.
bool is_dispatch_name(nb::handle name);

// DataFrame/Series/ndarray methods that write to a path when given one
// (to_csv, to_json, ...): allowed only as a direct call without a path.
bool is_writer_method(nb::handle name);
bool is_writer_method(std::string_view name);

// Keywords through which a writer method receives its path.
bool is_path_keyword(nb::handle name);

// Methods whose text argument is itself evaluated (df.query, df.eval, pd.eval).
bool is_expression_method(nb::handle name);
bool is_expression_method(std::string_view name);

// Methods that call a function given by name (df.agg("sum"), pd.pivot_table(aggfunc=...)):
// allowed only as a direct call, their function arguments checked when they run.
bool is_dispatcher_method(nb::handle name);
bool is_dispatcher_method(std::string_view name);

// Keywords that make pandas load code: an XSLT stylesheet, a plotting backend module.
bool is_code_keyword(nb::handle name);

// Special methods a class of user code may not define: those through which
// numpy, Arrow or a buffer reads memory at an address the object gives, and
// those that make up attributes or the class of an object.
bool is_refused_special_method(nb::handle name);

// Methods that a pandas expression text (df.query, df.eval, pd.eval) may call:
// pandas evaluates those texts itself, out of reach of the run-time checks.
bool is_expression_call(nb::handle name);

// Method names that pandas may call by name for user code: reductions and
// transforms that compute and return, nothing else.
bool is_allowed_method_name(std::string_view name);

// A module user code may import or reach: pandas and numpy (their public
// modules) and a set of standard-library modules that compute and return.
bool is_allowed_module(std::string_view dotted);

// The package a function or class may come from when user code reaches it
// through a module: pandas, numpy, builtins and the allowed standard-library
// modules (an accelerator module such as _functools counts as functools).
bool is_allowed_package(std::string_view dotted);

// The builtins that user code sees.
std::initializer_list<const char*> allowed_builtins();

}  // namespace vantorel::library
