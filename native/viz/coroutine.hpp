// Coroutines written as C++ state machines (see coroutine.cpp).
#pragma once

#include "viz.hpp"

#include <memory>

namespace vantorel::viz {

// What a machine does next: await `value`, or return `value` as its result.
struct Step {
    bool done = false;
    nb::object value;
    static Step await(nb::object awaitable) { return {false, std::move(awaitable)}; }
    static Step result(nb::object value) { return {true, std::move(value)}; }
};

struct Machine {
    explicit Machine(nb::handle owner) : self(nb::borrow(owner)) {}
    virtual ~Machine() = default;
    // The server object the machine works for; the only object it holds
    // across suspensions, so the collector can see cycles through it.
    nb::object self;
    virtual Step start() = 0;
    // The awaited value's result.
    virtual Step resume(nb::object result) = 0;
    // The awaited value raised; called inside the handler. Rethrows by default.
    virtual Step fail(nb::python_error& error);
};

// A new coroutine object running the machine.
nb::object make_coroutine(std::unique_ptr<Machine> machine);

}  // namespace vantorel::viz
