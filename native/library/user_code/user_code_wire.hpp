// The files of one call and how they are laid out: descriptors, memory files,
// the sections a request or reply holds and the trailer that names them.
#pragma once

#include "../library.hpp"

#include <cstddef>
#include <cstdint>

namespace vantorel::library::user_code {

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

// Seals a memory file against any change; OSError on failure.
void seal_file(int fd);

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

}  // namespace vantorel::library::user_code
