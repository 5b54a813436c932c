// vantorel.collection.gridkit: binds the module's imports, constants, schema
// classes and functions, in the order a reader of the module expects them.
#include "vantorel/unlocked.hpp"
#include "gridkit.hpp"

NB_MODULE(gridkit, m) {
    vantorel::watch_exit();  // first: see unlocked.hpp
    using namespace vantorel;
    using namespace vantorel::gridkit;
    m.doc() = "Excel table detection: tables split from sheets by flood fill, their "
              "structure proposed by a chat model, tidied and cleaned for Parquet.";

    // Names the module's functions rely on; a missing one makes the import fail.
    m.attr("BaseModel") = import_module("pydantic").attr("BaseModel");
    m.attr("re") = import_module("re");
    m.attr("os") = import_module("os");
    m.attr("pd") = import_module("pandas");
    nb::object typing = import_module("typing");
    m.attr("List") = typing.attr("List");
    m.attr("Dict") = typing.attr("Dict");
    m.attr("deque") = import_module("collections").attr("deque");
    m.attr("_sanitize_name") = import_module("vantorel.parser").attr("_sanitize_name");

    m.attr("DIM_SAMPLE") = nb::make_tuple(25, 50);
    m.attr("WARNING") = "[WARNING]";
    m.attr("ERROR") = "[ERROR]";
    m.attr("DEBUG") = "[DEBUG]";
    m.attr("INFO") = "[INFO]";

    register_models(m);
    register_query(m);
    register_addressing(m);
    register_completion(m);
    register_tidy(m);
    register_flood_fill(m);
    register_cleanup(m);
    register_workbook(m);
}
