// Whole-file writes into a folder that someone else may have filled, links
// included. The path checks themselves live in vantorel.security, once.
#pragma once

#include "vantorel/py.hpp"

#include <functional>

namespace vantorel {

// Writes the file `target` (a path object below the trusted folder `root`)
// through vantorel.security.replacing: `write` fills a new temporary file beside
// the target, which then replaces the target. A link at the target is replaced,
// never written through; when `write` raises, the target stays as it was and
// the error propagates.
void write_replacing(nb::handle target, nb::handle root, const std::function<void(nb::handle)>& write);

}  // namespace vantorel
