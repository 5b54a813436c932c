// vantorel.inputforge: data files to project inputs and spec file, removal and
// counting of inputs, and the VisuSpec skeleton of a workspace.
#include "vantorel/unlocked.hpp"
#include "inputforge.hpp"

NB_MODULE(inputforge, m) {
    vantorel::watch_exit();  // first: see unlocked.hpp
    using namespace vantorel;
    using namespace vantorel::inputforge;
    m.doc() = "Data files to the inputs of a workspace's vantorel.xml; input removal and counting; "
              "the VisuSpec skeleton specifications.xml.";
    // The names a caller may replace (tests, hosts) live in the module namespace.
    for (const char* name : {"json", "logging", "os", "zlib"}) m.attr(name) = import_module(name);
    m.attr("etree") = import_module("lxml.etree");
    m.attr("Path") = import_module("pathlib").attr("Path");
    nb::object typing = import_module("typing");
    m.attr("List") = typing.attr("List");
    m.attr("Optional") = typing.attr("Optional");
    m.attr("safe_path") = safe_path_function();
    m.attr("logger") = inputforge::log.get();

    register_ids(m);
    register_builder(m);
    register_removal(m);
    register_visuspec(m);
}
