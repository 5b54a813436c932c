// Internal declarations of vantorel.inputforge, shared by its source files.
#pragma once

#include "vantorel/common.hpp"

#include <cstdint>
#include <string>

namespace vantorel::inputforge {

extern Logger log;
// The module's own names are looked up per call, as a Python module would:
// module_attr(module_name, ...).
constexpr const char* module_name = "vantorel.inputforge";
// safe_path of the module namespace (vantorel.security's, unless replaced).
nb::object guard(nb::handle path);
// <workspace>/vantorel.xml made absolute with no link resolved: a link planted
// there is read as a link (and refused) and replaced when the spec is written,
// never followed to another project's spec.
nb::object spec_file(nb::handle workspace_path);

std::uint32_t crc32(const char* data, std::size_t size);
nb::object stable_input_id(nb::handle stem);

nb::object build_vantorel_inputs(nb::handle workspace_path, nb::handle file_paths,
                                 nb::handle existing_xml, nb::handle temporal_info);
nb::object remove_vantorel_inputs(nb::handle workspace_path, nb::handle filenames);
nb::object count_vantorel_inputs(nb::handle workspace_path);

nb::object create_specifications_xml(nb::handle workspace_path);
nb::object extract_datasets_metadata(nb::handle workspace_path);
nb::object indent(nb::handle elem, nb::handle level);

void register_ids(nb::module_& m);
void register_builder(nb::module_& m);
void register_removal(nb::module_& m);
void register_visuspec(nb::module_& m);

}  // namespace vantorel::inputforge
