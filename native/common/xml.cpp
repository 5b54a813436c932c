/*
 * Builds lxml XMLParser objects with entity resolution, network access and DTD loading turned off,
 * importing lxml on first use.
 */
#include "vantorel/xml.hpp"

namespace vantorel {
namespace {

LazyAttr xml_parser{"lxml.etree", "XMLParser"};

}  // namespace

nb::object safe_xml_parser(bool remove_blank_text) {
    return xml_parser(nb::arg("remove_blank_text") = remove_blank_text, nb::arg("resolve_entities") = false,
                      nb::arg("no_network") = true, nb::arg("load_dtd") = false);
}

}  // namespace vantorel
