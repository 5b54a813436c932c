// The helper process and the host's calls to it: the files of one call, how
// the call ended, the request and the reply, and descriptors sent on sockets.
#pragma once

#include "user_code_wire.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantorel::library::user_code {

// The files of one call, in the order the child finds them from descriptor 1:
// its standard output and error (pipes the host reads while it waits, into
// `printed`), the request (the child's copy opened for reading only, where
// there is one), the reply (the child's copy opened for writing only).
// `ended` is the read end of a pipe on which the helper writes how the child
// ended, and which reads to its end once the helper has reaped it; no text
// holds its other end. `held` is the write end of a pipe whose read end only
// the helper holds: closed when the host is done with the call (it returned
// or was interrupted), it tells the helper to end the child if it still runs.
// A forked copy of the host closes its copies of it, as of every HeldEnd
// (the ending pipe's writer too, until it is sent).
class HeldEnd {
public:
    HeldEnd() = default;
    HeldEnd(const HeldEnd&) = delete;
    HeldEnd& operator=(const HeldEnd&) = delete;
    ~HeldEnd() { reset(); }
    void reset(int fd = -1);
    int get() const { return fd_; }

private:
    int fd_ = -1;
    pid_t owner_ = 0;  // the process that set it
};

struct CallFiles {
    pid_t owner = getpid();  // the process that made the call (a fork of it has copies of these files)
    Fd out, err, request, reply;
    Fd out_read, err_read, reply_for_child, request_for_child, ended;
    HeldEnd held;
    std::int32_t refused = 0;  // the errno of a child that could not confine itself
    FileMapping request_mapping;  // the host's mapping of a request file it keeps
    std::uint64_t reply_prepared = 0;  // bytes of the reply file allocated ahead
    struct Printed {
        std::string text;
        std::uint64_t left_out = 0;  // bytes past the cap
    } printed[2];
};

// How a call ended: the child's own word that its reply is complete (a text
// can say it too, and so only ends the wait early), or the helper's record
// of how the child ended without it.
struct Ending {
    enum Kind : std::int32_t { exited = 1, signalled = 2, not_started = 3, finished = 4 } kind = not_started;
    std::int32_t value = 0;
};

// Host: gives back the reply's pages allocated ahead past what the child
// wrote, before the reply is sealed; later calls allocate about as many ahead
// as this reply holds.
void settle_reply(CallFiles& files) noexcept;

// Host: a RuntimeError in a copy of the host forked during its call (by a
// signal handler or a finalizer of the calling thread): the call's files are
// its parent's, which goes on with the call.
void check_owner(const CallFiles& files);

// Host: hands the call to the helper (started on first use) and waits for the
// child, the interpreter lock released; an exception raised by a signal
// handler meanwhile (Ctrl-C) ends the child and propagates.
Ending run_call(CallFiles& files);

// Host, once the call has ended: the errno of a child that could not confine
// itself and so ran nothing, or 0. The child writes it, before any text
// could run, on the ending pipe, ahead of the helper's record.
int confinement_refused(const CallFiles& files);

// Host: the request file of a call: one kept from an earlier call whose
// child has ended (its pages are there already, so writing it is a copy;
// the one nearest above `expected` bytes), else a new one; with the child's
// copy opened for reading only, so that the child cannot change what a later
// call reuses. Where no such copy can be opened (no /proc), a new file that
// the host seals once written.
void take_request_file(CallFiles& files, std::uint64_t expected);
// Host: keeps a call's request file for a later call, a few and within a
// bound on their memory; it is written again only once the call's child has ended.
void keep_request_file(CallFiles& files) noexcept;

// Helper: the loop that keeps children ready for the host's calls; returns when the host closes its end.
void run_helper();

// Writes a call's request from the start of the file, which ends with it:
// each data frame as Arrow streams (pickled when Arrow cannot hold it), every
// other input, the text and the host's values of the pandas options it runs
// under pickled (user_code.cpp).
void write_request(Output& out, nb::handle code, nb::dict kwargs);

// Runs the call a request describes and writes its reply (the result, or the
// error the text raised); `last` when the process ends right after. The helper
// runs a sample request once, so that a call finds what pandas and pyarrow
// set up on first use there; a child waiting for a large call runs it again,
// so that the pages it touches are its own before the call.
void run_request(int request, int reply, bool last);

// Sends `fds` with an 8-byte tag in one message; 0 or the errno of the failure
// (EAGAIN, unless it may `wait`, while the socket has no room).
int send_files(int socket, const char (&tag)[8], const int* fds, std::size_t count, bool wait = true);
// Receives one such message: false when none came, it was not `tag`, or
// carried another number of descriptors; `closed` tells an end of the stream.
bool receive_files(int socket, const char (&tag)[8], std::vector<Fd>& fds, std::size_t count, bool& closed,
                   bool wait);
inline constexpr char request_tag[8] = {'V', 'T', 'R', 'L', 'R', 'Q', '0', '1'};
inline constexpr char taken_tag[8] = {'V', 'T', 'R', 'L', 'T', 'K', '0', '1'};

}  // namespace vantorel::library::user_code
