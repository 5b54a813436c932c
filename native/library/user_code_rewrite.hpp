// The checked syntax tree of a user-code text, rewritten so that its checks
// travel with it: every attribute it reads, every call it makes and every
// attribute it sets goes through a helper (user_code_runtime.hpp), and every
// function it defines first makes sure it runs inside execute_code.
#pragma once

#include "library.hpp"

namespace vantorel::library {

// Rewrites `tree` (an ast.Module) in place and returns it, ready for compile().
// The annotations of functions are dropped: functools.singledispatch would
// evaluate them as code through typing.get_type_hints.
nb::object rewrite_for_guard(nb::handle tree);

}  // namespace vantorel::library
