// The user-code node's check of a text, in the host before anything runs, and
// where the text may run at all: a child process confined by the kernel.
#pragma once

#include "../library.hpp"

#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
#define VANTOREL_USER_CODE_SANDBOX 1
#endif

namespace vantorel::library::user_code {

// _validate_code_safety: the length limit, the syntax test and the walk over
// the listed modules, names and attributes.
void validate(nb::handle code);

// Raised where the kernel offers no seccomp: the text does not run.
[[noreturn]] void refuse_platform(int error);

}  // namespace vantorel::library::user_code
