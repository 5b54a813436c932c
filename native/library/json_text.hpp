// json.dumps(obj) text, written natively for the common case: a dict of str
// keys and built-in scalars (json itself writes anything else).
#pragma once

#include "library.hpp"

#include <utility>
#include <vector>

namespace vantorel::library {

using Pairs = std::vector<std::pair<nb::object, nb::object>>;

// json.dumps({key: value, ...}) with the default options.
nb::object dumps_pairs(const Pairs& pairs);

}  // namespace vantorel::library
