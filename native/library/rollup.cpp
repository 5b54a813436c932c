#include "node_helpers.hpp"
namespace vantorel::library {
void register_rollup(nb::module_&) {}
}
