// vantorel.collection.excel.sheetflow: the tidy engine, the compiler that turns
// a table's region mapping into tidy steps, and the executor that runs them.
#include "vantorel/unlocked.hpp"
#include "sheetflow.hpp"

NB_MODULE(sheetflow, m) {
    vantorel::watch_exit();  // first: see unlocked.hpp
    using namespace vantorel;
    using namespace vantorel::sheetflow;
    m.doc() = "Tidy engine for raw spreadsheet tables, its step compiler and its pipeline executor.";

    // Each import runs while the extension itself is imported, so a missing numpy, pandas,
    // openpyxl or pydantic makes this module's import fail rather than a later call.
    m.attr("logging") = nb::module_::import_("logging");
    m.attr("traceback") = nb::module_::import_("traceback");
    // The typing names are set as module attributes next to the imported modules, so all of them
    // can be looked up on this module's namespace.
    for (const char* name : {"List", "Optional", "Dict", "Any", "Literal", "Union"}) m.attr(name) = models::typing(name);
    m.attr("np") = nb::module_::import_("numpy");
    m.attr("pd") = nb::module_::import_("pandas");
    nb::module_ utils = nb::module_::import_("openpyxl.utils");
    m.attr("range_boundaries") = utils.attr("range_boundaries");
    m.attr("get_column_letter") = utils.attr("get_column_letter");
    m.attr("column_index_from_string") = nb::module_::import_("openpyxl.utils.cell").attr("column_index_from_string");
    nb::module_ pydantic = nb::module_::import_("pydantic");
    m.attr("BaseModel") = pydantic.attr("BaseModel");
    m.attr("Field") = pydantic.attr("Field");
    // Importing this module also imports the cartograph and mapper modules, which supply these two
    // names.
    m.attr("TableStructure") = nb::module_::import_("vantorel.collection.excel.cartograph").attr("TableStructure");
    m.attr("RegionMapping") = nb::module_::import_("vantorel.collection.excel.mapper").attr("RegionMapping");
    m.attr("logger") = logger.get();

    // The step and pipeline models are set on the module before TidyEngine is built and before the
    // compiler and executor are registered.
    define_models(m);

    // Four groups of operations and accessors fill one namespace dict, and make_class then builds
    // TidyEngine from it in a single step, so every method is present when the class is made.
    nb::dict ns;
    add_core_operations(ns);
    add_reshape_operations(ns);
    add_typing_operations(ns);
    add_accessors(ns);
    m.attr("TidyEngine") = make_class(m.attr("__name__"), "TidyEngine",
                                      "Holds one raw table and tidies it through logged, deterministic operations.", ns);

    // The compiler and executor are registered only after TidyEngine has been set on the module.
    register_compiler(m);
    register_executor(m);
}
