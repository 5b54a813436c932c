// The one way the package parses XML it is handed (spec files, VisuSpec files,
// the transform-graph XSD).
#pragma once

#include "vantorel/py.hpp"

namespace vantorel {

// An lxml parser that expands no entities, loads no DTD and fetches nothing
// from the network; with `remove_blank_text`, blank text between elements is
// dropped so that the tree can be indented anew.
nb::object safe_xml_parser(bool remove_blank_text = false);

}  // namespace vantorel
