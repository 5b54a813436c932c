#include "node_helpers.hpp"
namespace vantorel::library {
void register_user_code(nb::module_&) {}
}
