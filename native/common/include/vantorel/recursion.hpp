// A recursion that passes only through the package's own functions (a loader
// that is a partial of a node function, a listener that emits again) never
// meets a Python frame, so the interpreter's depth count alone never stops it:
// it runs off the end of the C stack. Every entry point that can call back into
// Python code holds a RecursionGuard for the length of the call.
#pragma once

#include "vantorel/py.hpp"

namespace vantorel {

// Counts one level of the interpreter's recursion depth (Py_EnterRecursiveCall)
// and checks the C stack of the calling thread; raises RecursionError, as a
// C++ exception, when either is used up.
class RecursionGuard {
public:
    RecursionGuard();
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// RecursionGuard without the C++ exception: 0, or -1 with RecursionError set.
// For entry points that report errors by return value (type slots).
int enter_recursive_call() noexcept;

}  // namespace vantorel
