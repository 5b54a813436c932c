// The GIL released around native work and taken back after. A thread that
// would take it back once the interpreter has begun to end (a daemon thread
// still inside a call as the host exits) waits for the process to end
// instead: the interpreter would end that thread by unwinding its stack,
// which cannot pass a C++ destructor or nanobind's call, and the process
// would abort. The exit function that tells them is registered as a module
// loads (`watch_exit`), so that it runs after those registered later: threads
// that those start and join get their calls.
#pragma once

#include "vantorel/py.hpp"

namespace vantorel {

// Registers the exit function, once (with the GIL held; every module calls
// it as it loads).
void watch_exit();

class Unlocked {
public:
    Unlocked();  // with the GIL held
    ~Unlocked();
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    PyThreadState* state_;
};

}  // namespace vantorel
