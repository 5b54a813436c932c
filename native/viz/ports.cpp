// The port probe and the owners of a port's sockets, read from /proc. Clean-up
// signals only this package's own Kedro-Viz servers of the same user: a port
// held by anything else is left alone.
#include "viz.hpp"
#include "vantorel/unlocked.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string_view>
#include <unordered_set>

namespace vantorel::viz {
namespace {

// kill and killpg are called through the os module so that failures arrive as ProcessLookupError
// or PermissionError, which kill_process_on_port passes over.
LazyAttr os_kill{"os", "kill"};
LazyAttr os_killpg{"os", "killpg"};

// With a null filename the OSError carries no file name.
[[noreturn]] void raise_os_error(const char* filename) {
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, filename);
    throw_error_already_set();
}

// An empty string is not digits. This test picks the process directories out of /proc.
bool is_digits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// The n-th (0-based) white-space separated field of a line, or empty.
std::string_view field_of(std::string_view line, int n) {
    // For "a  b\tc", field 2 is "c" and field 3 is empty; runs of spaces and tabs count as one
    // separator.
    std::size_t i = 0;
    for (int k = 0;; ++k) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) return {};
        std::size_t end = i;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
        if (k == n) return line.substr(i, end - i);
        i = end;
    }
}

// The whole of a small /proc file, or "" when it cannot be read: a process may
// end between the open and the read (ESRCH), which only means it is gone.
std::string read_proc_file(const std::string& path) {
    std::string content;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return content;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            // A read error drops any partial content, so callers see either the whole file or
            // nothing.
            content.clear();
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return content;
}

// Inodes of the IPv4 sockets whose local port is `port`; the table is missing
// or unreadable: none. Fields: sl local rem st tx:rx tr:when retr uid timeout inode.
std::unordered_set<std::string> socket_inodes(int port, bool listening_only, bool& table_error, int& error_number) {
    std::unordered_set<std::string> inodes;
    char suffix[16];
    // The port is written as four uppercase hex digits: 8080 gives ":1F90" and 80 gives ":0050".
    // It is matched against the end of the local-address field.
    std::snprintf(suffix, sizeof suffix, ":%04X", port);
    std::string_view wanted(suffix);
    int fd = open("/proc/net/tcp", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing or forbidden table yields no inodes without an error; any other open failure
        // is reported through table_error.
        if (errno != ENOENT && errno != EACCES) {
            table_error = true;
            error_number = errno;
        }
        return inodes;
    }
    std::string content;
    // The whole table is read before it is parsed, so no line is split across reads.
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            table_error = true;
            error_number = errno;
            close(fd);
            return inodes;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    std::string_view rest(content);
    while (!rest.empty()) {
        std::size_t newline = rest.find('\n');
        std::string_view line = rest.substr(0, newline);
        // A last line without a newline is still parsed.
        rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
        std::string_view inode = field_of(line, 9);
        if (inode.empty()) continue;  // fewer than 10 fields
        std::string_view local = field_of(line, 1);
        if (local.size() < wanted.size() || local.substr(local.size() - wanted.size()) != wanted) continue;
        // With listening_only, a row is kept only when its state field is "0A".
        if (listening_only && field_of(line, 3) != "0A") continue;
        // The set holds each inode once, even when several rows name it.
        inodes.emplace(inode);
    }
    return inodes;
}

// Walks every numeric /proc entry and reads its descriptor links of the form "socket:[N]". A pid
// is added once for each descriptor whose N is among the inodes, so it can appear more than once.
std::vector<long> walk_processes(const std::unordered_set<std::string>& inodes) {
    std::vector<long> pids;
    DIR* proc = opendir("/proc");
    if (!proc) return pids;
    constexpr std::string_view prefix = "socket:[";
    bool stop = false;
    while (!stop) {
        dirent* entry = readdir(proc);
        if (!entry) break;
        if (!is_digits(entry->d_name)) continue;
        // Large enough for "/proc/" plus any directory name plus "/fd" and the terminator.
        char fd_dir[sizeof entry->d_name + sizeof "/proc//fd"];
        std::snprintf(fd_dir, sizeof fd_dir, "/proc/%s/fd", entry->d_name);
        int dir_fd = open(fd_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* fds = dir_fd < 0 ? nullptr : fdopendir(dir_fd);
        if (!fds) {
            // A process that ended or is not ours to inspect is passed over;
            // anything else ends the walk with what was found.
            if (errno != EACCES && errno != ENOENT && errno != EPERM) stop = true;
            if (dir_fd >= 0) close(dir_fd);
            continue;
        }
        // The name was checked to be all digits, so strtol reads the whole of it.
        long pid = std::strtol(entry->d_name, nullptr, 10);
        while (dirent* fd = readdir(fds)) {
            if (fd->d_name[0] == '.') continue;
            char target[128];
            ssize_t len = readlinkat(dirfd(fds), fd->d_name, target, sizeof target);
            // readlinkat adds no terminator; an empty link, or one that may have been cut off at
            // the buffer's end, is skipped.
            if (len <= 0 || len >= static_cast<ssize_t>(sizeof target)) continue;
            std::string_view link(target, static_cast<std::size_t>(len));
            if (link.size() <= prefix.size() + 1 || link.substr(0, prefix.size()) != prefix || link.back() != ']')
                continue;
            // The text between "socket:[" and the closing "]" is the inode.
            if (inodes.count(std::string(link.substr(prefix.size(), link.size() - prefix.size() - 1))))
                pids.push_back(pid);
        }
        closedir(fds);
    }
    closedir(proc);
    return pids;
}

nb::object is_port_in_use(nb::handle, nb::handle port) {
    int number = checked_port(port);
    int result;
    {
        Unlocked release;
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            result = -errno;
        } else {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(number));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            int rc;
            do rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            while (rc != 0 && errno == EINTR);
            result = rc == 0 ? 1 : 0;
            close(fd);
        }
    }
    if (result < 0) {
        errno = -result;
        raise_os_error(nullptr);
    }
    return nb::bool_(result == 1);
}

nb::object find_pids_on_port(nb::handle, nb::handle port) {
    int number = checked_port(port);
    // Both listening and connected sockets count here.
    std::vector<long> pids = socket_owners(number, false);
    nb::list out;
    for (long pid : pids) out.append(nb::int_(pid));
    return out;
}

// Signals the port's listening owners that are this package's own servers,
// never the calling process; processes that vanished or may not be signalled
// are passed over. A server leads a process group of its own (the CLI, the
// file watcher, the server): an orphan is ended with its whole group, or the
// watcher would outlive it.
nb::object kill_process_on_port(nb::handle, nb::handle port) {
    int number = checked_port(port);
    std::vector<long> pids = socket_owners(number, true);
    long own = static_cast<long>(getpid());
    long own_group = static_cast<long>(getpgrp());
    for (long pid : pids) {
        if (pid == own || !is_own_server(pid)) continue;
        // getpgid returns -1 for a process that has gone, and that then leads to killing the pid
        // alone.
        long group = static_cast<long>(getpgid(static_cast<pid_t>(pid)));
        try {
            // The whole group is killed only when it is not the caller's group, is not 1, and its
            // leader carries the server marker itself. Take a server with pid 500 in group 480: if
            // pid 480 carries the marker, killpg(480) is sent; otherwise only pid 500 is killed.
            if (group > 1 && group != own_group && is_own_server(group))
                os_killpg(group, static_cast<int>(SIGKILL));
            else
                os_kill(pid, static_cast<int>(SIGKILL));
        } catch (nb::python_error& e) {
            // A process that ended in the meantime, or may not be signalled, is passed over; any
            // other error propagates.
            if (!e.matches(PyExc_ProcessLookupError) && !e.matches(PyExc_PermissionError)) throw;
        }
    }
    return nb::none();
}

}  // namespace

int checked_port(nb::handle port) {
    // bool is an int subclass, so it is rejected explicitly: True raises TypeError.
    if (!PyLong_Check(port.ptr()) || PyBool_Check(port.ptr()))
        raise_error(PyExc_TypeError, "The port must be an int, not %s.", Py_TYPE(port.ptr())->tp_name);
    int overflow = 0;
    long value = PyLong_AsLongAndOverflow(port.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw_error_already_set();
    // 0, 70000 and 2**100 (which overflows long) all raise ValueError.
    if (overflow || value < 1 || value > 65535)
        raise_error(PyExc_ValueError, "The port must lie between 1 and 65535, not %S.", port.ptr());
    return static_cast<int>(value);
}

std::vector<long> socket_owners(int port, bool listening_only) {
    bool table_error = false;
    int error_number = 0;
    std::vector<long> pids;
    {
        // The /proc work runs without the GIL. The error is raised only after the GIL is held
        // again, and the process walk is skipped when no socket matched.
        Unlocked release;
        std::unordered_set<std::string> inodes = socket_inodes(port, listening_only, table_error, error_number);
        if (!table_error && !inodes.empty()) pids = walk_processes(inodes);
    }
    if (table_error) {
        errno = error_number;
        raise_os_error("/proc/net/tcp");
    }
    return pids;
}

bool is_own_server(long pid) {
    std::string base = "/proc/" + std::to_string(pid);
    struct stat info;
    // Only processes whose /proc directory belongs to this effective user qualify.
    if (stat(base.c_str(), &info) != 0 || info.st_uid != geteuid()) return false;
    std::string environ = read_proc_file(base + "/environ");
    std::string marker = std::string(server_marker) + "=1";
    std::string_view rest(environ);
    while (!rest.empty()) {
        std::size_t end = rest.find('\0');
        // environ holds NUL-separated entries, and one must equal the marker followed by "=1"
        // exactly, so a value of "10" does not match. An unreadable environ gives false.
        if (rest.substr(0, end) == marker) return true;
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return false;
}

// True when some process in /proc has the given group. Zombie (Z) and dead (X) processes count
// only when defunct_too is set. Returns false when /proc cannot be opened.
bool group_alive(long pgid, bool defunct_too) {
    Unlocked release;
    DIR* proc = opendir("/proc");
    if (!proc) return false;
    bool alive = false;
    while (dirent* entry = readdir(proc)) {
        if (!is_digits(entry->d_name)) continue;
        std::string stat = read_proc_file(std::string("/proc/") + entry->d_name + "/stat");
        // pid (comm) state ppid pgrp ...: comm may hold spaces and parentheses.
        std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long ppid = 0, group = 0;
        if (!(rest >> state >> ppid >> group)) continue;
        if (group == pgid && (defunct_too || (state != "Z" && state != "X"))) {
            alive = true;
            break;
        }
    }
    closedir(proc);
    return alive;
}

// Each function takes self first, so placed in ns it becomes a method of KedroVizServer under the
// given qualified name.
void register_ports(nb::module_& m, nb::dict& ns) {
    nb::object name = m.attr("__name__");
    ns["_is_port_in_use"] = make_function(
        name, "_is_port_in_use", is_port_in_use, {{"self"}, {"port", "int"}}, "bool",
        "True when a TCP connection to 127.0.0.1 on the port succeeds.", "KedroVizServer._is_port_in_use");
    ns["_find_pids_on_port"] = make_function(
        name, "_find_pids_on_port", find_pids_on_port, {{"self"}, {"port", "int"}}, "list[int]",
        "IDs of the processes holding an IPv4 TCP socket whose local port is the port, once per "
        "descriptor, in /proc order; empty where /proc/net/tcp cannot be read.",
        "KedroVizServer._find_pids_on_port");
    ns["_kill_process_on_port"] = make_function(
        name, "_kill_process_on_port", kill_process_on_port, {{"self"}, {"port", "int"}}, nullptr,
        "Send SIGKILL to the Kedro-Viz servers of this package and user that listen on the port; "
        "the calling process and every other program are left alone.",
        "KedroVizServer._kill_process_on_port");
}

}  // namespace vantorel::viz
