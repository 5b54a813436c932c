#include "vantorel/recursion.hpp"

#include <algorithm>
#include <cstddef>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace vantorel {
namespace {

// What is left below the guard when it refuses: room for the code between two
// guarded calls (a pandas operation, the interpreter's own frames) and for
// raising and unwinding, also in an instrumented build whose frames are larger.
constexpr std::size_t reserve_cap = std::size_t{1} << 20;

struct StackLimit {
    bool known = false;
    const char* floor = nullptr;  // the lowest address the guard lets a call reach
};

thread_local StackLimit stack_limit;

#if defined(__linux__)
void learn_stack_limit() {
    stack_limit.known = true;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
    void* low = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attributes, &low, &size) == 0 && low && size) {
        std::size_t reserve = std::min(reserve_cap, size / 4);
        stack_limit.floor = static_cast<const char*>(low) + reserve;
    }
    pthread_attr_destroy(&attributes);
}
#else
void learn_stack_limit() { stack_limit.known = true; }
#endif

bool stack_nearly_full() {
    if (!stack_limit.known) learn_stack_limit();
    // The frame's own address, not a local's: a sanitizer may keep locals elsewhere.
    const char* here = static_cast<const char*>(__builtin_frame_address(0));
    return stack_limit.floor && here < stack_limit.floor;
}

}  // namespace

int enter_recursive_call() noexcept {
    if (stack_nearly_full()) {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded (the C stack is nearly full)");
        return -1;
    }
    return Py_EnterRecursiveCall(" in a vantorel function");
}

RecursionGuard::RecursionGuard() {
    if (enter_recursive_call() < 0) throw_error_already_set();
}

}  // namespace vantorel
