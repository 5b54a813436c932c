// What loading the core does to the process: Kedro's own logging is turned
// down to warnings through a configuration file that only this user can change.
#include "core.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace vantorel::core {
namespace {

constexpr const char silent_logging[] =
    "version: 1\ndisable_existing_loggers: False\nloggers:\n  kedro:\n    level: WARNING\n";

[[noreturn]] void raise_os_error(const std::string& path) {
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw_error_already_set();
}

void write_all(int fd, const std::string& path) {
    const char* data = silent_logging;
    std::size_t left = sizeof(silent_logging) - 1;
    while (left) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int saved = errno;
            ::close(fd);
            errno = saved;
            raise_os_error(path);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::close(fd) < 0) raise_os_error(path);
}

// A file or folder in the shared temporary folder is trusted only when it is
// ours and nobody else can change it: Kedro's logging configuration can name
// callables to run.
bool owned_and_private(const struct stat& st, bool folder) {
    if (st.st_uid != ::geteuid()) return false;
    if (folder) return S_ISDIR(st.st_mode) && (st.st_mode & 077) == 0;
    return S_ISREG(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string fs_text(nb::handle path) {
    nb::object encoded = steal_or_throw(PyUnicode_EncodeFSDefault(str_of(path).ptr()));
    return std::string(PyBytes_AS_STRING(encoded.ptr()), PyBytes_GET_SIZE(encoded.ptr()));
}

// Creates the file only if it does not exist, never through a symbolic link;
// returns false when something already stands there.
bool create_exclusively(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST) return false;
        raise_os_error(path);
    }
    write_all(fd, path);
    return true;
}

// Writes the configuration into an owner-only folder of this user beside the
// shared file, for when the shared file belongs to someone else. The folder
// vantorel-<uid> is reused when it is ours and private; when someone else
// planted it (another owner, open modes, a link), a fresh folder with a unique
// name is made instead, so that nobody can make the import fail.
nb::object private_config(nb::handle temp_dir) {
    nb::object temp = import_module("pathlib").attr("Path")(temp_dir);
    std::string uid = std::to_string(::geteuid());
    nb::object folder = temp / nb::str(("vantorel-" + uid).c_str());
    std::string folder_text = fs_text(folder);
    bool usable = ::mkdir(folder_text.c_str(), 0700) == 0;
    if (!usable) {
        if (errno != EEXIST) raise_os_error(folder_text);
        struct stat st;
        if (::lstat(folder_text.c_str(), &st) < 0) raise_os_error(folder_text);
        usable = owned_and_private(st, true);
    }
    if (!usable) {
        std::string pattern = fs_text(temp / nb::str(("vantorel-" + uid + "-XXXXXX").c_str()));
        if (!::mkdtemp(pattern.data())) raise_os_error(pattern);
        nb::object made = steal_or_throw(PyUnicode_DecodeFSDefault(pattern.c_str()));
        folder = import_module("pathlib").attr("Path")(made);
    }
    nb::object file = folder / nb::str("kedro_silent_logging.yml");
    std::string file_text = fs_text(file);
    int fd = ::open(file_text.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) raise_os_error(file_text);
    write_all(fd, file_text);
    return file;
}

}  // namespace

void silence_kedro_logging(nb::module_& m) {
    nb::object environ = import_module("os").attr("environ");
    if (PySequence_Contains(environ.ptr(), nb::str("KEDRO_LOGGING_CONFIG").ptr()) != 0) {
        if (PyErr_Occurred()) throw_error_already_set();
        return;
    }
    nb::object tf = import_module("tempfile");
    m.attr("_tf") = tf;
    nb::object temp_dir = tf.attr("gettempdir")();
    nb::object log_cfg = import_module("pathlib").attr("Path")(temp_dir) / nb::str("kedro_silent_logging.yml");
    std::string path = fs_text(log_cfg);
    if (!create_exclusively(path)) {
        struct stat st;
        if (::lstat(path.c_str(), &st) < 0) raise_os_error(path);
        if (!owned_and_private(st, false)) log_cfg = private_config(temp_dir);
    }
    m.attr("_log_cfg") = log_cfg;
    environ["KEDRO_LOGGING_CONFIG"] = str_of(log_cfg);
}

}  // namespace vantorel::core
