#include "user_code_guard.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <exception>
#include <mutex>
#include <string_view>
#include <unordered_set>
#include <vector>

#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#define VANTOREL_SYSCALL_FILTER 1
#endif

namespace vantorel::library {
namespace {

thread_local int guard_depth = 0;
bool hook_installed = false;

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// ---------------------------------------------------------------------------
// The audit hook: the Python-level events that create or change files, start
// processes or threads, open sockets, load native code or unpickle.

bool writes(PyObject* mode, PyObject* flags) {
    if (mode && PyUnicode_Check(mode)) {
        const char* text = PyUnicode_AsUTF8(mode);
        if (!text) {
            PyErr_Clear();
            return true;
        }
        for (const char* c = text; *c; ++c)
            if (*c == 'w' || *c == 'a' || *c == 'x' || *c == '+') return true;
        return false;
    }
    if (flags && PyLong_Check(flags)) {
        long value = PyLong_AsLong(flags);
        if (value == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return true;
        }
        return (value & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND)) != 0;
    }
    return false;
}

// Reading stays allowed (imports and time-zone data read files), and so do
// listing directories and marshal (the import system does both).
bool refused_event(std::string_view event, PyObject* args) {
    // Replacing a function's code or an object's class: the text cannot write
    // either name itself; library code that would do it for it is refused here.
    // (Defaults stay: namedtuple sets those of the __new__ it has just made.)
    if (event == "object.__setattr__" || event == "object.__delattr__") {
        if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) < 2) return false;
        PyObject* name = PyTuple_GET_ITEM(args, 1);
        return PyUnicode_Check(name) && (PyUnicode_CompareWithASCIIString(name, "__code__") == 0 ||
                                         PyUnicode_CompareWithASCIIString(name, "__class__") == 0);
    }
    if (event == "open") {
        PyObject* mode = PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 1 ? PyTuple_GET_ITEM(args, 1) : nullptr;
        PyObject* flags = PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 2 ? PyTuple_GET_ITEM(args, 2) : nullptr;
        return writes(mode, flags);
    }
    if (starts_with(event, "os.")) return event != "os.listdir" && event != "os.scandir";
    static const std::string_view prefixes[] = {
        "subprocess.", "shutil.", "socket.", "ctypes.", "pickle.", "tempfile.", "sqlite3.",
        "mmap.", "webbrowser.", "urllib.", "http.", "ftplib.", "smtplib.", "telnetlib.", "poplib.",
        "imaplib.", "nntplib.", "fcntl.", "resource.", "pty.", "winreg.", "msvcrt.", "_winapi.",
        "signal.", "gc.", "syslog."};
    for (std::string_view prefix : prefixes)
        if (starts_with(event, prefix)) return true;
    static const std::unordered_set<std::string_view> exact = {
        "sys.addaudithook", "sys.settrace", "sys.setprofile", "code.__new__", "builtins.input",
        "builtins.breakpoint", "cpython.run_file", "cpython.run_command", "cpython.run_module",
        "setopencodehook",
        // a thread that the text starts (the event of 3.12, and of 3.13 on)
        "_thread.start_new_thread", "_thread.start_joinable_thread"};
    return exact.count(event) > 0;
}

bool user_code_on_stack() {
    PyFrameObject* frame = PyThreadState_GetFrame(PyThreadState_Get());
    while (frame) {
        PyCodeObject* code = PyFrame_GetCode(frame);
        bool ours = is_user_code(code);
        Py_DECREF(code);
        if (ours) {
            Py_DECREF(frame);
            return true;
        }
        PyFrameObject* back = PyFrame_GetBack(frame);
        Py_DECREF(frame);
        frame = back;
    }
    return false;
}

int audit_hook(const char* event, PyObject* args, void*) {
    if (!refused_event(event, args)) return 0;
    if (guard_depth == 0 && !user_code_on_stack()) return 0;
    PyErr_Format(PyExc_PermissionError, "'%s' is not allowed in user code", event);
    return -1;
}

void install_audit_guard() {
    if (hook_installed) return;
    if (PySys_AddAuditHook(audit_hook, nullptr) < 0) throw_error_already_set();
    hook_installed = true;
}

// ---------------------------------------------------------------------------
// The syscall filter of the guarded thread. Native code (Arrow, libxml2,
// libxslt, HDF5, ...) writes without any audit event; the kernel sees it.

#ifdef VANTOREL_SYSCALL_FILTER

#if defined(__x86_64__)
constexpr unsigned int filter_arch = AUDIT_ARCH_X86_64;
#else
constexpr unsigned int filter_arch = AUDIT_ARCH_AARCH64;
#endif

// Numbers from 424 on are the same on every architecture; older headers lack some.
#ifndef __NR_pidfd_send_signal
#define __NR_pidfd_send_signal 424
#endif
#ifndef __NR_io_uring_setup
#define __NR_io_uring_setup 425
#define __NR_io_uring_enter 426
#define __NR_io_uring_register 427
#endif
#ifndef __NR_open_tree
#define __NR_open_tree 428
#define __NR_move_mount 429
#define __NR_fsopen 430
#define __NR_fsconfig 431
#define __NR_fsmount 432
#define __NR_fspick 433
#endif
#ifndef __NR_pidfd_open
#define __NR_pidfd_open 434
#endif
#ifndef __NR_clone3
#define __NR_clone3 435
#endif
#ifndef __NR_openat2
#define __NR_openat2 437
#endif
#ifndef __NR_pidfd_getfd
#define __NR_pidfd_getfd 438
#endif
#ifndef __NR_mount_setattr
#define __NR_mount_setattr 442
#endif
#ifndef __NR_fchmodat2
#define __NR_fchmodat2 452
#endif

constexpr std::uint32_t refuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
constexpr std::uint32_t absent = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
constexpr std::uint32_t write_flags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | (O_TMPFILE & ~O_DIRECTORY);

constexpr std::uint32_t arg_low(int i) { return (std::uint32_t)(offsetof(struct seccomp_data, args) + 8 * i); }
constexpr std::uint32_t arg_high(int i) { return arg_low(i) + 4; }  // little-endian on both architectures

// Calls refused outright: they create, change or remove files and folders,
// start programs, open sockets, signal or inspect other processes, or change
// the whole process (its folder, its mask, mounts, the machine).
const std::vector<int>& refused_syscalls() {
    static const std::vector<int> numbers = {
        __NR_execve, __NR_execveat, __NR_unlinkat, __NR_renameat, __NR_renameat2, __NR_mkdirat,
        __NR_linkat, __NR_symlinkat, __NR_mknodat, __NR_fchmod, __NR_fchmodat, __NR_fchmodat2,
        __NR_fchown, __NR_fchownat, __NR_truncate, __NR_utimensat, __NR_setxattr, __NR_lsetxattr,
        __NR_fsetxattr, __NR_removexattr, __NR_lremovexattr, __NR_fremovexattr, __NR_chdir, __NR_fchdir,
        __NR_chroot, __NR_pivot_root, __NR_mount, __NR_umount2, __NR_open_tree, __NR_move_mount,
        __NR_fsopen, __NR_fsconfig, __NR_fsmount, __NR_fspick, __NR_mount_setattr, __NR_swapon,
        __NR_swapoff, __NR_reboot, __NR_kexec_load, __NR_kexec_file_load, __NR_init_module,
        __NR_finit_module, __NR_delete_module, __NR_acct, __NR_quotactl, __NR_settimeofday,
        __NR_clock_settime, __NR_adjtimex, __NR_clock_adjtime, __NR_sethostname, __NR_setdomainname,
        __NR_umask, __NR_ptrace, __NR_process_vm_readv, __NR_process_vm_writev, __NR_kill, __NR_tkill,
        __NR_rt_sigqueueinfo, __NR_rt_tgsigqueueinfo, __NR_pidfd_open, __NR_pidfd_send_signal,
        __NR_pidfd_getfd, __NR_setns, __NR_unshare, __NR_bpf, __NR_open_by_handle_at, __NR_socket,
        __NR_socketpair, __NR_connect, __NR_bind, __NR_listen, __NR_accept, __NR_accept4,
#ifdef __NR_fork
        __NR_fork, __NR_vfork, __NR_creat, __NR_unlink, __NR_rename, __NR_mkdir, __NR_rmdir, __NR_link,
        __NR_symlink, __NR_mknod, __NR_chmod, __NR_chown, __NR_lchown, __NR_utime, __NR_utimes,
        __NR_futimesat,
#endif
    };
    return numbers;
}

// Calls answered as missing, so that libraries fall back to the calls above:
// clone3 (whose flags the filter cannot read), openat2, io_uring.
const std::vector<int>& absent_syscalls() {
    static const std::vector<int> numbers = {__NR_clone3, __NR_openat2, __NR_io_uring_setup,
                                             __NR_io_uring_enter, __NR_io_uring_register};
    return numbers;
}

class Program {
public:
    void load(std::uint32_t offset) { code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
    void ret(std::uint32_t value) { code_.push_back(BPF_STMT(BPF_RET | BPF_K, value)); }
    void jump_eq(std::uint32_t value, std::uint8_t yes, std::uint8_t no) {
        code_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, yes, no));
    }
    void jump_ge(std::uint32_t value, std::uint8_t yes, std::uint8_t no) {
        code_.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, value, yes, no));
    }
    void jump_set(std::uint32_t bits, std::uint8_t yes, std::uint8_t no) {
        code_.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, bits, yes, no));
    }
    // syscall `nr` returns `value`.
    void answer(int nr, std::uint32_t value) {
        jump_eq((std::uint32_t)nr, 0, 1);
        ret(value);
    }
    // syscall `nr` is refused when argument `arg` has any of `bits`.
    void refuse_flags(int nr, int arg, std::uint32_t bits) {
        std::size_t at = begin(nr);
        load(arg_low(arg));
        jump_set(bits, 0, 1);
        end(at);
    }
    // syscall `nr` is allowed only when argument `arg` has all of `bits`.
    void require_flags(int nr, int arg, std::uint32_t bits) {
        std::size_t at = begin(nr);
        load(arg_low(arg));
        code_.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, bits));
        jump_eq(bits, 1, 0);
        end(at);
    }
    // syscall `nr` is allowed only when the low word of argument `arg` equals `value`.
    void require_value(int nr, int arg, std::uint32_t value) {
        std::size_t at = begin(nr);
        load(arg_low(arg));
        jump_eq(value, 1, 0);
        end(at);
    }
    // syscall `nr` is refused when the low word of argument `arg` equals `value`.
    void refuse_value(int nr, int arg, std::uint32_t value) {
        std::size_t at = begin(nr);
        load(arg_low(arg));
        jump_eq(value, 0, 1);
        end(at);
    }
    // syscall `nr` is allowed only when argument `arg` (a pointer) is null.
    void require_null(int nr, int arg) {
        std::size_t at = begin(nr);
        load(arg_low(arg));
        jump_eq(0, 0, 2);
        load(arg_high(arg));
        jump_eq(0, 1, 0);
        end(at);
    }
    sock_fprog program() { return {(unsigned short)code_.size(), code_.data()}; }

private:
    // A check of one syscall: its test falls through to the verdict "refused" or
    // jumps one further to "allowed"; for any other syscall the first jump skips
    // the whole check. Each check ends in a verdict: the number must be loaded
    // again before the next one.
    std::size_t begin(int nr) {
        jump_eq((std::uint32_t)nr, 0, 0);  // the skip is set by end()
        return code_.size() - 1;
    }
    void end(std::size_t at) {
        ret(refuse);
        ret(SECCOMP_RET_ALLOW);
        code_[at].jf = (std::uint8_t)(code_.size() - at - 1);
    }

    std::vector<sock_filter> code_;
};

// Built for each thread: it names this process, which a fork may have changed.
Program filter_program() {
    Program p;
    {
        p.load(offsetof(struct seccomp_data, arch));
        p.jump_eq(filter_arch, 1, 0);
        p.ret(refuse);  // a call through another ABI (i386 on x86-64)
        const std::uint32_t nr = offsetof(struct seccomp_data, nr);
        p.load(nr);
#if defined(__x86_64__)
        p.jump_ge(0x40000000u, 0, 1);  // the x32 ABI
        p.ret(refuse);
#endif
        for (int number : refused_syscalls()) p.answer(number, refuse);
        for (int number : absent_syscalls()) p.answer(number, absent);
        p.refuse_flags(__NR_openat, 2, write_flags);
        p.load(nr);
#ifdef __NR_open
        p.refuse_flags(__NR_open, 1, write_flags);
        p.load(nr);
#endif
        // A thread may be started (libraries start pools); it inherits this filter. A process may not.
        p.require_flags(__NR_clone, 0, CLONE_THREAD);
        p.load(nr);
        p.require_value(__NR_tgkill, 0, (std::uint32_t)getpid());
        p.load(nr);
        p.require_null(__NR_prlimit64, 2);
        p.load(nr);
        // Typing into the terminal runs commands in the shell that owns it.
        p.refuse_value(__NR_ioctl, 1, (std::uint32_t)TIOCSTI);
        p.ret(SECCOMP_RET_ALLOW);
    }
    return p;
}

// Installs the filter on the calling thread only; returns 0 or an errno.
int install_syscall_filter() {
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
    Program program = filter_program();
    sock_fprog prog = program.program();
    if (syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0) return 0;
    if (errno != ENOSYS) return errno;
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0 ? 0 : errno;
}

#else

int install_syscall_filter() { return ENOSYS; }

#endif

// ---------------------------------------------------------------------------
// The guarded threads. Installing the filter costs the kernel most of a
// millisecond, so a thread is filtered once and then kept for later texts:
// each text gets a thread state, a context and a guard of its own on it.

struct Job {
    const std::function<void()>* body;
    PyInterpreterState* interp;
    PyObject* context;  // borrowed: the caller holds it
    std::exception_ptr error;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    unsigned long thread_id = 0;  // set once the thread holds the GIL
};

struct Worker {
    std::mutex mutex;
    std::condition_variable wake;
    Job* job = nullptr;
    int filter_errno = 0;
};

// Idle workers of this process. A forked child keeps none of the parent's threads.
pthread_mutex_t pool_mutex = PTHREAD_MUTEX_INITIALIZER;
std::vector<Worker*>* idle_workers = nullptr;

void pool_lock() { pthread_mutex_lock(&pool_mutex); }
void pool_unlock() { pthread_mutex_unlock(&pool_mutex); }
void pool_reset_in_child() {
    pthread_mutex_init(&pool_mutex, nullptr);
    idle_workers = new std::vector<Worker*>();  // the parent's workers are not here; their records leak
}

class Depth {
public:
    Depth() { ++guard_depth; }
    ~Depth() { --guard_depth; }
};

void run_body(Job& job, int filter_errno) {
    if (filter_errno) {
        raise_error(PyExc_PermissionError, "User code cannot run here: the system refused its syscall filter (%s)",
                    std::strerror(filter_errno));
    }
    if (PyContext_Enter(job.context) < 0) throw_error_already_set();
    try {
        Depth depth;
        (*job.body)();
    } catch (...) {
        PyContext_Exit(job.context);
        throw;
    }
    if (PyContext_Exit(job.context) < 0) throw_error_already_set();
}

void run_job(Job& job, int filter_errno) {
    PyThreadState* state = PyThreadState_New(job.interp);
    PyEval_RestoreThread(state);
    {
        std::lock_guard<std::mutex> lock(job.mutex);
        job.thread_id = PyThread_get_thread_ident();
    }
    try {
        run_body(job, filter_errno);
    } catch (...) {
        job.error = std::current_exception();
    }
    PyThreadState_Clear(state);
    PyThreadState_DeleteCurrent();
    // Notified under the lock: once it is released the caller may return, and the job is gone.
    std::lock_guard<std::mutex> lock(job.mutex);
    job.done = true;
    job.finished.notify_all();
}

void* worker_main(void* arg) {
    Worker& worker = *static_cast<Worker*>(arg);
#ifdef VANTOREL_SYSCALL_FILTER
    prctl(PR_SET_NAME, "vantorel-user", 0, 0, 0);
#endif
    worker.filter_errno = install_syscall_filter();
    for (;;) {
        Job* job;
        {
            std::unique_lock<std::mutex> lock(worker.mutex);
            worker.wake.wait(lock, [&] { return worker.job != nullptr; });
            job = worker.job;
        }
        run_job(*job, worker.filter_errno);
        {
            std::lock_guard<std::mutex> lock(worker.mutex);
            worker.job = nullptr;
        }
        pool_lock();
        idle_workers->push_back(&worker);
        pool_unlock();
    }
}

// An idle worker, or a new one.
Worker* acquire_worker() {
    static bool registered = [] {
        idle_workers = new std::vector<Worker*>();
        return pthread_atfork(pool_lock, pool_unlock, pool_reset_in_child) == 0;
    }();
    (void)registered;
    pool_lock();
    Worker* worker = nullptr;
    if (!idle_workers->empty()) {
        worker = idle_workers->back();
        idle_workers->pop_back();
    }
    pool_unlock();
    if (worker) return worker;
    worker = new Worker();
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 16u << 20);  // deep recursion in the text as on a main thread
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int started = pthread_create(&thread, &attributes, worker_main, worker);
    pthread_attr_destroy(&attributes);
    if (started != 0) {
        delete worker;
        raise_error(PyExc_RuntimeError, "can't start new thread");
    }
    return worker;
}

// Waits for the job with the GIL released. Every tenth of a second the waiting
// thread takes the GIL to run signal handlers; an exception they raise
// (KeyboardInterrupt) is raised in the guarded thread, and kept in case that
// thread finishes without seeing it.
nb::object wait_for(Job& job) {
    nb::object interrupt;
    PyThreadState* saved = PyEval_SaveThread();
    std::unique_lock<std::mutex> lock(job.mutex);
    while (!job.done) {
        if (job.finished.wait_for(lock, std::chrono::milliseconds(100), [&] { return job.done; })) break;
        unsigned long target = job.thread_id;
        lock.unlock();
        PyEval_RestoreThread(saved);
        if (PyErr_CheckSignals() < 0) {
            PyObject* raised = PyErr_Occurred();
            if (target && !interrupt.is_valid()) PyThreadState_SetAsyncExc(target, raised);
            PyObject *type, *value, *traceback;
            PyErr_Fetch(&type, &value, &traceback);
            PyErr_NormalizeException(&type, &value, &traceback);
            if (!interrupt.is_valid() && value) interrupt = nb::borrow(value);
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(traceback);
        }
        saved = PyEval_SaveThread();
        lock.lock();
    }
    lock.unlock();
    PyEval_RestoreThread(saved);
    return interrupt;
}

}  // namespace

bool guard_active() { return guard_depth > 0; }

bool is_user_code(PyCodeObject* code) {
    return PyUnicode_Check(code->co_filename) &&
           PyUnicode_CompareWithASCIIString(code->co_filename, user_code_filename) == 0;
}

void run_guarded(const std::function<void()>& body) {
    install_audit_guard();
#if PY_VERSION_HEX >= 0x030D0000
    bool finalizing = Py_IsFinalizing();
#else
    bool finalizing = _Py_IsFinalizing();
#endif
    if (finalizing) raise_error(PyExc_RuntimeError, "User code cannot run while the interpreter shuts down");
    nb::object context = steal_or_throw(PyContext_CopyCurrent());
    Job job;
    job.body = &body;
    job.interp = PyThreadState_GetInterpreter(PyThreadState_Get());
    job.context = context.ptr();

    Worker* worker = acquire_worker();
    {
        std::lock_guard<std::mutex> lock(worker->mutex);
        worker->job = &job;
    }
    worker->wake.notify_one();
    nb::object interrupt = wait_for(job);
    if (job.error) std::rethrow_exception(job.error);
    if (interrupt.is_valid()) {
        PyErr_SetObject((PyObject*)Py_TYPE(interrupt.ptr()), interrupt.ptr());
        throw_error_already_set();
    }
}

}  // namespace vantorel::library
