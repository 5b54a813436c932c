// The GIL released around native work and taken back after. A thread that
// would take it back once the interpreter has begun to end (a daemon thread
// still inside a call as the host exits) waits for the process to end
// instead: the interpreter would end that thread by unwinding its stack,
// which cannot pass a C++ destructor or nanobind's call, and the process
// would abort.
#pragma once

#include "vantorel/py.hpp"

namespace vantorel {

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
