// TRANSFORM_REGISTRY: node type name -> {"func": node function, "output_type": result type}.
// Built last, once every node function is bound in the module namespace, so that
// each entry holds the very object that the module exports under that name.
#include "library.hpp"

namespace vantorel::library {
namespace {

enum class Output : unsigned char { real, integer, mapping, frame };

struct Entry {
    const char* name;
    Output output;
};

// The graph's node types, in the order hosts list them.
constexpr Entry entries[] = {
    {"calculate_min", Output::real},
    {"calculate_max", Output::real},
    {"filter_less_than", Output::frame},
    {"filter_greater_than", Output::frame},
    {"filter_in_range", Output::frame},
    {"filter_equal", Output::frame},
    {"filter_not_equal", Output::frame},
    {"get_top_n", Output::frame},
    {"get_top_percentage", Output::frame},
    {"get_bottom_n", Output::frame},
    {"get_bottom_percentage", Output::frame},
    {"aggregate_mean", Output::frame},
    {"aggregate_count", Output::frame},
    {"aggregate_sum", Output::frame},
    {"aggregate_median", Output::frame},
    {"add_label", Output::frame},
    {"select_columns", Output::frame},
    {"drop_columns", Output::frame},
    {"rename_column", Output::frame},
    {"count_rows", Output::integer},
    {"slice_rows", Output::frame},
    {"sort_values", Output::frame},
    {"sample_rows", Output::frame},
    {"calc_distance", Output::frame},
    {"calc_ratio", Output::frame},
    {"join", Output::frame},
    {"union", Output::frame},
    {"melt", Output::frame},
    {"arithmetic_op", Output::frame},
    {"normalize_column", Output::frame},
    {"discretize", Output::frame},
    {"extract_date_part", Output::frame},
    {"rolling_statistics", Output::frame},
    {"lag_lead", Output::frame},
    {"offset_datetime", Output::frame},
    {"forecast_time_series", Output::frame},
    {"flatten_json", Output::frame},
    {"extract_json_nodes", Output::frame},
    {"extract_json_edges", Output::frame},
    {"geocode_location", Output::frame},
    {"get_country_contours", Output::frame},
    {"nlp_binarize_labels_auto", Output::frame},
    {"nlp_binarize_labels_hinted", Output::frame},
    {"hierarchical_rollup", Output::frame},
    {"tidy_excel_data", Output::mapping},
    {"image_to_dataframe", Output::frame},
    {"extract_channel", Output::frame},
    {"image_metadata", Output::frame},
    {"execute_code", Output::frame},
    {"concat_partitions", Output::frame},
};

static_assert(sizeof(entries) / sizeof(entries[0]) == 50, "the graph has fifty node types");

}  // namespace

void build_transform_registry(nb::module_& m) {
    nb::handle types[] = {
        reinterpret_cast<PyObject*>(&PyFloat_Type),
        reinterpret_cast<PyObject*>(&PyLong_Type),
        reinterpret_cast<PyObject*>(&PyDict_Type),
        dataframe_type(),
    };
    nb::str func_key("func"), output_key("output_type");
    nb::dict registry;
    for (const Entry& entry : entries) {
        // The very object the module holds under the name; a missing one ends the load.
        nb::object func = steal_or_throw(PyObject_GetAttrString(m.ptr(), entry.name));
        nb::dict record;
        record[func_key] = func;
        record[output_key] = types[static_cast<int>(entry.output)];
        registry[entry.name] = record;
    }
    m.attr("TRANSFORM_REGISTRY") = registry;
}

}  // namespace vantorel::library
