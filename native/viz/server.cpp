// KedroVizServer's state, start, stop and URL. The child is `kedro viz run` on
// the loopback interface, in a session and process group of its own led by its
// guard (launch.cpp), with an environment stripped of secrets; stop kills that
// whole group and reaps it, and the guard kills it when this process dies.
#include "viz.hpp"

#include <sys/wait.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

namespace vantorel::viz {
namespace {

LazyAttr async_client{"httpx", "AsyncClient"};
LazyAttr limits_type{"httpx", "Limits"};
LazyAttr which{"shutil", "which"};
LazyAttr rmtree{"shutil", "rmtree"};
LazyAttr sleep{"time", "sleep"};
LazyAttr environ{"os", "environ"};
LazyAttr killpg{"os", "killpg"};
LazyAttr atexit_register{"atexit", "register"};
LazyAttr atexit_unregister{"atexit", "unregister"};
LazyAttr builtin_print{"builtins", "print"};

nb::object init(nb::handle self, nb::handle port, nb::handle custom_css) {
    checked_port(port);
    self.attr("port") = port;
    self.attr("process") = nb::none();
    self.attr("_atexit_registered") = false;
    self.attr("_ready") = false;
    self.attr("_custom_css") = truthy(custom_css) ? nb::borrow(custom_css) : module_attr(module_name, "DEFAULT_KEDRO_CUSTOM_CSS");
    self.attr("_project_path") = nb::none();
    self.attr("_stable_wrapper") = nb::none();
    self.attr("_client") = async_client(
        nb::arg("limits") = limits_type(nb::arg("max_connections") = 200, nb::arg("max_keepalive_connections") = 20));
    return nb::none();
}

// Names of environment variables that hold credentials; the server needs none.
// Words that mark a secret anywhere in the name (APIKEY, GITHUB_TOKEN), and
// short words that mark one only as a whole part of the name, split at every
// character that is not a letter or digit: MYSQL_PWD, GH_PAT, SENTRY_DSN,
// SLACK_WEBHOOK_URL, AZURE_STORAGE_CONNECTION_STRING, but not PATH or the
// shell's PWD (the working directory).
bool looks_secret(std::string name) {
    for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (const char* word : {"KEY", "TOKEN", "SECRET", "PASSWORD", "PASSWD", "PASSPHRASE", "CREDENTIAL", "AUTH",
                             "COOKIE", "PRIVATE", "CONNECTIONSTRING"})
        if (name.find(word) != std::string::npos) return true;
    if (name == "PWD") return false;
    std::vector<std::string> parts(1);
    for (char c : name) {
        bool alnum = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum) parts.back() += c;
        else if (!parts.back().empty()) parts.emplace_back();
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        if (part == "PWD" || part == "PAT" || part == "DSN" || part == "WEBHOOK") return true;
        if (part == "CONNECTION" && i + 1 < parts.size() && parts[i + 1].rfind("STRING", 0) == 0) return true;
    }
    return false;
}

// A value that holds a URL with user information (scheme://user:password@host),
// as database URLs, package index URLs and proxies carry their credentials.
bool holds_url_credentials(const std::string& value) {
    for (std::size_t at = value.find("://"); at != std::string::npos; at = value.find("://", at + 3)) {
        std::size_t start = at + 3;
        std::size_t end = value.find_first_of("/?# \t\n", start);
        if (value.find('@', start) < std::min(end, value.size())) return true;
    }
    return false;
}

nb::dict child_environment() {
    nb::dict env;
    nb::object items = environ.get().attr("items")();
    for (nb::handle item : items) {
        nb::object key = item[0], value = item[1];
        if (!nb::isinstance<nb::str>(key) || looks_secret(utf8_of(key))) continue;
        if (nb::isinstance<nb::str>(value) && holds_url_credentials(utf8_of(value))) continue;
        env[key] = value;
    }
    env["DO_NOT_TRACK"] = "1";
    env[server_marker] = "1";
    return env;
}

// The kedro command of the search path, else the one installed beside this
// interpreter (a host run as .venv/bin/python has no venv on its PATH).
nb::object find_kedro() {
    nb::object found = which("kedro");
    if (!found.is_none()) return found;
    nb::object scripts = import_module("sysconfig").attr("get_path")("scripts");
    if (scripts.is_none()) return found;
    return which("kedro", nb::arg("path") = scripts);
}

// While the server's group dies, this process adopts the members that lose
// their parent (a subreaper), so that it can reap them itself instead of
// leaving them defunct until the system's init gets to them, or for ever where
// the host runs as PID 1 of a container. Kept only for as long as the group
// takes to die; a process that already was a subreaper stays one.
class AdoptOrphans {
public:
    AdoptOrphans() {
#ifdef __linux__
        int previous = 0;
        if (::prctl(PR_GET_CHILD_SUBREAPER, &previous) == 0 && !previous)
            changed_ = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
#endif
    }
    ~AdoptOrphans() { release(); }
    AdoptOrphans(const AdoptOrphans&) = delete;
    AdoptOrphans& operator=(const AdoptOrphans&) = delete;
    void release() {
#ifdef __linux__
        if (changed_) ::prctl(PR_SET_CHILD_SUBREAPER, 0);
#endif
        changed_ = false;
    }

private:
    bool changed_ = false;
};

// Reaps this process's children of the group (the members it adopted) and
// waits, until the deadline, for the rest of the group to be reaped by its
// parent (the guard reaps what was orphaned while the server ran).
void reap_group(long group, std::chrono::steady_clock::time_point deadline) {
    if (group <= 1) return;  // -1 and 0 would mean any child of this process
    for (;;) {
        for (;;) {
            int status = 0;
            pid_t done = ::waitpid(static_cast<pid_t>(-group), &status, WNOHANG);
            if (done > 0 || (done < 0 && errno == EINTR)) continue;
            break;  // none ended yet, or none of ours (ECHILD)
        }
        if (!group_alive(group, true) || std::chrono::steady_clock::now() >= deadline) return;
        sleep(0.01);
    }
}

// Whether the recorded child still runs; asked without reaping it, so that its
// process ID stays reserved for the group kill that follows.
bool child_running(nb::handle process) {
    if (!process.attr("returncode").is_none()) return false;
    pid_t pid = static_cast<pid_t>(nb::cast<long>(process.attr("pid")));
    siginfo_t info{};
    int rc;
    do rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    while (rc < 0 && errno == EINTR);
    if (rc == 0) return info.si_pid == 0;
    // Not ours to ask (reaped elsewhere): the handle knows.
    return process.attr("poll")().is_none();
}

// Kills the child's whole process group and reaps what this process can: the
// child itself, and the members adopted while the group died.
void end_group(nb::handle process) {
    nb::object pid = process.attr("pid");
    // The child leads its own session, so its group ID is its process ID; the
    // group outlives the leader, so this also reaches servers it spawned. A
    // child already reaped by its handle may have left its ID to another
    // process: its group is signalled only while members of it still run.
    long group = nb::cast<long>(pid);
    AdoptOrphans adopt;
    if (process.attr("returncode").is_none() || group_alive(group)) {
        try {
            killpg(pid, static_cast<int>(SIGKILL));
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_OSError)) throw;
            try {
                process.attr("kill")();
            } catch (nb::python_error&) {
            }
        }
    }
    try {
        process.attr("wait")(nb::arg("timeout") = 2);
    } catch (nb::python_error&) {
    }
    // The rest of the group dies on its own schedule; within the same two
    // seconds, return only once none of it runs and none of it is left
    // unreaped. This process stays the subreaper until then: a process whose
    // leader thread is already a zombie may still have threads exiting, and
    // its children are handed on only when the last one ends.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    reap_group(group, deadline);
    adopt.release();
}

void end_child(nb::handle self, nb::handle process) {
    log.info("Stopping Kedro Viz server...");
    self.attr("_ready") = false;
    end_group(process);
    self.attr("process") = nb::none();
}

nb::object start(nb::handle self, nb::handle project_path) {
    nb::object generated;
    nb::object source = generated_project(project_path, generated);
    self.attr("_sync_wrapper")(source, generated.attr("files"));
    nb::object wrapper = self.attr("_ensure_stable_wrapper")();
    nb::object recorded = self.attr("process");
    if (!recorded.is_none()) {
        if (child_running(recorded)) {
            self.attr("_ready") = true;
            return nb::bool_(true);
        }
        // A recorded child that died is no server: what is left of its group
        // goes, and a new child is launched.
        log.warning("Kedro Viz server (pid %s) has exited; starting it again.", recorded.attr("pid"));
        self.attr("_ready") = false;
        end_group(recorded);
        self.attr("process") = nb::none();
    }
    nb::object port = self.attr("port");
    int number = checked_port(port);
    if (truthy(self.attr("_is_port_in_use")(port))) {
        log.warning("Port %d occupied, killing orphan processes...", number);
        self.attr("_kill_process_on_port")(port);
        sleep(0.3);
        // A port still held belongs to another program: kedro viz would move to
        // the next free port silently, and the probes would ask that program.
        if (truthy(self.attr("_is_port_in_use")(port))) {
            log.warning("Port %d is held by another program; Kedro Viz not started.", number);
            return nb::bool_(false);
        }
    }
    nb::object kedro = find_kedro();
    if (kedro.is_none()) {
        builtin_print("Kedro CLI not found. Cannot start Kedro Viz.");
        return nb::bool_(false);
    }
    if (!truthy(wrapper.attr("exists")())) {
        builtin_print(nb::str("Stable wrapper path {} does not exist.").format(str_of(wrapper)));
        return nb::bool_(false);
    }
    self.attr("_project_path") = wrapper;
    nb::str port_text = str_of(nb::int_(number));
    nb::list command;
    command.append(kedro);
    for (const char* part : {"viz", "run", "--port"}) command.append(nb::str(part));
    command.append(port_text);
    for (const char* part : {"--no-browser", "--host", "127.0.0.1", "--include-hooks", "--autoreload"})
        command.append(nb::str(part));
    try {
        nb::object child = launch_guarded(command, str_of(wrapper), child_environment());
        self.attr("process") = child;
        if (!truthy(self.attr("_atexit_registered"))) {
            atexit_register(self.attr("stop"));
            self.attr("_atexit_registered") = true;
        }
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log.error("Failed to start Kedro Viz: %s", str_of(e.value()));
        self.attr("process") = nb::none();
        return nb::bool_(false);
    }
    return nb::bool_(true);
}

void remove_wrapper(nb::handle self) {
    nb::object wrapper = self.attr("_stable_wrapper");
    if (wrapper.is_none() || !truthy(wrapper.attr("exists")())) return;
    try {
        // The links point into the source project: unlink them first so that
        // removing the tree never reaches the source's folders.
        for (const char* link : {"cache", ".viz"}) {
            nb::object entry = wrapper.attr("joinpath")(link);
            if (truthy(entry.attr("is_symlink")())) entry.attr("unlink")();
        }
        rmtree(wrapper);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    self.attr("_stable_wrapper") = nb::none();
}

nb::object stop(nb::handle self) {
    nb::object process = self.attr("process");
    if (!process.is_none()) end_child(self, process);
    nb::object port = self.attr("port");
    if (truthy(self.attr("_is_port_in_use")(port))) self.attr("_kill_process_on_port")(port);
    self.attr("_project_path") = nb::none();
    remove_wrapper(self);
    if (truthy(self.attr("_atexit_registered"))) {
        try {
            atexit_unregister(self.attr("stop"));
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        self.attr("_atexit_registered") = false;
    }
    return nb::none();
}

nb::object get_url(nb::handle self) {
    return nb::str("http://127.0.0.1:{}").format(nb::int_(checked_port(self.attr("port"))));
}

}  // namespace

void register_server(nb::module_& m, nb::dict& ns) {
    nb::object name = m.attr("__name__");
    ns["__init__"] = make_function(name, "__init__", init,
                                   {{"self"}, {"port", "int", 4141}, {"custom_css", "Optional[str]", nullptr}}, nullptr,
                                   "A manager for one Kedro-Viz server on the port; starts nothing.",
                                   "KedroVizServer.__init__");
    ns["start"] = make_function(
        name, "start", start, {{"self"}, {"project_path", "Union[str, Path]"}}, "bool",
        "Make the workspace's generated project (a 'pipeline' folder beside vantorel.xml) what its spec "
        "generates, mirror it into the wrapper folder and, unless the recorded server still runs, launch "
        "`kedro viz run` there on 127.0.0.1 under a guard that ends its group with this process; True when a "
        "server runs or was launched.",
        "KedroVizServer.start");
    ns["stop"] = make_function(name, "stop", stop, {{"self"}}, nullptr,
                               "Kill and reap the server's process group, free the port from this package's "
                               "servers, remove the wrapper folder and the exit handler.",
                               "KedroVizServer.stop");
    ns["get_url"] = make_function(name, "get_url", get_url, {{"self"}}, nullptr,
                                  "The server's URL on 127.0.0.1, without a trailing slash.",
                                  "KedroVizServer.get_url");
}

}  // namespace vantorel::viz
