// Internal declarations of vantorel.collection.chronokit, shared by its source files.
#pragma once

#include "vantorel/common.hpp"

namespace vantorel::chronokit {

void register_calendar(nb::module_& m);
void register_forecast(nb::module_& m);

}  // namespace vantorel::chronokit
