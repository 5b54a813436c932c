#include "vantorel/unlocked.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

namespace vantorel {

namespace {

// Set by an exit function of the interpreter's atexit module, which runs
// before the interpreter marks itself as ending, in the thread that ends it.
std::atomic<bool> ending{false};
pthread_t ending_thread;
// Threads between the check below and the GIL taken back.
std::atomic<int> taking{0};

// The threads that were there as the exit functions began (read and written
// with the GIL held): those an exit function starts later are not among them.
std::vector<unsigned long>* there_at_exit = nullptr;

void note_threads_at_exit() {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    there_at_exit = new std::vector<unsigned long>();  // kept to the process's end
    if (PyObject* threading = PyImport_GetModule(nb::str("threading").ptr())) {
        if (PyObject* threads = PyObject_CallMethod(threading, "enumerate", nullptr)) {
            if (PyList_Check(threads))
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(threads); ++i)
                    if (PyObject* ident = PyObject_GetAttrString(PyList_GET_ITEM(threads, i), "ident")) {
                        if (PyLong_Check(ident)) there_at_exit->push_back(PyLong_AsUnsignedLong(ident));
                        Py_DECREF(ident);
                    }
            Py_DECREF(threads);
        }
        Py_DECREF(threading);
    }
    PyErr_Clear();
    PyErr_Restore(type, value, trace);
}

// Lets the threads that are about to take the GIL back take it (and release
// it again in their next wait, where they stop) before the interpreter ends:
// a tenth of a second at most.
void on_exit() {
    note_threads_at_exit();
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

void watch_exit() {
    if (watched) return;
    watched = true;
    try {
        nb::module_ atexit = nb::module_::import_("atexit");
        atexit.attr("register")(nb::cpp_function(on_exit));
    } catch (nb::python_error& e) {
        e.discard_as_unraisable("registering the exit function of vantorel's native modules");
    }
}

// Once the exit functions run: a thread one of them started (and may join),
// which was not there as they began, or which is no daemon (the interpreter
// joined those before). Any doubt says no.
bool joinable_thread() {
    unsigned long me = PyThread_get_thread_ident();
    if (there_at_exit && std::find(there_at_exit->begin(), there_at_exit->end(), me) == there_at_exit->end())
        return true;
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    bool joinable = false;
    if (PyObject* threading = PyImport_GetModule(nb::str("threading").ptr())) {
        PyObject* current = PyObject_CallMethod(threading, "current_thread", nullptr);
        PyObject* daemon = current ? PyObject_GetAttrString(current, "daemon") : nullptr;
        joinable = daemon == Py_False;
        Py_XDECREF(daemon);
        Py_XDECREF(current);
        Py_DECREF(threading);
    }
    PyErr_Clear();
    PyErr_Restore(type, value, trace);
    return joinable;
}

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

}  // namespace

Unlocked::Unlocked() {
    watch_exit();
    // Entering a wait while the exit functions run: a thread one of them
    // started goes on, until the interpreter itself begins to end.
    if (ending.load()) joinable_ = joinable_thread();
    state_ = PyEval_SaveThread();
}

Unlocked::~Unlocked() {
    taking.fetch_add(1);
    if (ending.load() && !pthread_equal(pthread_self(), ending_thread) && (!joinable_ || finalizing())) {
        taking.fetch_sub(1);
        for (;;) pause();
    }
    PyEval_RestoreThread(state_);
    taking.fetch_sub(1);
}

}  // namespace vantorel
