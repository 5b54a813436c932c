// vantorel.library: the node functions of the transform graph.
#include "library.hpp"

NB_MODULE(library, m) {
    using namespace vantorel::library;
    m.doc() = "Node functions of the transform graph: filters, JSON flattening and analysis.";
    bind_standard_names(m);
    bind_outside_collections(m);
    register_filters(m);
    register_json_analysis(m);
    register_json_flatten(m);
    build_transform_registry(m);
}
