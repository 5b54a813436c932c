// Prompt texts of the structure query.
#pragma once

namespace vantorel::gridkit {

extern const char* const system_prompt;
extern const char* const user_prompt_head;
extern const char* const user_prompt_tail;

}  // namespace vantorel::gridkit
