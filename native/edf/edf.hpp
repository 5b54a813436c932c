// Internal declarations of vantorel.datasets.edf.
#pragma once

#include "vantorel/common.hpp"

namespace vantorel::edf {

void register_dataset(nb::module_& m);

}  // namespace vantorel::edf
