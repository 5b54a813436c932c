// A coroutine object made in C++: a state machine (Machine) that awaits other
// awaitables (httpx requests, asyncio.sleep, other coroutines) one at a time.
// It follows the generator protocol (send, throw, close, __next__), so that
// `await`, asyncio.run and asyncio.iscoroutine accept it as a coroutine.
#include "coroutine.hpp"

#include <nanobind/stl/unique_ptr.h>

namespace vantorel::viz {
namespace {

// A coroutine is fresh until its first send(None) or __next__, and suspended while an inner
// awaitable is pending. It becomes finished once the machine returns or raises, or once it is
// closed or cleared; after that enter() refuses every send and throw.
enum class State : unsigned char { fresh, suspended, finished };

// Ends a send or throw the way a returning generator does, with the machine's result readable as
// StopIteration.value.
[[noreturn]] void raise_stop_iteration(nb::handle value) {
    // An instance, so that a tuple or exception result is not taken for arguments.
    nb::object exc = steal_or_throw(PyObject_CallOneArg(PyExc_StopIteration, value.ptr()));
    // nb::python_error takes this pending error along, and nanobind hands it back to Python
    // unchanged.
    PyErr_SetObject(PyExc_StopIteration, exc.ptr());
    throw nb::python_error();
}

// Sets the exception that throw() was given as the pending error, as
// generator.throw(type[, value]) or throw(instance) makes it.
void set_given(nb::args args) {
    // Matches generator.throw() called with no arguments.
    if (args.size() == 0) raise_error(PyExc_TypeError, "throw expected at least 1 argument, got 0");
    nb::handle first = args[0];
    // An instance is raised as it is, with its own type; any further argument is not looked at.
    if (PyExceptionInstance_Check(first.ptr())) {
        PyErr_SetObject((PyObject*)Py_TYPE(first.ptr()), first.ptr());
        return;
    }
    if (PyExceptionClass_Check(first.ptr())) {
        // A class is instantiated with the second argument as its single argument, unless that is
        // None or absent: throw(ValueError, "x") raises ValueError("x").
        nb::object exc = args.size() > 1 && !args[1].is_none() ? first(args[1]) : first();
        PyErr_SetObject(first.ptr(), exc.ptr());
        return;
    }
    // Anything else is a TypeError naming its type.
    raise_error(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                Py_TYPE(first.ptr())->tp_name);
}

// Leaves the given exception pending and throws it at once, for callers that do not pass it on to
// a machine.
[[noreturn]] void raise_given(nb::args args) {
    set_given(args);
    throw nb::python_error();
}

}  // namespace

// Owns the machine and the __await__ iterator it is waiting on, and drives one inner iterator at a
// time. busy_ rejects a reentrant send, throw or close while run() is executing. Between calls a
// suspended coroutine always holds an inner iterator, because run() only returns without finishing
// after that iterator yields.
class Coroutine {
public:
    explicit Coroutine(std::unique_ptr<Machine> machine) : machine_(std::move(machine)) {}

    nb::object send(nb::handle value) {
        enter();
        if (state_ == State::fresh) {
            if (!value.is_none()) {
                // enter() has set busy_. Clearing it before the TypeError leaves the coroutine
                // fresh, so a later send(None) can still start it.
                busy_ = false;
                raise_error(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            }
            return run(Mode::start, nb::none(), nb::args());
        }
        return run(Mode::send, value, nb::args());
    }

    nb::object throw_in(nb::args args) {
        enter();
        // A fresh coroutine never started its machine. The exception comes straight out and the
        // coroutine is finished, so the machine never sees it.
        if (state_ != State::suspended) {
            finish();
            raise_given(args);
        }
        return run(Mode::throw_in, nb::none(), args);
    }

    // Skips enter(), so closing a finished coroutine does nothing. The machine gets no exception;
    // its state is only dropped.
    void close() {
        if (busy_) raise_error(PyExc_ValueError, "coroutine already executing");
        // inner_ is moved out so that finish() does not drop it before its close() runs. If that
        // close() raises, the coroutine is already finished.
        nb::object inner = std::move(inner_);
        finish();
        if (inner.is_valid() && nb::hasattr(inner, "close")) inner.attr("close")();
    }

    // The inner iterator and the machine's owner are the only Python references held across
    // suspensions. Reporting them lets the collector free cycles through the server object.
    int traverse(visitproc visit, void* arg) {
        Py_VISIT(inner_.ptr());
        if (machine_) Py_VISIT(machine_->self.ptr());
        return 0;
    }

    void clear() {
        inner_.reset();
        machine_.reset();
        // Leaves the coroutine finished, so any later send or throw raises RuntimeError instead of
        // using the dropped machine.
        state_ = State::finished;
    }

private:
    enum class Mode : unsigned char { start, send, throw_in };

    void enter() {
        if (busy_) raise_error(PyExc_ValueError, "coroutine already executing");
        if (state_ == State::finished) raise_error(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        busy_ = true;
    }

    // The inner iterator is only released here, never closed.
    void finish() {
        state_ = State::finished;
        busy_ = false;
        inner_.reset();
        machine_.reset();
    }

    // Runs the machine until an inner awaitable yields (that value goes to the
    // event loop) or the machine returns (StopIteration carries its result).
    nb::object run(Mode mode, nb::handle value, nb::args args) {
        // Each pass starts or resumes the machine, or feeds the inner iterator. When the machine
        // names a new awaitable, the loop primes it with send(None) in the same call. An awaited
        // coroutine that returns without yielding therefore resumes the machine at once, without a
        // trip through the event loop.
        for (;;) {
            Step step;
            try {
                if (mode == Mode::start) {
                    state_ = State::suspended;
                    step = machine_->start();
                } else {
                    PyObject* result = nullptr;
                    PySendResult rc;
                    if (mode == Mode::throw_in) {
                        // An awaited iterator without throw(): the exception is
                        // raised where the coroutine waits, as in a Python coroutine.
                        nb::object method = getattr_or(inner_, "throw", nb::handle());
                        // A null result means throw() raised, with the error pending.
                        if (method.is_valid()) result = PyObject_Call(method.ptr(), args.ptr(), nullptr);
                        else set_given(args);
                        if (!method.is_valid()) {
                            rc = PYGEN_ERROR;
                        } else if (result) {
                            rc = PYGEN_NEXT;
                        } else if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
                            // Constructing nb::python_error fetches and clears the pending
                            // StopIteration. Its value is the inner awaitable's return value,
                            // handed to resume().
                            nb::python_error stop;
                            result = nb::object(stop.value().attr("value")).release().ptr();
                            rc = PYGEN_RETURN;
                        } else {
                            rc = PYGEN_ERROR;
                        }
                    } else {
                        // PYGEN_NEXT means it yielded, PYGEN_RETURN means it returned the result,
                        // and PYGEN_ERROR means it raised with the error pending.
                        rc = PyIter_Send(inner_.ptr(), value.ptr(), &result);
                    }
                    // The yielded value goes out to the event loop. inner_ stays set for the next
                    // send, and the state stays suspended.
                    if (rc == PYGEN_NEXT) {
                        busy_ = false;
                        return nb::steal(result);
                    }
                    // The inner iterator is done either way, so it is dropped before the machine
                    // chooses its next step.
                    inner_.reset();
                    if (rc == PYGEN_RETURN) {
                        step = machine_->resume(nb::steal(result));
                    } else {
                        try {
                            // fail() is called from inside a handler because the default
                            // Machine::fail rethrows with a bare throw, which needs an active
                            // exception.
                            throw nb::python_error();
                        } catch (nb::python_error& e) {
                            step = machine_->fail(e);
                        }
                    }
                }
                if (!step.done) {
                    // await runs __await__ on the value; a Python coroutine returns itself there.
                    nb::object iterator = step.value.attr("__await__")();
                    if (!PyIter_Check(iterator.ptr()))
                        raise_error(PyExc_TypeError, "__await__() returned non-iterator of type '%s'",
                                    Py_TYPE(iterator.ptr())->tp_name);
                    inner_ = std::move(iterator);
                }
            } catch (...) {
                // An error from the machine, the inner iterator or __await__ finishes the
                // coroutine before it reaches the caller.
                finish();
                throw;
            }
            if (step.done) {
                // The result is taken out of step before finish(), and the StopIteration is raised
                // only once the coroutine is finished.
                nb::object result = std::move(step.value);
                finish();
                raise_stop_iteration(result);
            }
            mode = Mode::send;
            value = Py_None;
        }
    }

    std::unique_ptr<Machine> machine_;
    nb::object inner_;
    State state_ = State::fresh;
    bool busy_ = false;
};

// Rethrows the exception being handled; run() only calls it inside its catch block.
Step Machine::fail(nb::python_error&) { throw; }

nb::object make_coroutine(std::unique_ptr<Machine> machine) {
    // take_ownership lets the Python object own the Coroutine and delete it along with the object.
    return nb::cast(new Coroutine(std::move(machine)), nb::rv_policy::take_ownership);
}

namespace {

int coroutine_traverse(PyObject* self, visitproc visit, void* arg) {
    // The type is visited as well as the state; before the C++ object is constructed, inst_ready
    // is false and nothing else is visited.
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    return nb::inst_ptr<Coroutine>(self)->traverse(visit, arg);
}

int coroutine_clear(PyObject* self) {
    if (nb::inst_ready(self)) nb::inst_ptr<Coroutine>(self)->clear();
    return 0;
}

// These slots give the cycle collector the traverse and clear hooks above.
PyType_Slot coroutine_slots[] = {
    {Py_tp_traverse, (void*)coroutine_traverse},
    {Py_tp_clear, (void*)coroutine_clear},
    {0, nullptr},
};

}  // namespace

void register_coroutine_type(nb::module_& m) {
    // __await__ and __iter__ return the object itself, so await and for drive it through send.
    // __next__ is send(None). send accepts an explicit None.
    nb::class_<Coroutine>(m, "_NativeCoroutine", "A coroutine of vantorel.viz, driven by the event loop.",
                          nb::type_slots(coroutine_slots))
        .def("send", &Coroutine::send, nb::arg("value").none(), nb::call_guard<RecursionGuard>())
        .def("throw", &Coroutine::throw_in, nb::call_guard<RecursionGuard>())
        .def("close", &Coroutine::close, nb::call_guard<RecursionGuard>())
        .def("__await__", [](nb::handle self) { return nb::borrow(self); })
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", [](Coroutine& self) { return self.send(nb::none()); }, nb::call_guard<RecursionGuard>());
    nb::object type = m.attr("_NativeCoroutine");
    // Registers the type as a virtual subclass, so isinstance(obj, collections.abc.Coroutine) is
    // true without any inheritance.
    import_module("collections.abc").attr("Coroutine").attr("register")(type);
    // The module's reference keeps the type alive; its instances come only
    // from the readiness methods (it cannot be instantiated from Python).
}

}  // namespace vantorel::viz
