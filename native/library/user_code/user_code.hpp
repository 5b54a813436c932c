// The user-code node's parts. The text is checked in the host, then runs in a
// child process forked per call from a small helper process and confined by
// the kernel; only Arrow data and an error's name and message come back.
#pragma once

#include "../library.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
#define VANTOREL_USER_CODE_SANDBOX 1
#endif

namespace vantorel::library::user_code {

// _validate_code_safety: the length limit, the syntax test and the walk over
// the listed modules, names and attributes.
void validate(nb::handle code);

// Raised where the kernel offers no seccomp: the text does not run.
[[noreturn]] void refuse_platform(int error);

// ---------------------------------------------------------------------------
// Files of one call: descriptors the host makes and hands to the child.

// A descriptor closed when it goes out of scope.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// OSError from errno.
[[noreturn]] void raise_os_error();

// The bytes of a buffer object (a mapped file), held while this lives.
class Bytes {
public:
    explicit Bytes(nb::handle mapped);
    ~Bytes() { PyBuffer_Release(&view_); }
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    const char* data() const { return static_cast<const char*>(view_.buf); }
    std::size_t size() const { return (std::size_t)view_.len; }

private:
    Py_buffer view_{};
};

// An anonymous file in memory (memfd) that can be sealed; OSError when none.
Fd memory_file(const char* name);

// Writes all of `data`; OSError on failure.
void write_all(int fd, const void* data, std::size_t size);

// Bytes written so far (the file position).
std::uint64_t position(int fd);

// Zero bytes up to the next multiple of 64, where Arrow streams start.
void pad_to_64(int fd);

// A stretch of a file: where it starts and how long it is.
struct Section {
    std::uint64_t offset = 0, size = 0;
};

// The end of a reply or request file: what it holds and where.
enum class Kind : std::uint32_t { inputs = 1, frame = 2, error = 3, refused = 4 };
struct Trailer {
    Kind kind{};
    Section first, second;  // inputs: the pickled header; frame: labels, data; error: the record
};
void write_trailer(int fd, const Trailer& trailer);

// The whole file mapped (a Python mmap object; private: writes to the mapping
// copy the page and never reach the file). Empty files give None. With
// `seal` (a child's reply) the file is first sealed against any change and
// must hold data in every page it claims: a RuntimeError otherwise.
nb::object map_file(int fd, bool seal);

// Reads the trailer of a mapped file; false when there is none that fits.
bool read_trailer(nb::handle mapped, Trailer& out);

// A zero-copy pyarrow buffer of a section of a mapped file.
nb::object section_buffer(nb::handle mapped, const Section& section);

// ---------------------------------------------------------------------------
// DataFrames as Arrow IPC streams (user_code_frames.cpp).

// Writes `frame` at the file's position as two streams, its column labels and
// its columns with the index (and its attrs, and the text's `warnings` when
// given); TypeError when a column holds what cannot cross, naming `role`
// ("'result'" or an input's name).
void write_frame(int fd, nb::handle frame, nb::handle role, Section& labels, Section& data,
                 nb::handle warnings = nb::handle());

// Rebuilds a frame from the two streams. Untrusted bytes (a child's reply)
// are read with full validation and only the Arrow types and descriptions
// the writer produces are accepted, and the objects its cells make are
// bounded by the file's size; anything else is a ValueError. `warnings`,
// when given, receives the warnings the writer sent (an invalid object when none).
nb::object read_frame(nb::handle mapped, const Section& labels, const Section& data, bool untrusted,
                      nb::object* warnings = nullptr);

// Long columns are read and written in stretches, each on a thread of its
// own (up to 8), short ones in one stretch: how many for `cells` cells.
std::size_t stretch_count(std::size_t cells);

// Runs work(k) for each k below `count`: 0 on this thread, the others on
// threads of their own (here too when no thread can start). The work touches
// no Python object's count and calls no Python code: this thread keeps the
// interpreter lock meanwhile, so no other code can change what it reads.
template <typename Work>
void on_threads(std::size_t count, Work work) {
    std::vector<std::thread> threads;
    std::size_t k = 1;
    try {
        for (; k < count; ++k) threads.emplace_back(work, k);
    } catch (const std::system_error&) {
    }
    for (; k < count; ++k) work(k);
    work(std::size_t{0});
    for (std::thread& t : threads) t.join();
}

// Text columns, by far the slowest to carry, are converted without pyarrow's
// generic inference (user_code_text.cpp, user_code_text_read.cpp): an Arrow
// array, invalid when the object array holds anything but str, None and NaN,
// and whether its missing cells all held NaN (else None).
struct TextColumn {
    nb::object array;
    bool missing_nan = false;
};
TextColumn encode_text(nb::handle values);
// An object ndarray from an Arrow string or dictionary-of-strings array.
nb::object decode_text(nb::handle array, bool missing_as_nan);
// The cells of a contiguous object ndarray, which holds their references.
PyObject** object_cells(nb::handle array);
// True for the Arrow types decode_text takes.
bool is_text_type(nb::handle type);

// ---------------------------------------------------------------------------
// The error a text raised, as it crosses (user_code_errors.cpp).

// Writes `error` as a record: its type name, whether it is one of the
// interpreter's own classes, its plain arguments, its text and traceback,
// and the text's `warnings`.
void write_error(int fd, nb::handle error, nb::handle warnings = nb::handle());
// Raises in the host what an error record describes, after its warnings.
[[noreturn]] void raise_error_record(nb::handle mapped, const Section& record);

// The warnings a text gives while it runs, recorded in the child (all of
// them: the host's filters decide) to go back with its reply.
class CaughtWarnings {
public:
    CaughtWarnings() = default;
    CaughtWarnings(const CaughtWarnings&) = delete;
    CaughtWarnings& operator=(const CaughtWarnings&) = delete;
    ~CaughtWarnings() { finish(); }
    void start();
    // Stops recording; the warnings as they cross (None when none were recorded).
    nb::object finish() noexcept;

private:
    nb::object manager_, log_, sent_;
};
// Issues in the host the warnings a reply carried, each as its own category
// when it is one of the interpreter's, else as a UserWarning naming it.
void issue_warnings(nb::handle warnings);

// ---------------------------------------------------------------------------
// The helper process and its children.

// The files of one call, in the order the child finds them from descriptor 1:
// its standard output and error (pipes the host reads while it waits, into
// `printed`), the request, the reply (the child's copy opened for writing only).
struct CallFiles {
    Fd out, err, request, reply;
    Fd out_read, err_read, reply_for_child;
    struct Printed {
        std::string text;
        std::uint64_t left_out = 0;  // bytes past the cap
    } printed[2];
};

// How a call ended: the child's own word that its reply is complete, or the
// helper's record of how the child ended without it.
struct Ending {
    enum Kind : std::int32_t { exited = 1, signalled = 2, not_started = 3, finished = 4 } kind = not_started;
    std::int32_t value = 0;
};

// Host: hands the call to the helper (started on first use) and waits for the
// child, the interpreter lock released; an exception raised by a signal
// handler meanwhile (Ctrl-C) ends the child and propagates.
Ending run_call(CallFiles& files);

// Helper: the loop that keeps children ready for the host's calls; returns when the host closes its end.
void run_helper();

// The helper's bounds on its children (user_code_limits.cpp): the kernel
// ends them before the host when memory runs out, and a child holds at most
// `thread_limit` tasks, each child in its own group under the helper's.
inline constexpr int thread_limit = 1024;
void rank_for_out_of_memory();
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
// status pipe and the request to the helper on `notices`, runs the call and
// never returns. `readable` holds the folders and files it may read
// (descriptors opened with O_PATH).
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

// Writes a call's request: each data frame as Arrow streams (pickled when
// Arrow cannot hold it), every other input and the text pickled (user_code.cpp).
void write_request(int fd, nb::handle code, nb::dict kwargs);

// Runs the call a request describes and writes its reply (the result, or the
// error the text raised); `last` when the process ends right after. The helper
// runs a sample request once, so that a call finds what pandas and pyarrow
// set up on first use there; a child waiting for a large call runs it again,
// so that the pages it touches are its own before the call.
void run_request(int request, int reply, bool last);

// The kernel's part: Landlock where offered (0 when applied or absent), then
// no new privileges and the seccomp allow-list (0, or the errno that refused
// it), under which only `request_socket` can still receive and only
// `notice_socket` send.
int restrict_reading(const std::vector<ReadOnlyPath>& readable);
int install_syscall_filter(int request_socket, int notice_socket);

// Sends `fds` with an 8-byte tag in one message; 0 or the errno of the failure.
int send_files(int socket, const char (&tag)[8], const int* fds, std::size_t count);
// Receives one such message: false when none came, it was not `tag`, or
// carried another number of descriptors; `closed` tells an end of the stream.
bool receive_files(int socket, const char (&tag)[8], std::vector<Fd>& fds, std::size_t count, bool& closed,
                   bool wait);
inline constexpr char request_tag[8] = {'V', 'T', 'R', 'L', 'R', 'Q', '0', '1'};
inline constexpr char taken_tag[8] = {'V', 'T', 'R', 'L', 'T', 'K', '0', '1'};

}  // namespace vantorel::library::user_code
