// Internal declarations of vantorel.viz, shared by its source files.
#pragma once

#include "vantorel/common.hpp"

#include <string>
#include <vector>

namespace vantorel::viz {

extern Logger log;
constexpr const char* module_name = "vantorel.viz";

// Names of the module namespace (safe_path, sanitize_filename, ...) are looked
// up per call, so that a host or a test may replace them as in a Python
// module: module_attr(module_name, ...).

// The port of a server object or an argument: an int in 1..65535, else
// TypeError / ValueError. It ends up in paths and command lines.
int checked_port(nb::handle port);

// Process IDs holding a socket on the port, in /proc order (any state).
std::vector<long> socket_owners(int port, bool listening_only);
// Whether the process was started by this package as a Kedro-Viz server (it
// carries the marker in its environment) and belongs to this user.
bool is_own_server(long pid);
// Whether a process of the group is still running; zombies count only with
// `defunct_too` (whether any process of the group is left at all).
bool group_alive(long pgid, bool defunct_too = false);
// The environment variable that marks a server child and its descendants.
constexpr const char* server_marker = "VANTOREL_KEDRO_VIZ";

// Starts `command` (a list of texts) in a new session under the guard that ends
// its process group with this process; the subprocess.Popen of the guard, whose
// ID is the group's. An OSError when the command could not be executed.
nb::object launch_guarded(nb::handle command, nb::handle cwd, nb::handle env);
// The "pipeline" folder of the workspace that `project_path` names, made what
// vantorel generates from the workspace's spec; ValueError for a folder that is
// no such project. The path is made absolute without following links.
// `generated` receives what the build generated.
nb::object generated_project(nb::handle project_path, nb::object& generated);

void register_server(nb::module_& m, nb::dict& ns);
void register_ports(nb::module_& m, nb::dict& ns);
void register_wrapper(nb::module_& m, nb::dict& ns);
void register_probes(nb::module_& m, nb::dict& ns);
void register_theme(nb::module_& m, nb::dict& ns);
void register_dummy_graph(nb::module_& m);
void register_coroutine_type(nb::module_& m);

extern const char* const default_css;

}  // namespace vantorel::viz
