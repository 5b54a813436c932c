// Internal declarations of vantorel.library, shared by its source files.
#pragma once

#include "vantorel/common.hpp"

namespace vantorel::library {

void register_filters(nb::module_& m);
void register_json_flatten(nb::module_& m);
void register_json_analysis(nb::module_& m);
void bind_standard_names(nb::module_& m);
void register_selections(nb::module_& m);
void register_aggregates(nb::module_& m);
void register_rollup(nb::module_& m);
void register_columns(nb::module_& m);
void register_joins(nb::module_& m);
void register_reshape(nb::module_& m);
void register_graph_json(nb::module_& m);
void register_user_code(nb::module_& m);
void register_partitions(nb::module_& m);
void bind_outside_collections(nb::module_& m);
// Last step of the load: every node function must already be bound.
void build_transform_registry(nb::module_& m);

}  // namespace vantorel::library
