// The heap of a waiting user-code child, made ready for its call. A new
// process takes a page fault for every page its arrays use (here about a
// millisecond per 3 MiB), where the host's warm heap hands out pages it has
// used before. So a waiting child grows its heap by about what its call is
// likely to use and faults those pages in, off the call's time, and malloc
// keeps them for numpy's arrays. It stops as soon as a request waits.
#include "user_code.hpp"

#ifdef VANTOREL_USER_CODE_SANDBOX

#include <malloc.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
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

}  // namespace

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
