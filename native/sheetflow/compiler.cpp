// Compiles a table's region mapping and structure into tidy steps. The central
// task is predicting each Excel column's name after the header step, so that
// later steps can address columns by name before anything has run.
#include "sheetflow.hpp"

namespace vantorel::sheetflow {
namespace {

LazyAttr range_boundaries{"openpyxl.utils", "range_boundaries"};
LazyAttr get_column_letter{"openpyxl.utils", "get_column_letter"};
LazyAttr column_index_from_string{"openpyxl.utils.cell", "column_index_from_string"};
LazyStr k_iloc{"iloc"};

struct Bounds {
    long long min_col, min_row, max_col, max_row;
};

Bounds bounds_of(nb::handle box) {
    nb::object b = range_boundaries(box.attr("range"));
    return {nb::cast<long long>(b[0]), nb::cast<long long>(b[1]), nb::cast<long long>(b[2]), nb::cast<long long>(b[3])};
}

bool non_empty_list(nb::handle value) { return PyList_Check(value.ptr()) && PyList_GET_SIZE(value.ptr()) > 0; }

class StepList {
public:
    explicit StepList(nb::handle step_type) : step_type_(step_type) {}
    void add(const char* function_name, nb::dict arguments) {
        steps_.append(step_type_(nb::arg("function_name") = function_name, nb::arg("arguments") = arguments));
    }
    nb::list& steps() { return steps_; }

private:
    nb::handle step_type_;
    nb::list steps_;
};

template <typename... KV>
nb::dict args_of(KV&&... kv) {
    nb::dict d;
    ((d[kv.first] = kv.second), ...);
    return d;
}

nb::object generate_column_range(nb::handle start_col, nb::handle end_col) {
    long long first = nb::cast<long long>(column_index_from_string(start_col));
    long long last = nb::cast<long long>(column_index_from_string(end_col));
    nb::list letters;
    for (long long i = first; i <= last; ++i) letters.append(get_column_letter(i));
    return letters;
}

nb::object compile_region_mapping_to_pipeline(nb::handle mapping, nb::handle table_structure, nb::handle df_raw) {
    nb::module_ self_module = nb::borrow<nb::module_>(import_module(module_name));
    StepList out(self_module.attr("TransformationStep"));

    // 1-6: the name each Excel letter will carry after the header step.
    Bounds full = bounds_of(table_structure.attr("full_range"));
    nb::list letters;
    for (nb::handle label : df_raw.attr("columns")) letters.append(str_of(label));
    nb::dict target;
    nb::object header_range = table_structure.attr("header_range");
    bool multi_row = equals_text(table_structure.attr("header_complexity"), "multi_row") && !header_range.is_none();
    nb::object header_row_index = mapping.attr("header_row_index");
    const Py_ssize_t n_letters = (Py_ssize_t)nb::len(letters);

    if (multi_row) {
        Bounds header = bounds_of(header_range);
        long long start = header.min_row - full.min_row, end = header.max_row - full.min_row;
        nb::object block = df_raw.attr(k_iloc)[nb::slice(nb::int_(start), nb::int_(end + 1), nb::none())].attr("copy")();
        nb::list names = flattened_header_names(block, nb::str(" "));
        Py_ssize_t n = (Py_ssize_t)nb::len(names) < n_letters ? (Py_ssize_t)nb::len(names) : n_letters;
        // The engine makes the whole header unique; the prediction follows it.
        nb::list unique = unique_names(names);
        for (Py_ssize_t i = 0; i < n; ++i) target[letters[i]] = unique[i];
    } else if (!header_row_index.is_none()) {
        nb::list names = header_row_names(df_raw.attr(k_iloc)[header_row_index]);
        Py_ssize_t n = (Py_ssize_t)nb::len(names) < n_letters ? (Py_ssize_t)nb::len(names) : n_letters;
        for (Py_ssize_t i = 0; i < n; ++i) target[letters[i]] = names[i];
    }
    auto name_of = [&](nb::handle letter) -> nb::object {
        return target.contains(letter) ? nb::object(target[letter]) : nb::borrow(letter);
    };

    // 7: the header step, and the sheet row that becomes the frame's first row.
    long long first_row_after_header = full.min_row;
    if (multi_row) {
        Bounds header = bounds_of(header_range);
        out.add("flatten_header", args_of(std::pair("start_row", nb::int_(header.min_row - full.min_row)),
                                          std::pair("end_row", nb::int_(header.max_row - full.min_row)),
                                          std::pair("separator", nb::str(" "))));
        nb::setattr(mapping, "header_row_index", nb::none());
        first_row_after_header = header.max_row + 1;
    } else if (!header_row_index.is_none()) {
        out.add("promote_header", args_of(std::pair("row_index", header_row_index)));
        first_row_after_header = full.min_row + nb::cast<long long>(header_row_index) + 1;
    }
    out.add("drop_empty_rows", args_of(std::pair("threshold", nb::float_(0.8))));

    // 9: clip at the end of the data range, counting from the frame's first row
    // after the header, so rows between header and data do not cost data rows.
    Bounds data = bounds_of(table_structure.attr("data_range"));
    if (data.max_row < full.max_row) {
        long long count = data.max_row - first_row_after_header + 1;
        out.add("clip_rows", args_of(std::pair("max_rows", nb::int_(count < 0 ? 0 : count))));
    }

    // 10: the pattern's steps.
    nb::object pattern = mapping.attr("pattern");
    nb::tuple anchors = snapshot(mapping.attr("anchors").attr("columns"));
    nb::object keywords = mapping.attr("rows_to_exclude_keywords");
    nb::list string_anchors;
    for (nb::handle ref : anchors)
        if (equals_text(ref.attr("data_type"), "string")) string_anchors.append(ref.attr("semantic_name"));
    auto anchor_renames = [&] {
        nb::dict renames;
        for (nb::handle ref : anchors) renames[name_of(ref.attr("col_idx"))] = ref.attr("semantic_name");
        return renames;
    };
    auto keyword_filters = [&] {
        for (nb::handle column : snapshot(string_anchors))
            out.add("filter_by_keyword", args_of(std::pair("column", nb::borrow(column)), std::pair("keywords", keywords),
                                                 std::pair("exclude", nb::bool_(true))));
    };
    bool flat_list = equals_text(pattern, "flat_list"), form = equals_text(pattern, "form");
    bool transposed = equals_text(pattern, "transposed_grid");

    if (flat_list) {
        nb::dict renames = anchor_renames(), types;
        for (nb::handle ref : anchors) types[ref.attr("semantic_name")] = ref.attr("data_type");
        if (nb::len(renames) > 0) out.add("rename_columns", args_of(std::pair("mapping", renames)));
        if (nb::len(types) > 0) out.add("cast_types", args_of(std::pair("mapping", types)));
    } else if (equals_text(pattern, "cross_tab")) {
        nb::object pivot = mapping.attr("pivot_axis");
        nb::object body = mapping.attr("value_body");
        if (pivot.is_none() || body.is_none() || !truthy(body))
            raise_error(PyExc_ValueError, "cross_tab pattern requires pivot_axis and value_body");
        nb::list value_vars;
        for (nb::handle letter : generate_column_range(pivot.attr("col_range_start"), pivot.attr("col_range_end")))
            value_vars.append(name_of(letter));
        nb::dict renames = anchor_renames();
        if (nb::len(renames) > 0) out.add("rename_columns", args_of(std::pair("mapping", renames)));
        nb::list id_vars;
        for (nb::handle ref : anchors) id_vars.append(ref.attr("semantic_name"));
        out.add("unpivot_data", args_of(std::pair("id_vars", nb::object(id_vars)), std::pair("value_vars", nb::object(value_vars)),
                                        std::pair("var_name", nb::object(pivot.attr("target_name"))),
                                        std::pair("value_name", nb::object(body[0].attr("target_name")))));
        if (non_empty_list(keywords)) keyword_filters();
        nb::dict types;
        for (nb::handle ref : anchors) types[ref.attr("semantic_name")] = ref.attr("data_type");
        types[pivot.attr("target_name")] = pivot.attr("extracted_type");
        for (nb::handle zone : body) types[zone.attr("target_name")] = zone.attr("data_type");
        out.add("cast_types", args_of(std::pair("mapping", types)));
    } else if (transposed) {
        nb::object pivot = mapping.attr("pivot_axis");
        nb::object observation = nb::str("observation");
        if (!pivot.is_none() && truthy(pivot.attr("target_name"))) observation = pivot.attr("target_name");
        out.add("transpose_grid", args_of(std::pair("observation_column_name", observation)));
        out.add("drop_empty_rows", args_of(std::pair("threshold", nb::float_(0.8))));
        if (non_empty_list(keywords))
            out.add("filter_by_keyword", args_of(std::pair("column", observation), std::pair("keywords", keywords),
                                                 std::pair("exclude", nb::bool_(true))));
    } else if (form) {
        nb::object form_mapping = mapping.attr("form_mapping");
        if (form_mapping.is_none()) raise_error(PyExc_ValueError, "form pattern requires form_mapping");
        nb::list names;
        names.append(name_of(form_mapping.attr("key_column")));
        names.append(name_of(form_mapping.attr("value_column")));
        out.add("select_columns", args_of(std::pair("names", nb::object(names))));
        out.add("drop_empty_rows", args_of(std::pair("threshold", nb::float_(0.5))));
        out.add("transpose_table", nb::dict());
        out.add("promote_header", args_of(std::pair("row_index", nb::int_(0))));
    }

    // 11-12: keyword filters on string anchors, then their text clean-up.
    if (non_empty_list(keywords) && (flat_list || form) && nb::len(anchors) > 0) keyword_filters();
    if (!form && !transposed && nb::len(string_anchors) > 0) {
        nb::list ops;
        ops.append(nb::str("strip"));
        out.add("clean_text", args_of(std::pair("columns", nb::object(string_anchors)), std::pair("ops", nb::object(ops))));
    }
    return self_module.attr("TransformationPipeline")(nb::arg("steps") = out.steps());
}

}  // namespace

void register_compiler(nb::module_& m) {
    def(m, "generate_column_range", generate_column_range, {{"start_col", "str"}, {"end_col", "str"}}, "List[str]");
    def(m, "compile_region_mapping_to_pipeline", compile_region_mapping_to_pipeline,
        {{"mapping", "RegionMapping"}, {"table_structure", "TableStructure"}, {"df_raw", "pd.DataFrame"}},
        "TransformationPipeline");
}

}  // namespace vantorel::sheetflow
