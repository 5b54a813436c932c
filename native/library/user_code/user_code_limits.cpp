// What the helper bounds for its children. Out of memory, the kernel ends a
// child or the helper before the host (their oom_score_adj is the highest).
// Each child holds at most `thread_limit` tasks: the helper makes a control
// group of its own with one group per child slot, each with pids.max, where
// the system lets it (cgroup v1's pids hierarchy, or cgroup v2 where the pids
// controller can be given to a new group); elsewhere the child of a host that
// is not root gets RLIMIT_NPROC, and that of a root host no thread limit.
// Where the system lets it (a root host), the helper has a network namespace
// of its own, empty: its children's /proc/self/net then shows none of the
// machine's ports, connections and unix sockets (they open no socket anyway).
#include "user_code_check.hpp"
#include "user_code_wire.hpp"
#include "user_code_confine.hpp"

#ifdef VANTOREL_USER_CODE_SANDBOX

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vantorel::library::user_code {
namespace {

constexpr const char* group_prefix = "vantorel-user-code-";

bool write_text(const std::string& path, const std::string& text) {
    Fd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    return fd && write(fd.get(), text.data(), text.size()) == (ssize_t)text.size();
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The folder of this process's group in the hierarchy that has the pids
// controller; `v2` tells which kind. Empty when there is none.
std::string own_pids_group(bool& v2) {
    std::string v1_path, v2_path;
    std::ifstream groups("/proc/self/cgroup");
    for (std::string line; std::getline(groups, line);) {
        std::size_t a = line.find(':'), b = line.find(':', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
        if (line.compare(0, a, "0") == 0 && controllers.empty()) v2_path = path;
        std::stringstream names(controllers);
        for (std::string name; std::getline(names, name, ',');)
            if (name == "pids") v1_path = path;
    }
    std::ifstream mounts("/proc/self/mountinfo");
    std::string v1_folder, v2_folder;
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point, field;
        fields >> id >> parent >> device >> root >> point;
        while (fields >> field && field != "-") {
        }
        std::string type, source, options;
        fields >> type >> source >> options;
        auto inside = [&](const std::string& path) {
            // The group's path is relative to the hierarchy's root, the mount shows the part at `root`.
            if (root == "/") return point + path;
            if (path.compare(0, root.size(), root) == 0) return point + path.substr(root.size());
            return std::string();
        };
        std::string opts = "," + options + ",";
        if (type == "cgroup" && !v1_path.empty() && opts.find(",pids,") != std::string::npos && v1_folder.empty())
            v1_folder = inside(v1_path);
        if (type == "cgroup2" && !v2_path.empty() && v2_folder.empty()) v2_folder = inside(v2_path);
    }
    v2 = v1_folder.empty();
    return v2 ? v2_folder : v1_folder;
}

// Groups left by helpers that were killed before they could remove theirs.
void remove_stale(const std::string& folder) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    std::size_t prefix = std::strlen(group_prefix);
    while (dirent* entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, group_prefix, prefix) != 0) continue;
        long pid = std::strtol(entry->d_name + prefix, nullptr, 10);
        if (pid <= 0 || kill((pid_t)pid, 0) == 0 || errno != ESRCH) continue;
        std::string group = folder + "/" + entry->d_name;
        if (DIR* inner = opendir(group.c_str())) {
            while (dirent* slot = readdir(inner))
                if (slot->d_type == DT_DIR && slot->d_name[0] != '.') rmdir((group + "/" + slot->d_name).c_str());
            closedir(inner);
        }
        rmdir(group.c_str());
    }
    closedir(dir);
}

}  // namespace

void leave_the_network() {
    if (unshare(CLONE_NEWNET) != 0) errno = 0;  // no privilege to: the machine's stays
}

namespace {
rlim_t children_open_files = RLIM_INFINITY;  // the limit the helper started with
}  // namespace

void open_files_for_calls() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
    children_open_files = files.rlim_cur;
    files.rlim_cur = files.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &files) != 0) errno = 0;
}

void open_files_as_started() {
    if (children_open_files == RLIM_INFINITY) return;
    rlimit files{children_open_files, children_open_files};
    if (setrlimit(RLIMIT_NOFILE, &files) != 0) errno = 0;
}

void rank_for_out_of_memory() {
    // Raising one's own score needs no privilege; the children inherit it.
    if (!write_text("/proc/self/oom_score_adj", "1000")) errno = 0;
}

ThreadGroups::ThreadGroups() {
    bool v2 = false;
    std::string own = own_pids_group(v2);
    // Under cgroup v2 a group with processes (the host's) cannot hand the pids
    // controller to a new group inside it: there the group goes beside it.
    while (own.size() > 1 && own.back() == '/') own.pop_back();
    std::vector<std::string> parents{own};
    std::string beside = own.substr(0, own.rfind('/'));
    if (v2 && !beside.empty() && exists(beside + "/cgroup.procs")) parents.push_back(beside);
    for (const std::string& parent : parents) {
        if (parent.empty() || !exists(parent)) continue;
        remove_stale(parent);
        std::string group = parent + "/" + group_prefix + std::to_string(getpid());
        if (mkdir(group.c_str(), 0755) != 0 && errno != EEXIST) continue;
        // Only where the pids controller is given to new groups already: the
        // helper changes no group it did not make.
        bool usable = exists(group + "/pids.max");
        if (usable && v2) usable = write_text(group + "/cgroup.subtree_control", "+pids");
        if (usable) {
            folder_ = group;
            return;
        }
        rmdir(group.c_str());
    }
}

namespace {

// Whether the process is the machine's root, whose tasks the kernel does
// not hold to RLIMIT_NPROC: uid 0 of the first user namespace. Root of
// another (a rootless container) is held to it like any user.
bool machines_root() {
    if (getuid() != 0) return false;
    char text[256] = {};
    Fd map(open("/proc/self/uid_map", O_RDONLY | O_CLOEXEC));
    if (!map) return true;  // no namespaces to tell apart
    if (read(map.get(), text, sizeof text - 1) <= 0) return true;
    unsigned long inside = 1, outside = 1, count = 0;
    return std::sscanf(text, "%lu %lu %lu", &inside, &outside, &count) == 3 && inside == 0 && outside == 0 &&
           count == 4294967295ul;
}

}  // namespace

void limit_threads_without_group() {
    if (machines_root()) return;
    // The limit counts every task of the user; the machine's count now (the
    // user's and others', from /proc/loadavg) plus the bound keeps the child's
    // share at least the bound, and the whole far from the machine's pid limit.
    char text[128] = {};
    Fd loadavg(open("/proc/loadavg", O_RDONLY | O_CLOEXEC));
    if (!loadavg || read(loadavg.get(), text, sizeof text - 1) <= 0) return;
    const char* slash = std::strchr(text, '/');
    long tasks = slash ? std::strtol(slash + 1, nullptr, 10) : 0;
    rlimit current;
    if (tasks <= 0 || getrlimit(RLIMIT_NPROC, &current) != 0) return;
    rlim_t wanted = (rlim_t)tasks + thread_limit;
    if (current.rlim_max != RLIM_INFINITY && current.rlim_max < wanted) wanted = current.rlim_max;
    if (current.rlim_cur == RLIM_INFINITY || current.rlim_cur > wanted) {
        rlimit limit{wanted, current.rlim_max};
        setrlimit(RLIMIT_NPROC, &limit);
    }
}

ThreadGroups::~ThreadGroups() {
    for (std::size_t i = 0; i < slots_.size(); ++i) close(slots_[i].procs);
    // A child reaped a moment ago may still hold its group busy: a second lets
    // the kernel release it.
    for (int attempt = 0; attempt < 100; ++attempt) {
        bool busy = false;
        for (std::size_t i = 0; i < slots_.size(); ++i)
            if (rmdir((folder_ + "/" + std::to_string(i)).c_str()) != 0 && errno == EBUSY) busy = true;
        if (!busy) break;
        usleep(10000);
    }
    if (!folder_.empty()) rmdir(folder_.c_str());
}

int ThreadGroups::take(std::size_t& slot) {
    if (folder_.empty()) return -1;
    for (slot = 0; slot < slots_.size(); ++slot)
        if (slots_[slot].pid == 0) {
            slots_[slot].pid = -1;
            return slots_[slot].procs;
        }
    std::string group = folder_ + "/" + std::to_string(slot);
    if (mkdir(group.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    int procs = open((group + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    if (procs < 0 || !write_text(group + "/pids.max", std::to_string(thread_limit))) {
        if (procs >= 0) close(procs);
        rmdir(group.c_str());
        return -1;
    }
    slots_.push_back(Slot{procs, -1});
    return procs;
}

void ThreadGroups::assign(std::size_t slot, int pid) {
    if (slot < slots_.size()) slots_[slot].pid = pid > 0 ? pid : 0;
}

void ThreadGroups::release(int pid) {
    for (Slot& s : slots_)
        if (s.pid == pid) s.pid = 0;
}

}  // namespace vantorel::library::user_code

#endif
