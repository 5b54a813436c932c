// Internal declarations of vantorel.collection.chronokit, shared by its source files.
#pragma once

#include "vantorel/common.hpp"

namespace vantorel::chronokit {

void register_calendar(nb::module_& m);
void register_forecast(nb::module_& m);

// The empty frame returned for a None or empty input.
bool is_none_or_empty(nb::handle df);
nb::object empty_frame();

}  // namespace vantorel::chronokit
