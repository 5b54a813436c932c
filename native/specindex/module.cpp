// vantorel.specindex: the catalogue of node functions, ports and port types,
// read from the transform-graph XSD and rendered as Markdown text.
#include "vantorel/unlocked.hpp"
#include "specindex.hpp"

NB_MODULE(specindex, m) {
    vantorel::watch_exit();  // first: see unlocked.hpp
    using namespace vantorel;
    using namespace vantorel::specindex;
    m.doc() = "The catalogue of node functions, their ports and port types, read from the transform-graph XSD.";

    // The names that the module's readers and callers expect in its namespace;
    // importing them reads no file.
    m.attr("Path") = import_module("pathlib").attr("Path");
    nb::object typing = import_module("typing");
    for (const char* name : {"Dict", "Any", "Optional"}) m.attr(name) = typing.attr(name);
    m.attr("etree") = import_module("lxml.etree");
    m.attr("re") = import_module("re");
    m.attr("XS_NS") = nb::str(xs_ns);
    m.attr("_catalogue_cache") = nb::none();
    m.attr("_xsd_mtime") = nb::none();
    m.attr("_xsd_path") = nb::none();

    register_reader(m);
    register_catalogue(m);
    register_markdown(m);
}
