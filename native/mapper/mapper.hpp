// Internal declarations of vantorel.collection.excel.mapper.
#pragma once

#include "vantorel/common.hpp"
#include "vantorel/models.hpp"

namespace vantorel::mapper {

extern const char* const system_prompt;
extern const char* const user_prompt;
extern const char* const pattern_description;

// Builds the mapping model classes and sets each on m under its own name.
void define_models(nb::module_& m);

}  // namespace vantorel::mapper
