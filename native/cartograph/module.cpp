// vantorel.collection.excel.cartograph: the schema and prompts of the first
// language-model pass, which maps the tables of a spreadsheet.
#include "vantorel/unlocked.hpp"
#include "cartograph.hpp"

NB_MODULE(cartograph, m) {
    vantorel::watch_exit();  // first: see unlocked.hpp
    using namespace vantorel;
    m.doc() = "Spreadsheet map: the tables found on a sheet, as the schema a language model fills.";
    models::bind_schema_names(m);
    cartograph::define_models(m);
    m.attr("SYSTEM_PROMPT_CARTOGRAPH") = cartograph::system_prompt;
    m.attr("USER_PROMPT_CARTOGRAPH") = cartograph::user_prompt;
}
