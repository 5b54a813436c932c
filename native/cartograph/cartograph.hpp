// Internal declarations of vantorel.collection.excel.cartograph.
#pragma once

#include "vantorel/common.hpp"
#include "vantorel/models.hpp"

namespace vantorel::cartograph {

extern const char* const system_prompt;
extern const char* const user_prompt;
extern const char* const header_complexity_description;
extern const char* const contextual_notes_description;
extern const char* const pattern_type_description;

void define_models(nb::module_& m);

}  // namespace vantorel::cartograph
