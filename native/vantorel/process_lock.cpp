// One lock for the process. A run changes what every project in the process
// shares: the working directory (pushd), Kedro's project settings and
// pipelines, and the generated package viz_wrapper in the module table, which
// every project's generated project names alike. Runs, and the purges of that
// package, therefore take turns.
#include "core.hpp"

namespace vantorel::core {
namespace {

Turns process_turns;

}  // namespace

ProcessLock::ProcessLock() : hold_(process_turns) {}

}  // namespace vantorel::core
