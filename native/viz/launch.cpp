// Launching the server's command under its guard (native/viz/guard): the guard
// leads the new session and process group, runs the command as its child and
// kills the whole group when this process dies, however it dies (SIGTERM,
// SIGKILL, a crash), so that no server is left serving without its host.
#include "viz.hpp"
#include "vantorel/unlocked.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace vantorel::viz {
namespace {

LazyAttr popen{"subprocess", "Popen"};
LazyAttr devnull{"subprocess", "DEVNULL"};

// Name of the guard program, installed beside this module.
constexpr const char* guard_name = "_kedro_viz_guard";

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { close(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// What the guard reports through the pipe: 0 once the command was executed
// (the pipe closes without a word), else the error number of what failed. A
// guard that says nothing for this long is taken as started.
int read_report(int fd) {
    constexpr auto patience = std::chrono::seconds(30);
    int error = 0;
    char buffer[sizeof error];
    std::size_t got = 0;
    Unlocked release;
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (got < sizeof buffer) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd waiting{fd, POLLIN, 0};
        int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        ssize_t n = ::read(fd, buffer + got, sizeof buffer - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got == sizeof buffer) std::memcpy(&error, buffer, sizeof error);
    return error;
}

nb::object start_process(nb::handle command, nb::handle cwd, nb::handle env, nb::handle pass_fds) {
    return popen(command, nb::arg("cwd") = cwd, nb::arg("stdout") = devnull.get(), nb::arg("stderr") = devnull.get(),
                 nb::arg("env") = env, nb::arg("start_new_session") = true, nb::arg("pass_fds") = pass_fds);
}

}  // namespace

nb::object launch_guarded(nb::handle command, nb::handle cwd, nb::handle env) {
#ifdef __linux__
    nb::object folder = module_attr(module_name, "Path")(module_attr(module_name, "__file__")).attr("parent");
    nb::object guard = str_of(folder / nb::str(guard_name));
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw nb::python_error();
    }
    Descriptor reading(fds[0]), writing(fds[1]);
    nb::list guarded;
    guarded.append(guard);
    guarded.append(str_of(nb::int_(static_cast<long>(::getpid()))));
    guarded.append(str_of(nb::int_(writing.get())));
    nb::tuple parts = snapshot(command);
    for (nb::handle part : parts) guarded.append(part);
    nb::object child = start_process(guarded, cwd, env, nb::make_tuple(writing.get()));
    writing.close();
    int error = read_report(reading.get());
    if (error == 0) return child;
    // The guard ends its group on its own once it has reported.
    try {
        child.attr("wait")(nb::arg("timeout") = 10);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, parts[0].ptr());
    throw nb::python_error();
#else
    return start_process(command, cwd, env, nb::tuple());
#endif
}

}  // namespace vantorel::viz
