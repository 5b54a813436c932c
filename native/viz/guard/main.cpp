// The Kedro-Viz server's guard: _kedro_viz_guard HOST_PID REPORT_FD PROGRAM [ARG...]
//
// Started by the host as the leader of a new process group, it runs PROGRAM
// (`kedro viz run ...`) as its child in that group and kills the whole group,
// itself included, when the host process dies, when it is asked to stop
// (SIGTERM, SIGINT, SIGHUP, SIGQUIT) or when PROGRAM ends: no server of the
// group (the CLI, its file watcher, the autoreloading server) outlives its host.
//
// Members of the group orphaned while it runs are the guard's to reap (it is
// their subreaper). The host's death is told by the kernel (PR_SET_PDEATHSIG). The kernel sends
// that signal when the *thread* that started the guard ends, and again each
// time the thread it was handed to ends; while the parent is still the host
// process, the signal only says that one of its threads ended.
//
// REPORT_FD is the write end of a pipe the host reads until it closes: nothing
// when PROGRAM was executed, else the error number (an int) of what failed.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

constexpr int host_gone = SIGUSR1;
constexpr int stop_signals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

bool parse_int(const char* text, long low, long& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value >= low && value <= INT_MAX;
}

void report(int fd, int error) {
    ssize_t written;
    do written = ::write(fd, &error, sizeof error);
    while (written < 0 && errno == EINTR);
}

[[noreturn]] void fail(int fd, int error) {
    report(fd, error);
    ::_exit(126);
}

// Every process of the group, this one included.
[[noreturn]] void end_group() {
    ::kill(0, SIGKILL);
    ::_exit(1);
}

[[noreturn]] void run_program(int fd, pid_t guard, const sigset_t& mask, char** argv) {
    // The program dies with its guard, even when the guard is killed outright.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != guard) fail(fd, ESRCH);
    for (int s : stop_signals) ::signal(s, SIG_DFL);
    ::signal(host_gone, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);  // closed by a successful exec: the host reads the end of the pipe
    ::execv(argv[0], argv);
    fail(fd, errno);
}

}  // namespace

int main(int argc, char** argv) {
    long host = 0, fd = 0;
    if (argc < 4 || !parse_int(argv[1], 2, host) || !parse_int(argv[2], 0, fd)) return 2;
    int report_fd = static_cast<int>(fd);
    // Killing "the group" must never reach a group that is not the guard's own.
    if (::getpgrp() != ::getpid()) fail(report_fd, EINVAL);

    sigset_t watched, previous;
    sigemptyset(&watched);
    sigaddset(&watched, SIGCHLD);
    sigaddset(&watched, host_gone);
    for (int s : stop_signals) sigaddset(&watched, s);
    // Blocked and taken with sigwaitinfo; an inherited "ignore" would drop them.
    ::sigprocmask(SIG_BLOCK, &watched, &previous);
    for (int s : stop_signals) ::signal(s, SIG_DFL);
    ::signal(host_gone, SIG_DFL);
    ::signal(SIGCHLD, SIG_DFL);
    if (::prctl(PR_SET_PDEATHSIG, host_gone) != 0) fail(report_fd, errno);
    if (::getppid() != static_cast<pid_t>(host)) fail(report_fd, ESRCH);  // the host died before the guard was set
    // Members orphaned inside the group (a server the file watcher replaced,
    // the watcher's children once the group is killed) come to the guard, or
    // past it to the host while the host stops the group, instead of to the
    // system's init, which may take its time to reap them.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail(report_fd, errno);

    pid_t guard = ::getpid();
    pid_t child = ::fork();
    if (child < 0) fail(report_fd, errno);
    if (child == 0) run_program(report_fd, guard, previous, argv + 3);
    ::close(report_fd);

    for (;;) {
        siginfo_t info;
        int received = ::sigwaitinfo(&watched, &info);
        if (received < 0) {
            if (errno == EINTR) continue;
            end_group();
        }
        if (received == SIGCHLD) {
            // Signals of several ended children arrive as one: reap them all.
            for (;;) {
                int status = 0;
                pid_t done = ::waitpid(-1, &status, WNOHANG);
                if (done < 0 && errno == EINTR) continue;
                if (done == child || (done < 0 && errno == ECHILD)) end_group();
                if (done <= 0) break;
            }
            continue;
        }
        if (received == host_gone && ::getppid() == static_cast<pid_t>(host)) continue;  // a thread of the host ended
        end_group();
    }
}
