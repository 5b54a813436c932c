// What user code may not reach beyond the module's three listed sets, and the
// audit guard that holds while it runs.
#pragma once

#include "library.hpp"

#include <initializer_list>

namespace vantorel::library {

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

// Keywords through which a writer method receives its path.
bool is_path_keyword(nb::handle name);

// Methods whose text argument is itself evaluated (df.query, df.eval, pd.eval).
bool is_expression_method(nb::handle name);

// The builtins that user code sees.
std::initializer_list<const char*> allowed_builtins();

// The file name user code is compiled under. Functions the text defines keep
// it, so the audit hook knows them whenever they run, also after the call (a
// __del__ or __repr__ of an object the text hands out).
constexpr const char* user_code_filename = "<user code>";

// While an instance lives, and whenever code compiled under
// user_code_filename is on this thread's stack, the audit hook refuses what
// creates or changes files, starts processes, opens sockets, loads native code
// or unpickles. The hook is installed once, on first use.
class GuardedRun {
public:
    GuardedRun();
    ~GuardedRun();
    GuardedRun(const GuardedRun&) = delete;
    GuardedRun& operator=(const GuardedRun&) = delete;
};

void install_audit_guard();

}  // namespace vantorel::library
