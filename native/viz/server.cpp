// KedroVizServer's state, start, stop and URL. The child is `kedro viz run` on
// the loopback interface, in a session and process group of its own, with an
// environment stripped of secrets; stop kills that whole group.
#include "viz.hpp"

#include <chrono>
#include <csignal>

namespace vantorel::viz {
namespace {

LazyAttr async_client{"httpx", "AsyncClient"};
LazyAttr limits_type{"httpx", "Limits"};
LazyAttr popen{"subprocess", "Popen"};
LazyAttr devnull{"subprocess", "DEVNULL"};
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
    self.attr("_custom_css") = truthy(custom_css) ? nb::borrow(custom_css) : module_attr("DEFAULT_KEDRO_CUSTOM_CSS");
    self.attr("_project_path") = nb::none();
    self.attr("_stable_wrapper") = nb::none();
    self.attr("_client") = async_client(
        nb::arg("limits") = limits_type(nb::arg("max_connections") = 200, nb::arg("max_keepalive_connections") = 20));
    return nb::none();
}

// Names of environment variables that hold credentials; the server needs none.
bool looks_secret(std::string name) {
    for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (const char* word : {"KEY", "TOKEN", "SECRET", "PASSWORD", "PASSWD", "PASSPHRASE", "CREDENTIAL", "AUTH",
                             "COOKIE", "PRIVATE"})
        if (name.find(word) != std::string::npos) return true;
    return false;
}

nb::dict child_environment() {
    nb::dict env;
    nb::object items = environ.get().attr("items")();
    for (nb::handle item : items) {
        nb::object key = item[0], value = item[1];
        if (!nb::isinstance<nb::str>(key) || looks_secret(utf8_of(key))) continue;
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

nb::object start(nb::handle self, nb::handle project_path) {
    nb::object source = module_attr("safe_path")(project_path);
    self.attr("_sync_wrapper")(source);
    nb::object wrapper = self.attr("_ensure_stable_wrapper")();
    if (!self.attr("process").is_none()) {
        self.attr("_ready") = true;
        return nb::bool_(true);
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
        nb::object child = popen(command, nb::arg("cwd") = str_of(wrapper), nb::arg("stdout") = devnull.get(),
                                 nb::arg("stderr") = devnull.get(), nb::arg("env") = child_environment(),
                                 nb::arg("start_new_session") = true);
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

void end_child(nb::handle self, nb::handle process) {
    log.info("Stopping Kedro Viz server...");
    self.attr("_ready") = false;
    nb::object pid = process.attr("pid");
    // The child leads its own session, so its group ID is its process ID; the
    // group outlives the leader, so this also reaches servers it spawned.
    try {
        killpg(pid, static_cast<int>(SIGKILL));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        try {
            process.attr("kill")();
        } catch (nb::python_error&) {
        }
    }
    try {
        process.attr("wait")(nb::arg("timeout") = 2);
    } catch (nb::python_error&) {
    }
    // The rest of the group dies on its own schedule; within the same two
    // seconds, return only once none of it runs.
    long group = nb::cast<long>(pid);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (group_alive(group) && std::chrono::steady_clock::now() < deadline) sleep(0.01);
    self.attr("process") = nb::none();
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
        "Mirror the project into the wrapper folder and, unless a server is already recorded, launch "
        "`kedro viz run` there on 127.0.0.1; True when a server runs or was launched.",
        "KedroVizServer.start");
    ns["stop"] = make_function(name, "stop", stop, {{"self"}}, nullptr,
                               "Kill the server's process group, free the port from this package's servers, "
                               "remove the wrapper folder and the exit handler.",
                               "KedroVizServer.stop");
    ns["get_url"] = make_function(name, "get_url", get_url, {{"self"}}, nullptr,
                                  "The server's URL on 127.0.0.1, without a trailing slash.",
                                  "KedroVizServer.get_url");
}

}  // namespace vantorel::viz
