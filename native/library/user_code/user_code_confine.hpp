// The child's confinement: how it starts, what it may read (Landlock), which
// system calls it may make (seccomp), its bounds (out-of-memory rank, thread
// groups) and the heap and pages it makes ready before its call.
#pragma once

#include "../library.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantorel::library::user_code {

// The helper's bounds on its children (user_code_limits.cpp): the kernel
// ends them before the host when memory runs out, and a child holds at most
// `thread_limit` tasks, each child in its own group under the helper's.
inline constexpr int thread_limit = 1024;
void rank_for_out_of_memory();
void leave_the_network();
// The helper holds two descriptors for each call in flight: it may open as
// many as the system lets it, and so may a child as it hands its call on (the
// kernel holds the descriptors a process sends to the files it may open);
// then, before the text runs, the child's limit is the one the helper
// started with, its hard limit too.
void open_files_for_calls();
void open_files_as_started();
// In a child that has no group: RLIMIT_NPROC where the kernel applies it.
void limit_threads_without_group();
class ThreadGroups {
public:
    ThreadGroups();
    ~ThreadGroups();
    ThreadGroups(const ThreadGroups&) = delete;
    ThreadGroups& operator=(const ThreadGroups&) = delete;
    // The process list of a free group for a child about to be forked, or -1.
    int take(std::size_t& slot);
    void assign(std::size_t slot, int pid);  // the child forked (pid <= 0: none)
    void release(int pid);                   // the child reaped

private:
    struct Slot {
        int procs, pid;
    };
    std::string folder_;
    std::vector<Slot> slots_;
};

// Child: forked ahead of its call, it joins `thread_group` (a process list,
// or -1), confines itself, runs the `sample` request when `heap_bytes` is
// large, makes `heap_bytes` of heap ready, then takes one request from the
// host's socket `control` (the status pipe first, then CallFiles), sends the
// status pipe, the request and the ending pipe to the helper on `notices`,
// runs the call (or, when it could not confine itself, writes the errno on
// the ending pipe and runs nothing) and never returns. `readable` holds the
// folders and files it may read (descriptors opened with O_PATH).
struct ReadOnlyPath {
    int fd;
    bool directory;
};
// A stretch of this process's memory (the helper's and its children's alike).
struct PageRange {
    std::uintptr_t start;
    std::size_t size;
};
[[noreturn]] void child_main(int control, int notices, int sample, int thread_group,
                             const std::vector<ReadOnlyPath>& readable, const std::vector<PageRange>& written,
                             int helper_pid, std::size_t heap_bytes);

// Grows the heap by about `bytes` with its pages faulted in, and has malloc
// keep freed memory (user_code_memory.cpp); stops early once a request waits
// on `control`.
void warm_heap(std::size_t bytes, int control);

// Pages of the helper that any call writes, learnt once: those that children
// of the helper each running one of the `samples` requests all wrote
// (user_code_memory.cpp). A waiting child copies them ahead in one pass (no
// fault per page), stopping once a request waits on `control`.
std::vector<PageRange> learn_written_pages(const std::vector<int>& samples);
void copy_ahead(const std::vector<PageRange>& pages, int control);

// The kernel's part: Landlock where offered (0 when applied or absent), then
// no new privileges and the seccomp allow-list (0, or the errno that refused
// it), under which only `request_socket` can still receive and only
// `notice_socket` send.
int restrict_reading(const std::vector<ReadOnlyPath>& readable);
int install_syscall_filter(int request_socket, int notice_socket);

}  // namespace vantorel::library::user_code
