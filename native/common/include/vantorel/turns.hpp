// A lock for state that belongs to the whole process (the working directory,
// the interpreter's warning filters): the threads that change it take turns.
// Re-entrant within a thread; waited for without the GIL, which the holder
// may need to finish; free again in a child forked while another thread held it.
#pragma once

#include "vantorel/py.hpp"

#include <pthread.h>

#include <atomic>
#include <thread>

namespace vantorel {

class Turns {
public:
    Turns();
    Turns(const Turns&) = delete;
    Turns& operator=(const Turns&) = delete;

    // Holds the lock for its lifetime. Made with the GIL held.
    class Hold {
    public:
        explicit Hold(Turns& turns);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        Turns& turns_;
    };

private:
    // Frees every lock of the module in a forked child (a fork handler).
    static void reset_all_in_child();

    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    // The thread that holds the lock and how often it took it.
    std::atomic<std::thread::id> owner_{};
    unsigned depth_ = 0;
    Turns* next_ = nullptr;  // the module's locks, a list for the fork handler
};

}  // namespace vantorel
