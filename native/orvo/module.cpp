// vantorel.connectors.orvo: a project read as a data catalog (CacheProxy), and
// the VisuSpec `datas` element of the orvo viewer written from its datasets.
#include "vantorel/unlocked.hpp"
#include "orvo.hpp"

namespace vantorel::orvo {

Logger log{module_name};

}  // namespace vantorel::orvo

NB_MODULE(orvo, m) {
    vantorel::watch_exit();  // first: see unlocked.hpp
    using namespace vantorel;
    using namespace vantorel::orvo;
    m.doc() = "The orvo viewer's connector: a project read as a data catalog, and the VisuSpec `datas` "
              "element written from its datasets and statistics.";
    m.attr("logging") = import_module("logging");
    m.attr("Path") = import_module("pathlib").attr("Path");
    nb::object typing = import_module("typing");
    for (const char* name : {"Any", "Dict", "List", "Optional", "Union", "TYPE_CHECKING"})
        m.attr(name) = typing.attr(name);
    m.attr("etree") = import_module("lxml.etree");
    m.attr("pd") = import_module("pandas");
    m.attr("DataCatalog") = import_module("kedro.io").attr("DataCatalog");
    nb::object metadata = import_module("vantorel.metadata");
    m.attr("MetadataExtractor") = metadata.attr("MetadataExtractor");
    m.attr("FieldMetadata") = metadata.attr("FieldMetadata");
    m.attr("logger") = orvo::log.get();
    register_mapping(m);
    register_proxy(m);
    register_connector(m);
}
