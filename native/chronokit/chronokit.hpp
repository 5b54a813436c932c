// Internal declarations of vantorel.collection.chronokit, shared by its source files.
#pragma once

#include "vantorel/common.hpp"

namespace vantorel::chronokit {

void register_calendar(nb::module_& m);
void register_forecast(nb::module_& m);

// The empty frame returned for a None or empty input.
bool is_none_or_empty(nb::handle df);
nb::object empty_frame();

// `frame[name] = value`. pandas takes an assignment made with few references to
// the frame for chained assignment and warns; a caller in Python holds one more
// reference than a C++ caller does, so one is held here for the assignment.
void set_column(nb::handle frame, nb::handle name, nb::handle value);

}  // namespace vantorel::chronokit
