#include "vantorel/unlocked.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace vantorel {

namespace {

// Set by an exit function of the interpreter's atexit module, which runs
// before the interpreter marks itself as ending, in the thread that ends it.
std::atomic<bool> ending{false};
pthread_t ending_thread;
// Threads between the check below and the GIL taken back.
std::atomic<int> taking{0};

// Lets the threads that are about to take the GIL back take it (and release
// it again in their next wait, where they stop) before the interpreter ends:
// a tenth of a second at most.
void on_exit() {
    ending_thread = pthread_self();
    ending.store(true);
    for (int i = 0; i < 100 && taking.load() > 0; ++i) {
        Py_BEGIN_ALLOW_THREADS
        usleep(1000);
        Py_END_ALLOW_THREADS
    }
}

// Read and set with the GIL held (not a static's guarded start: the import
// may release the GIL to a thread that would then wait on the guard with it).
bool watched = false;
unsigned long main_thread = 0;

// Where the interpreter has begun to end without that exit function (one
// registered as the exit functions ran is not run): any thread but the main one.
bool finalizing_elsewhere() {
#if PY_VERSION_HEX >= 0x030D0000
    bool finalizing = Py_IsFinalizing();
#else
    bool finalizing = _Py_IsFinalizing();
#endif
    return finalizing && PyThread_get_thread_ident() != main_thread;
}

}  // namespace

void watch_exit() {
    if (watched) return;
    watched = true;
    try {
        main_thread = nb::cast<unsigned long>(nb::module_::import_("threading").attr("main_thread")().attr("ident"));
        nb::module_ atexit = nb::module_::import_("atexit");
        atexit.attr("register")(nb::cpp_function(on_exit));
    } catch (nb::python_error& e) {
        e.discard_as_unraisable("registering the exit function of vantorel's native modules");
    }
}

Unlocked::Unlocked() {
    watch_exit();
    state_ = PyEval_SaveThread();
}

Unlocked::~Unlocked() {
    taking.fetch_add(1);
    if ((ending.load() && !pthread_equal(pthread_self(), ending_thread)) || finalizing_elsewhere()) {
        taking.fetch_sub(1);
        for (;;) pause();
    }
    PyEval_RestoreThread(state_);
    taking.fetch_sub(1);
}

}  // namespace vantorel
