#include "vantorel/turns.hpp"
#include "vantorel/unlocked.hpp"

namespace vantorel {

namespace {

// The module's locks: global objects, made before any thread of the module runs.
Turns* all_turns = nullptr;

}  // namespace

Turns::Turns() {
    static bool fork_handler = [] { return pthread_atfork(nullptr, nullptr, reset_all_in_child) == 0; }();
    (void)fork_handler;
    next_ = all_turns;
    all_turns = this;
}

// A child made by fork while another thread held a lock would wait for a
// thread it does not have; the thread that forked keeps what it holds.
void Turns::reset_all_in_child() {
    for (Turns* t = all_turns; t; t = t->next_) {
        if (t->owner_.load() == std::this_thread::get_id()) continue;
        pthread_mutex_init(&t->mutex_, nullptr);
        t->owner_.store(std::thread::id());
        t->depth_ = 0;
    }
}

Turns::Hold::Hold(Turns& turns) : turns_(turns) {
    std::thread::id self = std::this_thread::get_id();
    if (turns_.owner_.load() == self) {
        ++turns_.depth_;
        return;
    }
    if (pthread_mutex_trylock(&turns_.mutex_) != 0) {
        Unlocked release;
        pthread_mutex_lock(&turns_.mutex_);
    }
    turns_.owner_.store(self);
    turns_.depth_ = 1;
}

Turns::Hold::~Hold() {
    if (--turns_.depth_ > 0) return;
    turns_.owner_.store(std::thread::id());
    pthread_mutex_unlock(&turns_.mutex_);
}

}  // namespace vantorel
