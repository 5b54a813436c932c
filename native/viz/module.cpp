// vantorel.viz: a Kedro-Viz server run as a child process for the host, with
// its wrapper project, readiness coroutines, UI theme and placeholder graph.
#include "vantorel/unlocked.hpp"
#include "viz.hpp"

namespace vantorel::viz {

Logger log{module_name};

}  // namespace vantorel::viz

NB_MODULE(viz, m) {
    vantorel::watch_exit();  // first: see unlocked.hpp
    using namespace vantorel;
    using namespace vantorel::viz;
    m.doc() = "A Kedro-Viz server run as a child process: life cycle, wrapper project, readiness probes, "
              "UI theme and placeholder graph.";
    for (const char* name : {"subprocess", "asyncio", "os", "signal", "time", "socket", "logging"})
        m.attr(name) = import_module(name);
    m.attr("Path") = import_module("pathlib").attr("Path");
    for (const char* name : {"atexit", "shutil", "tempfile"}) m.attr(name) = import_module(name);
    nb::object typing = import_module("typing");
    m.attr("Optional") = typing.attr("Optional");
    m.attr("Union") = typing.attr("Union");
    m.attr("httpx") = import_module("httpx");
    m.attr("safe_path") = safe_path_function();
    m.attr("sanitize_filename") = sanitize_filename_function();
    m.attr("logger") = viz::log.get();
    m.attr("DEFAULT_KEDRO_CUSTOM_CSS") = nb::str(default_css);

    register_coroutine_type(m);
    nb::dict members;
    register_server(m, members);
    register_ports(m, members);
    register_wrapper(m, members);
    register_probes(m, members);
    register_theme(m, members);
    // The class body in its documented member order.
    nb::dict ns;
    for (const char* name : {"__init__", "_is_port_in_use", "_is_http_ready", "is_ready", "wait_until_ready",
                             "get_custom_css", "set_custom_css", "_find_pids_on_port", "_kill_process_on_port",
                             "_ensure_stable_wrapper", "_WRAPPER_FILES", "_sync_wrapper", "switch_project",
                             "trigger_reload", "wait_for_switch", "start", "stop", "get_url"})
        ns[name] = members[name];
    m.attr("KedroVizServer") = make_class(nb::str(module_name), "KedroVizServer",
                                          "Runs one Kedro-Viz server (`kedro viz run`) on a loopback port for the host.", ns);
    // generate_dummy_graph is defined after the class, as the module reads.
    register_dummy_graph(m);
}
