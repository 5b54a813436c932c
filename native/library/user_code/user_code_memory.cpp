// The heap of a waiting user-code child, made ready for its call. A new
// process takes a page fault for every page its arrays use (here about a
// millisecond per 3 MiB), where the host's warm heap hands out pages it has
// used before. So a waiting child grows its heap by about what its call is
// likely to use and faults those pages in, off the call's time, and malloc
// keeps them for numpy's arrays. It stops as soon as a request waits.
//
// A call also writes pages of the helper's memory (objects whose reference
// counts change), each then copied on a fault of its own; a waiting child
// copies the pages a sample call wrote in one pass per stretch, which costs
// the processor less than a fault per page and takes the copies off the call.
#include "user_code_check.hpp"
#include "user_code_wire.hpp"
#include "user_code_helper.hpp"
#include "user_code_confine.hpp"

#ifdef VANTOREL_USER_CODE_SANDBOX

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vantorel::library::user_code {
namespace {

constexpr int madv_populate_write = 23;  // kernels from 5.14
// Blocks below malloc's mmap threshold as set here, so that they come from the heap.
constexpr std::size_t block_size = 16u << 20;
// Faulted in between two looks at the socket: a fraction of a millisecond.
constexpr std::size_t step = 1u << 20;
// Less than this the heap already holds.
constexpr std::size_t least_worth_it = 4u << 20;

// A request waits on the host's socket (or the socket closed).
bool request_waiting(int control) {
    pollfd p{control, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

// Faults in the pages of a block, a step at a time; false once a request waits.
bool populate(char* block, std::size_t size, int control) {
    std::size_t page = (std::size_t)sysconf(_SC_PAGESIZE);
    char* begin = reinterpret_cast<char*>(((std::uintptr_t)block + page - 1) & ~(std::uintptr_t)(page - 1));
    char* end = reinterpret_cast<char*>(((std::uintptr_t)block + size) & ~(std::uintptr_t)(page - 1));
    for (char* at = begin; at < end; at += step) {
        if (request_waiting(control)) return false;
        std::size_t n = std::min<std::size_t>(step, (std::size_t)(end - at));
        if (madvise(at, n, madv_populate_write) == 0) continue;
        for (std::size_t i = 0; i < n; i += page) static_cast<volatile char*>(at)[i] = 0;
    }
    return true;
}

constexpr unsigned long largest_scanned = 4ul << 30;
constexpr std::size_t most_learnt = 64u << 20;

// The private writable mappings of this process.
std::vector<PageRange> writable_mappings() {
    std::vector<PageRange> out;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        unsigned long begin = 0, end = 0;
        char perms[5] = {};
        if (sscanf(line.c_str(), "%lx-%lx %4s", &begin, &end, perms) != 3) continue;
        if (perms[0] != 'r' || perms[1] != 'w' || perms[3] != 'p' || line.find("[stack]") != std::string::npos)
            continue;
        // Reservations of many GiB (a sanitizer's shadow memory) hold no page a
        // call writes, and their page map alone would take seconds to read.
        if (end - begin > largest_scanned) continue;
        out.push_back({(std::uintptr_t)begin, (std::size_t)(end - begin)});
    }
    return out;
}

// The pages of `mappings` this process holds alone (written since the fork).
std::vector<std::uintptr_t> own_pages(const std::vector<PageRange>& mappings) {
    constexpr std::uint64_t present = 1ULL << 63, exclusive = 1ULL << 56;
    std::size_t page = (std::size_t)sysconf(_SC_PAGESIZE);
    std::vector<std::uintptr_t> out;
    Fd pagemap(open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
    if (!pagemap) return out;
    std::vector<std::uint64_t> entries(1 << 14);
    for (const PageRange& m : mappings) {
        for (std::size_t done = 0; done < m.size / page;) {
            std::size_t count = std::min(entries.size(), m.size / page - done);
            off_t at = (off_t)((m.start / page + done) * sizeof(std::uint64_t));
            ssize_t n = pread(pagemap.get(), entries.data(), count * sizeof(std::uint64_t), at);
            if (n <= 0) break;
            count = (std::size_t)n / sizeof(std::uint64_t);
            for (std::size_t i = 0; i < count; ++i) {
                if ((entries[i] & (present | exclusive)) == (present | exclusive))
                    out.push_back(m.start + (done + i) * page);
            }
            done += count;
        }
    }
    return out;
}

// The pages a child of this process writes as it runs `sample`, sorted.
std::vector<std::uintptr_t> pages_written_by(int sample) {
    std::vector<std::uintptr_t> learnt;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return learnt;
    Fd reading(ends[0]), writing(ends[1]);
    pid_t helper = getpid();
    PyOS_BeforeFork();
    pid_t pid = fork();
    if (pid == 0) {
        PyOS_AfterFork_Child();
        // It holds what the helper held as it forked (a call's status pipe
        // among it, whose end tells the host that the helper is gone): it
        // dies with the helper, and a list nobody reads fails to write
        // instead of waiting for a reader.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || getppid() != helper) _exit(1);
        reading.reset();
        std::vector<PageRange> mappings = writable_mappings();
        Fd discard(open("/dev/null", O_WRONLY | O_CLOEXEC));
        run_request(sample, discard.get(), false);
        std::vector<std::uintptr_t> pages = own_pages(mappings);
        const char* at = reinterpret_cast<const char*>(pages.data());
        for (std::size_t left = pages.size() * sizeof(std::uintptr_t); left > 0;) {
            ssize_t n = write(writing.get(), at, left);
            if (n <= 0) break;
            at += n;
            left -= (std::size_t)n;
        }
        _exit(0);
    }
    PyOS_AfterFork_Parent();
    if (pid < 0) return learnt;
    writing.reset();
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(reading.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buffer, (std::size_t)n);
    }
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    learnt.resize(bytes.size() / sizeof(std::uintptr_t));
    std::memcpy(learnt.data(), bytes.data(), learnt.size() * sizeof(std::uintptr_t));
    return learnt;
}

}  // namespace

std::vector<PageRange> learn_written_pages(const std::vector<int>& samples) {
    std::vector<std::uintptr_t> common;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        std::vector<std::uintptr_t> pages = pages_written_by(samples[i]);
        if (i == 0) {
            common = std::move(pages);
            continue;
        }
        std::vector<std::uintptr_t> both;
        std::set_intersection(common.begin(), common.end(), pages.begin(), pages.end(), std::back_inserter(both));
        common = std::move(both);
    }
    // As stretches, a gap of one page bridged.
    std::size_t page = (std::size_t)sysconf(_SC_PAGESIZE);
    std::vector<PageRange> out;
    // Each child copies these ahead: more than a call's usual share (an
    // instrumented build's allocator writes far more) costs more than it saves.
    if (common.size() * page > most_learnt) return out;
    for (std::uintptr_t address : common) {
        if (!out.empty() && out.back().start + out.back().size + page >= address)
            out.back().size = address + page - out.back().start;
        else
            out.push_back({address, page});
    }
    return out;
}

void copy_ahead(const std::vector<PageRange>& pages, int control) {
    std::size_t since_look = 0;
    for (const PageRange& range : pages) {
        if (since_look >= step) {
            if (request_waiting(control)) return;
            since_look = 0;
        }
        // A stretch that is no longer mapped, or not writable, is left.
        if (madvise(reinterpret_cast<void*>(range.start), range.size, madv_populate_write) != 0) errno = 0;
        since_look += range.size;
    }
}

void warm_heap(std::size_t bytes, int control) {
    // Arrays up to 32 MiB come from the heap, and freed memory stays there for
    // the next array: the process ends after one call anyway.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    if (bytes < least_worth_it) return;
    std::vector<char*> blocks;
    blocks.reserve(bytes / block_size + 1);
    for (std::size_t done = 0; done < bytes; done += block_size) {
        char* block = static_cast<char*>(malloc(block_size));
        if (!block) break;
        blocks.push_back(block);
        if (!populate(block, block_size, control)) break;
    }
    for (char* block : blocks) free(block);
}

}  // namespace vantorel::library::user_code

#endif
