// vantorel.specindex: the function catalogue read from the transform-graph XSD.
#pragma once

#include "vantorel/common.hpp"

namespace vantorel::specindex {

// The XML Schema namespace in lxml's braced form, prefix of every schema tag.
inline constexpr const char* xs_ns = "{http://www.w3.org/2001/XMLSchema}";

// `obj.name()`, `obj.name(a)` and `obj.name(a, b)` through vectorcall, without
// making a bound method first.
nb::object call_method(nb::handle obj, nb::handle name);
nb::object call_method(nb::handle obj, nb::handle name, nb::handle a);
nb::object call_method(nb::handle obj, nb::handle name, nb::handle a, nb::handle b);

// XSD reader: one function at a time, port types, comments before elements.
nb::object port_type_of(nb::handle complex_type_name);
nb::object is_connected_port(nb::handle complex_type_name);
nb::object comment_before(nb::handle element);
nb::object extract_function(nb::handle complex_type, nb::handle root);
nb::object extract_types(nb::handle root);
void register_reader(nb::module_& m);

// The cached catalogue and its queries.
nb::object load_catalogue(nb::handle xsd_path);
void register_catalogue(nb::module_& m);

// The catalogue as Markdown text.
void register_markdown(nb::module_& m);

}  // namespace vantorel::specindex
