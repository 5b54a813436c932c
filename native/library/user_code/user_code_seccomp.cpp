// The seccomp allow-list of a user-code child: what computing needs and
// nothing else. Anything not listed fails with EPERM: no file is created or
// opened for writing, no socket, no program or process is started, no signal
// reaches another process, no tracing, mounting, namespaces or change of
// user. Built in the child itself: some checks name its own process id.
#include "user_code_check.hpp"
#include "user_code_confine.hpp"

#ifdef VANTOREL_USER_CODE_SANDBOX

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <initializer_list>
#include <iterator>

namespace vantorel::library::user_code {
namespace {

#if defined(__x86_64__)
constexpr std::uint32_t native_arch = AUDIT_ARCH_X86_64;
#else
constexpr std::uint32_t native_arch = AUDIT_ARCH_AARCH64;
#endif

// Numbers from 424 on are the same on every architecture; older headers lack some.
#ifndef __NR_io_uring_setup
#define __NR_io_uring_setup 425
#define __NR_io_uring_enter 426
#define __NR_io_uring_register 427
#endif
#ifndef __NR_clone3
#define __NR_clone3 435
#endif
#ifndef __NR_close_range
#define __NR_close_range 436
#endif
#ifndef __NR_openat2
#define __NR_openat2 437
#endif
#ifndef __NR_faccessat2
#define __NR_faccessat2 439
#endif
#ifndef SECCOMP_FILTER_FLAG_SPEC_ALLOW
#define SECCOMP_FILTER_FLAG_SPEC_ALLOW (1UL << 2)
#endif
#ifndef PR_SET_VMA
#define PR_SET_VMA 0x53564d41
#endif
#ifndef F_GET_SEALS
#define F_GET_SEALS 1034
#endif

constexpr std::uint32_t allow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t refuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
// clone3 passes its flags in memory the filter cannot read: libraries fall back to clone.
constexpr std::uint32_t absent = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
constexpr std::uint32_t kill_process = SECCOMP_RET_KILL_PROCESS;

constexpr std::uint32_t arg_low(int i) { return (std::uint32_t)(offsetof(struct seccomp_data, args) + 8 * i); }
constexpr std::uint32_t arg_high(int i) { return arg_low(i) + 4; }  // little-endian on both architectures

// Calls that only compute, wait, read what is already open or look at the
// process itself.
constexpr int plain_calls[] = {
    __NR_read, __NR_write, __NR_futex, __NR_munmap, __NR_mprotect, __NR_brk, __NR_mremap,
    __NR_close, __NR_lseek, __NR_fstat, __NR_newfstatat, __NR_statx, __NR_readv, __NR_writev, __NR_pread64,
    __NR_preadv, __NR_getdents64, __NR_readlinkat, __NR_faccessat, __NR_faccessat2, __NR_getcwd, __NR_fstatfs,
    __NR_statfs, __NR_dup, __NR_dup3, __NR_close_range, __NR_mincore, __NR_membarrier, __NR_fadvise64,
    __NR_readahead, __NR_set_robust_list, __NR_get_robust_list, __NR_restart_syscall, __NR_sched_yield,
    __NR_sched_getaffinity, __NR_sched_getparam, __NR_sched_getscheduler, __NR_sched_get_priority_max,
    __NR_sched_get_priority_min, __NR_getcpu, __NR_nanosleep, __NR_clock_nanosleep, __NR_clock_gettime,
    __NR_clock_getres, __NR_gettimeofday, __NR_exit, __NR_exit_group, __NR_rt_sigaction, __NR_rt_sigprocmask,
    __NR_rt_sigreturn, __NR_rt_sigpending, __NR_rt_sigsuspend, __NR_sigaltstack, __NR_getpid, __NR_gettid,
    __NR_getppid, __NR_getuid, __NR_geteuid, __NR_getgid, __NR_getegid, __NR_getresuid, __NR_getresgid,
    __NR_getgroups, __NR_getpgid, __NR_getsid, __NR_getrandom, __NR_uname, __NR_sysinfo, __NR_getrusage,
    __NR_times, __NR_getpriority, __NR_set_tid_address, __NR_ppoll, __NR_pselect6, __NR_getrlimit,
    // An anonymous pipe reaches nothing outside; the sanitizer runtime tests
    // whether memory is readable by writing it to one.
    __NR_pipe2,
#ifdef __NR_rseq
    __NR_rseq,
#endif
#if defined(__x86_64__)
    __NR_stat, __NR_lstat, __NR_access, __NR_readlink, __NR_getdents, __NR_dup2, __NR_time, __NR_poll,
    __NR_select, __NR_getpgrp, __NR_pipe,
#endif
};

// madvise advice that concerns only the caller's own pages. Left out: the
// ones that poison or take pages offline for the whole machine (HWPOISON,
// SOFT_OFFLINE), merge pages across processes (MERGEABLE) or punch holes in a
// file (REMOVE).
constexpr std::uint32_t harmless_advice[] = {
    0 /* NORMAL */,        1 /* RANDOM */,       2 /* SEQUENTIAL */,     3 /* WILLNEED */,
    4 /* DONTNEED */,      8 /* FREE */,         10 /* DONTFORK */,      11 /* DOFORK */,
    13 /* UNMERGEABLE */,  14 /* HUGEPAGE */,    15 /* NOHUGEPAGE */,    16 /* DONTDUMP */,
    17 /* DODUMP */,       18 /* WIPEONFORK */,  19 /* KEEPONFORK */,    20 /* COLD */,
    21 /* PAGEOUT */,      22 /* POPULATE_READ */, 23 /* POPULATE_WRITE */, 24 /* DONTNEED_LOCKED */,
    25 /* COLLAPSE */,     102 /* GUARD_INSTALL */, 103 /* GUARD_REMOVE */};

constexpr int absent_calls[] = {__NR_clone3, __NR_openat2, __NR_io_uring_setup, __NR_io_uring_enter,
                                __NR_io_uring_register};

class Program {
public:
    std::vector<sock_filter> code;

    void load(std::uint32_t offset) { code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
    void ret(std::uint32_t value) { code.push_back(BPF_STMT(BPF_RET | BPF_K, value)); }
    void jeq(std::uint32_t k, std::uint8_t yes, std::uint8_t no) {
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, yes, no));
    }
    void jge(std::uint32_t k, std::uint8_t yes, std::uint8_t no) {
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, k, yes, no));
    }
    void jset(std::uint32_t k, std::uint8_t yes, std::uint8_t no) {
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, k, yes, no));
    }
    void mask(std::uint32_t k) { code.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, k)); }

    // Syscall `nr` gets `verdict`.
    void answer(int nr, std::uint32_t verdict) {
        jeq((std::uint32_t)nr, 0, 1);
        ret(verdict);
    }

    // A check of syscall `nr` whose body decides by returning on every path;
    // any other syscall jumps past it with its number still loaded.
    template <typename Body>
    void check(int nr, Body body) {
        std::size_t at = code.size();
        jeq((std::uint32_t)nr, 0, 0);
        body();
        code[at].jf = (std::uint8_t)(code.size() - at - 1);
    }

    // The low word of argument `arg` is one of `values`.
    void value_in(int arg, std::initializer_list<std::uint32_t> values) { value_in(arg, values.begin(), values.end()); }
    void value_in(int arg, const std::uint32_t* begin, const std::uint32_t* end) {
        load(arg_low(arg));
        std::uint8_t k = (std::uint8_t)(end - begin), i = 0;
        for (const std::uint32_t* v = begin; v != end; ++v) jeq(*v, (std::uint8_t)(k - i++), 0);
        ret(refuse);
        ret(allow);
    }
};

// A file may be opened for reading only: no write access, no creating or truncating.
void read_only_open(Program& p, int flags_arg) {
    p.load(arg_low(flags_arg));
    p.jset(O_ACCMODE | O_CREAT | O_TRUNC | (O_TMPFILE & ~O_DIRECTORY), 0, 1);
    p.ret(refuse);
    p.ret(allow);
}

// A writable shared mapping of a file writes to it; private and anonymous ones do not.
void no_shared_writable_file_map(Program& p) {
    p.load(arg_low(3));
    p.jset(MAP_ANONYMOUS, 4, 0);
    p.jset(MAP_SHARED, 0, 3);
    p.load(arg_low(2));
    p.jset(PROT_WRITE, 0, 1);
    p.ret(refuse);
    p.ret(allow);
}

// Threads may start (numpy and Arrow start pools); processes and namespaces may not.
void threads_only(Program& p) {
    constexpr std::uint32_t namespaces = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC |
                                         CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;
    p.load(arg_low(0));
    p.mask(CLONE_THREAD | namespaces);
    p.jeq(CLONE_THREAD, 0, 1);
    p.ret(allow);
    p.ret(refuse);
}

// The limits of this process may be read, and of them only the number of
// open files set: the child lowers it (its hard limit too) before the text
// runs, and without a privilege no process raises a hard limit.
void own_limits_only(Program& p, std::uint32_t pid) {
    p.load(arg_low(0));
    p.jeq(0, 1, 0);
    p.jeq(pid, 0, 7);
    p.load(arg_low(2));
    p.jeq(0, 0, 2);
    p.load(arg_high(2));
    p.jeq(0, 2, 0);
    p.load(arg_low(1));
    p.jeq(RLIMIT_NOFILE, 0, 1);
    p.ret(allow);
    p.ret(refuse);
}

Program filter_program(std::uint32_t request_socket, std::uint32_t notice_socket) {
    const std::uint32_t pid = (std::uint32_t)getpid();
    Program p;
    p.load(offsetof(struct seccomp_data, arch));
    p.jeq(native_arch, 1, 0);
    p.ret(kill_process);  // a call through another ABI (i386 on x86-64)
    p.load(offsetof(struct seccomp_data, nr));
#if defined(__x86_64__)
    p.jge(0x40000000u, 0, 1);  // the x32 ABI
    p.ret(kill_process);
#endif
    for (int nr : plain_calls) p.answer(nr, allow);
    for (int nr : absent_calls) p.answer(nr, absent);
    p.check(__NR_mmap, [&] { no_shared_writable_file_map(p); });
    // The kernel reads the advice as an int: its low word.
    p.check(__NR_madvise, [&] { p.value_in(2, std::begin(harmless_advice), std::end(harmless_advice)); });
    p.check(__NR_openat, [&] { read_only_open(p, 2); });
#if defined(__x86_64__)
    p.check(__NR_open, [&] { read_only_open(p, 1); });
#endif
    p.check(__NR_clone, [&] { threads_only(p); });
    // Signals to the child itself only (raise(), abort(), Python's os.kill(os.getpid(), ...)).
    p.check(__NR_kill, [&] { p.value_in(0, {pid}); });
    p.check(__NR_tgkill, [&] { p.value_in(0, {pid}); });
    // A waiting child takes its call's files from the host's socket and hands
    // the status pipe to the helper; both sockets are closed before the text runs.
    p.check(__NR_recvmsg, [&] { p.value_in(0, {request_socket}); });
    p.check(__NR_sendmsg, [&] { p.value_in(0, {notice_socket}); });
    p.check(__NR_prlimit64, [&] { own_limits_only(p, pid); });
    // No lock owner that signals another process (F_SETOWN), no leases, no seals.
    p.check(__NR_fcntl, [&] {
        p.value_in(1, {F_DUPFD, F_GETFD, F_SETFD, F_GETFL, F_SETFL, F_GETLK, F_DUPFD_CLOEXEC, F_GET_SEALS,
                       F_OFD_GETLK});
    });
    // Terminal queries only; typing into a terminal (TIOCSTI) runs commands in its shell.
    p.check(__NR_ioctl, [&] { p.value_in(1, {TCGETS, TIOCGWINSZ, FIONREAD, FIONBIO, FIOCLEX, FIONCLEX}); });
    p.check(__NR_prctl, [&] {
        p.value_in(0, {PR_SET_NAME, PR_GET_NAME, PR_GET_DUMPABLE, PR_GET_SECCOMP, PR_GET_NO_NEW_PRIVS,
                       (std::uint32_t)PR_SET_VMA});
    });
    p.ret(refuse);
    return p;
}

}  // namespace

int install_syscall_filter(int request_socket, int notice_socket) {
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
    Program program = filter_program((std::uint32_t)request_socket, (std::uint32_t)notice_socket);
    sock_fprog prog{(unsigned short)program.code.size(), program.code.data()};
    // Without SPEC_ALLOW older kernels also switch on a costly speculation mitigation.
    if (syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_SPEC_ALLOW, &prog) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0) return 0;
    if (errno != ENOSYS) return errno;
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0 ? 0 : errno;
}

}  // namespace vantorel::library::user_code

#endif
