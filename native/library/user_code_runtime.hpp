// The run-time half of the user-code guard: what the rewritten text calls for
// each attribute it reads, each call it makes and each attribute it sets, the
// builtins it sees and the import it uses.
#pragma once

#include "library.hpp"

namespace vantorel::library {

// Names under which the helpers are bound in the text's namespace; the text
// itself cannot name them (names that start with an underscore are refused,
// and a class may not define a method whose name starts with __vantorel).
namespace helper_names {
inline constexpr const char* get = "__vantorel_get__";        // obj.name read as a value
inline constexpr const char* call = "__vantorel_call__";      // f(...)
inline constexpr const char* method = "__vantorel_method__";  // obj.name(...)
inline constexpr const char* target = "__vantorel_target__";  // obj in obj.name = v / del obj.name
inline constexpr const char* enter = "__vantorel_enter__";    // first step of every function of the text
}  // namespace helper_names

// Looks up once what the run-time checks compare against, and puts the import
// guard first on sys.meta_path. Runs on the calling thread, outside the guard.
void prepare_runtime();

// Adds the curated builtins and the helpers to a fresh namespace of a text.
void bind_runtime(nb::dict ns);

// Whether a module may be imported or reached by user code (by its full name).
bool module_allowed(nb::handle dotted);

}  // namespace vantorel::library
