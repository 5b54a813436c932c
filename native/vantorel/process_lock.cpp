// One lock for the process. A run changes what every project in the process
// shares: the working directory (pushd), Kedro's project settings and
// pipelines (bootstrap_project), and the generated package viz_wrapper in the
// module table and on the import path, which every project's generated project names alike. Runs,
// and the purges of that package, therefore take turns.
#include "core.hpp"

#include <pthread.h>

#include <atomic>
#include <thread>

namespace vantorel::core {
namespace {

pthread_mutex_t process_mutex = PTHREAD_MUTEX_INITIALIZER;
// The thread that holds the lock and how often it took it; read and written
// by threads that hold the GIL (or, without one, through the atomic).
std::atomic<std::thread::id> owner{};
unsigned depth = 0;

// A child made by fork while another thread held the lock would wait for a
// thread it does not have.
void reset_in_child() {
    if (owner.load() == std::this_thread::get_id()) return;
    pthread_mutex_init(&process_mutex, nullptr);
    owner.store(std::thread::id());
    depth = 0;
}

bool fork_handler_installed = [] { return pthread_atfork(nullptr, nullptr, reset_in_child) == 0; }();

}  // namespace

ProcessLock::ProcessLock() {
    (void)fork_handler_installed;
    std::thread::id self = std::this_thread::get_id();
    if (owner.load() == self) {  // a run's node or listener running another project
        ++depth;
        return;
    }
    if (pthread_mutex_trylock(&process_mutex) != 0) {
        // Waited for without the GIL: the holder needs it to finish.
        nb::gil_scoped_release release;
        pthread_mutex_lock(&process_mutex);
    }
    owner.store(self);
    depth = 1;
}

ProcessLock::~ProcessLock() {
    if (--depth > 0) return;
    owner.store(std::thread::id());
    pthread_mutex_unlock(&process_mutex);
}

}  // namespace vantorel::core
