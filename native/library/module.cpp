// vantorel.library: the node functions of the transform graph.
#include "vantorel/unlocked.hpp"
#include "library.hpp"

NB_MODULE(library, m) {
    vantorel::watch_exit();  // first: see unlocked.hpp
    using namespace vantorel::library;
    m.doc() = "Node functions of the transform graph and TRANSFORM_REGISTRY.";
    bind_standard_names(m);
    bind_outside_collections(m);
    register_filters(m);
    register_json_analysis(m);
    register_json_flatten(m);
    register_selections(m);
    register_aggregates(m);
    register_rollup(m);
    register_columns(m);
    register_joins(m);
    register_reshape(m);
    register_graph_json(m);
    register_user_code(m);
    register_partitions(m);
    // Runs last because it reads each node function back from the module's attributes; any name
    // not bound by the calls above makes the load fail.
    build_transform_registry(m);
}
