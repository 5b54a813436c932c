// vantorel.collection.excel.mapper: the schema and prompts of the second
// language-model pass, which maps the semantic regions of one table.
#include "vantorel/unlocked.hpp"
#include "mapper.hpp"

NB_MODULE(mapper, m) {
    vantorel::watch_exit();  // first: see unlocked.hpp
    using namespace vantorel;
    m.doc() = "Region mapping: the anchor, pivot and value zones of one table, as the schema a language model fills.";
    models::bind_schema_names(m);
    mapper::define_models(m);
    m.attr("SYSTEM_PROMPT_MAPPER") = mapper::system_prompt;
    m.attr("USER_PROMPT_MAPPER") = mapper::user_prompt;
}
