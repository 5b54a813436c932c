// The GIL released around native work and taken back after. A thread that
// would take it back once the interpreter has begun to end (a daemon thread
// still inside a call as the host exits) waits for the process to end
// instead: the interpreter would end that thread by unwinding its stack,
// which cannot pass a C++ destructor or nanobind's call, and the process
// would abort. A thread that began its wait while the exit functions run,
// and that one of them started (it was not there as they began, or it is no
// daemon), takes the GIL back as long as the interpreter has not begun to
// end: that function may join it.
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
    bool joinable_ = false;
};

}  // namespace vantorel
