// Landlock for a user-code child: it may read the interpreter's and the
// installed packages' folders and the few files computing needs, and nothing
// else; no file anywhere may be written, created or removed, no TCP port
// bound or connected, no signal sent outside the child. Kernels without
// Landlock leave the child to seccomp alone.
#include "user_code_check.hpp"
#include "user_code_wire.hpp"
#include "user_code_confine.hpp"

#ifdef VANTOREL_USER_CODE_SANDBOX

#include <fcntl.h>
#if __has_include(<linux/landlock.h>)
#include <linux/landlock.h>
#endif
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace vantorel::library::user_code {
namespace {

#ifndef __NR_landlock_create_ruleset
#define __NR_landlock_create_ruleset 444
#define __NR_landlock_add_rule 445
#define __NR_landlock_restrict_self 446
#endif
#ifndef LANDLOCK_CREATE_RULESET_VERSION
#define LANDLOCK_CREATE_RULESET_VERSION (1U << 0)
#endif
#ifndef LANDLOCK_RULE_PATH_BENEATH
#define LANDLOCK_RULE_PATH_BENEATH 1
#endif

// Access rights by the ABI version that introduced them (older headers lack the later ones).
constexpr std::uint64_t fs_rights_v1 = (1ULL << 13) - 1;  // execute ... make_sym
constexpr std::uint64_t fs_refer = 1ULL << 13;              // v2
constexpr std::uint64_t fs_truncate = 1ULL << 14;           // v3
constexpr std::uint64_t fs_ioctl_dev = 1ULL << 15;          // v5
constexpr std::uint64_t read_file = 1ULL << 2;
constexpr std::uint64_t read_dir = 1ULL << 3;
constexpr std::uint64_t net_tcp = (1ULL << 0) | (1ULL << 1);                // v4: bind, connect
constexpr std::uint64_t scope_all = (1ULL << 0) | (1ULL << 1);              // v6: abstract sockets, signals

struct RulesetAttr {
    std::uint64_t handled_access_fs, handled_access_net, scoped;
};

struct PathBeneath {
    std::uint64_t allowed_access;
    std::int32_t parent_fd;
} __attribute__((packed));

int abi_version() {
    long v = syscall(__NR_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return v < 0 ? 0 : (int)v;
}

// The ruleset's size tells the kernel which fields it knows.
Fd ruleset_for(int abi) {
    RulesetAttr attr{fs_rights_v1, 0, 0};
    if (abi >= 2) attr.handled_access_fs |= fs_refer;
    if (abi >= 3) attr.handled_access_fs |= fs_truncate;
    if (abi >= 5) attr.handled_access_fs |= fs_ioctl_dev;
    std::size_t size = sizeof(std::uint64_t);
    if (abi >= 4) {
        attr.handled_access_net = net_tcp;
        size = 2 * sizeof(std::uint64_t);
    }
    if (abi >= 6) {
        attr.scoped = scope_all;
        size = sizeof(RulesetAttr);
    }
    return Fd((int)syscall(__NR_landlock_create_ruleset, &attr, size, 0));
}

int add_read_rule(int ruleset, int fd, bool directory) {
    PathBeneath rule{directory ? (read_file | read_dir) : read_file, fd};
    return (int)syscall(__NR_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
}

}  // namespace

int restrict_reading(const std::vector<ReadOnlyPath>& readable) {
    int abi = abi_version();
    if (abi <= 0) return 0;  // not built into this kernel, or switched off
    Fd ruleset = ruleset_for(abi);
    if (!ruleset) return errno;
    for (const ReadOnlyPath& path : readable)
        if (add_read_rule(ruleset.get(), path.fd, path.directory) != 0) return errno;
    // The child's own /proc entry, opened here: /proc/self names whoever opens it.
    Fd own(open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (own && add_read_rule(ruleset.get(), own.get(), true) != 0) return errno;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
    if (syscall(__NR_landlock_restrict_self, ruleset.get(), 0) != 0) return errno;
    // The rule holds for this inode of the entry only, and procfs makes a new
    // one when the entry is looked up again after memory pressure reclaimed it:
    // as the working folder the entry stays, and so does the child's access.
    if (own && fchdir(own.get()) != 0) errno = 0;
    return 0;
}

}  // namespace vantorel::library::user_code

#endif
