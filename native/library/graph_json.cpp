#include "node_helpers.hpp"
namespace vantorel::library {
void register_graph_json(nb::module_&) {}
}
