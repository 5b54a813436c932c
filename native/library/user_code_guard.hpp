// Where user code runs: on a thread of its own whose system calls are
// filtered, under an audit hook, with the thread marked as guarded.
#pragma once

#include "library.hpp"

#include <functional>

namespace vantorel::library {

// The file name user code is compiled under. Functions the text defines keep
// it, so the audit hook knows them whenever they run.
constexpr const char* user_code_filename = "<user code>";

// True on the thread that runs a user-code text, while it runs.
bool guard_active();

// Whether a code object was compiled from a user-code text.
bool is_user_code(PyCodeObject* code);

// Runs `body` with the GIL on a new thread and waits for it, the calling
// thread releasing the GIL meanwhile. On that thread, and on every thread it
// starts, the kernel refuses what creates, changes or removes files, starts
// processes, opens sockets or signals other processes; while `body` runs the
// thread is guarded (guard_active) and the audit hook refuses the same at the
// Python level. Whatever `body` raises is raised here; an interrupt (Ctrl-C)
// of the waiting thread is passed on to the running one. If the system offers
// no syscall filter, `body` does not run and PermissionError is raised.
void run_guarded(const std::function<void()>& body);

}  // namespace vantorel::library
