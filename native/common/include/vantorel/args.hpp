// Coercion of node-function arguments that follow the shared conventions.
#pragma once

#include "vantorel/py.hpp"

namespace vantorel {

// `text.split(",")` with every part stripped, as Python would do it.
nb::list split_commas(nb::handle text);

}  // namespace vantorel
