// Compiles a table's region mapping and structure into tidy steps. The central
// task is predicting each Excel column's name after the header step, so that
// later steps can address columns by name before anything has run.
#include "sheetflow.hpp"

#include <algorithm>

namespace vantorel::sheetflow {
namespace {

LazyAttr range_boundaries{"openpyxl.utils", "range_boundaries"};
LazyAttr get_column_letter{"openpyxl.utils", "get_column_letter"};
LazyAttr column_index_from_string{"openpyxl.utils.cell", "column_index_from_string"};
LazyStr k_iloc{"iloc"};

struct Bounds {
    // One-based Excel column and row numbers, in the order range_boundaries returns them. For
    // example, "B3:F20" gives 2, 3, 6, 20.
    long long min_col, min_row, max_col, max_row;
};

Bounds bounds_of(nb::handle box) {
    nb::object b = range_boundaries(box.attr("range"));
    return {nb::cast<long long>(b[0]), nb::cast<long long>(b[1]), nb::cast<long long>(b[2]), nb::cast<long long>(b[3])};
}

// True only for an actual list with items; a tuple or a None keyword setting is treated as no
// keywords.
bool non_empty_list(nb::handle value) { return PyList_Check(value.ptr()) && PyList_GET_SIZE(value.ptr()) > 0; }

class StepList {
public:
    // Steps are appended in the order of add calls, and that order becomes the order of the
    // pipeline's steps list.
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
    // Filled through a fold over the pairs, so the keys keep the order they are given in.
    nb::dict d;
    ((d[kv.first] = kv.second), ...);
    return d;
}

// Inclusive on both ends: "A" to "C" gives ["A", "B", "C"]. An end before the start gives an empty
// list.
nb::object generate_column_range(nb::handle start_col, nb::handle end_col) {
    long long first = nb::cast<long long>(column_index_from_string(start_col));
    long long last = nb::cast<long long>(column_index_from_string(end_col));
    nb::list letters;
    for (long long i = first; i <= last; ++i) letters.append(get_column_letter(i));
    return letters;
}

// The name each Excel letter will carry after the header step: from a
// multi-row header, from one header row, or none (every letter its own name).
nb::dict predicted_names(nb::handle df_raw, const Bounds& full, nb::handle header_range, bool multi_row,
                         nb::handle header_row_index) {
    nb::list labels;
    // The raw frame's column labels are taken as the Excel letters that the predicted names are
    // keyed by.
    for (nb::handle label : df_raw.attr("columns")) labels.append(str_of(label));
    // Tuples: hashing a name as a key may run Python code (a str subclass's).
    nb::tuple letters = snapshot(labels);
    nb::tuple names;
    if (multi_row) {
        Bounds header = bounds_of(header_range);
        // Header rows are counted from the full range's first row. With the full range starting at
        // row 3 and the header at rows 3 to 4, the slice is iloc[0:2].
        long long start = header.min_row - full.min_row, end = header.max_row - full.min_row;
        nb::object block = df_raw.attr(k_iloc)[nb::slice(nb::int_(start), nb::int_(end + 1), nb::none())].attr("copy")();
        // The engine makes the whole header unique; the prediction follows it.
        names = snapshot(unique_names(flattened_header_names(block, nb::str(" "))));
    } else if (!header_row_index.is_none()) {
        // header_row_index is used as a position in the raw frame, the same row that
        // promote_header later receives.
        names = snapshot(header_row_names(df_raw.attr(k_iloc)[header_row_index]));
    }
    nb::dict target;
    // Pairs letters with names up to the shorter length. Letters beyond that have no entry, and
    // name_of falls back to the letter itself.
    for (std::size_t i = 0, n = std::min(names.size(), letters.size()); i < n; ++i) target[letters[i]] = names[i];
    return target;
}

// What the steps share while they are compiled: the list they go into, the
// table's header, the predicted names and the mapping's anchors and keywords.
class Compilation {
public:
    Compilation(nb::handle mapping, nb::handle table_structure, nb::handle step_type)
        : mapping_(mapping), out_(step_type), full_(bounds_of(table_structure.attr("full_range"))),
          header_range_(table_structure.attr("header_range")) {
        // A multi_row complexity without a header range falls back to the single-row path.
        multi_row_ = equals_text(table_structure.attr("header_complexity"), "multi_row") && !header_range_.is_none();
        header_row_index_ = mapping.attr("header_row_index");
    }

    void predict(nb::handle df_raw) {
        target_ = predicted_names(df_raw, full_, header_range_, multi_row_, header_row_index_);
    }

    // The header step, the empty-row drop and the clip at the end of the data
    // range, counted from the frame's first row after the header, so that rows
    // between header and data do not cost data rows.
    void add_frame_steps(nb::handle table_structure) {
        // With no header step, the clip counts from the full range's first row.
        long long first_row_after_header = full_.min_row;
        if (multi_row_) {
            Bounds header = bounds_of(header_range_);
            out_.add("flatten_header", args_of(std::pair("start_row", nb::int_(header.min_row - full_.min_row)),
                                               std::pair("end_row", nb::int_(header.max_row - full_.min_row)),
                                               std::pair("separator", nb::str(" "))));
            // Changes the caller's mapping: its header_row_index is cleared once the multi-row
            // header is flattened. header_row_index_ keeps the value read in the constructor.
            nb::setattr(mapping_, "header_row_index", nb::none());
            first_row_after_header = header.max_row + 1;
        } else if (!header_row_index_.is_none()) {
            out_.add("promote_header", args_of(std::pair("row_index", header_row_index_)));
            // For example, a full range starting at row 2 with header_row_index 1 gives a first
            // data row of 4.
            first_row_after_header = full_.min_row + nb::cast<long long>(header_row_index_) + 1;
        }
        out_.add("drop_empty_rows", args_of(std::pair("threshold", nb::float_(0.8))));
        Bounds data = bounds_of(table_structure.attr("data_range"));
        if (data.max_row < full_.max_row) {
            // For example, data ending at row 20 after a header ending at row 4 keeps 16 rows. A
            // negative count becomes 0.
            long long count = data.max_row - first_row_after_header + 1;
            out_.add("clip_rows", args_of(std::pair("max_rows", nb::int_(count < 0 ? 0 : count))));
        }
    }

    // The pattern's steps, keyword filters on the string anchors, then their
    // text clean-up.
    void add_pattern_steps() {
        nb::object pattern = mapping_.attr("pattern");
        // Anchors are snapshotted once; renames, types, id_vars and keyword filters all read this
        // same snapshot.
        anchors_ = snapshot(mapping_.attr("anchors").attr("columns"));
        keywords_ = mapping_.attr("rows_to_exclude_keywords");
        for (nb::handle ref : anchors_)
            if (equals_text(ref.attr("data_type"), "string")) string_anchors_.append(ref.attr("semantic_name"));
        bool flat_list = equals_text(pattern, "flat_list"), form = equals_text(pattern, "form");
        bool transposed = equals_text(pattern, "transposed_grid");
        // A pattern that matches none of these adds no pattern steps, though the keyword filters
        // and the strip clean-up may still follow.
        if (flat_list) add_flat_list();
        else if (equals_text(pattern, "cross_tab")) add_cross_tab();
        else if (transposed) add_transposed_grid();
        else if (form) add_form();
        // Here keyword filters run only for flat_list and form. cross_tab adds its own after
        // unpivoting, and transposed_grid filters its observation column.
        if (has_keywords() && (flat_list || form) && anchors_.size() > 0) add_keyword_filters();
        // The strip clean-up is skipped for form and transposed_grid. Both reshape the table, so
        // the anchor names may no longer be columns.
        if (!form && !transposed && nb::len(string_anchors_) > 0) {
            nb::list ops;
            ops.append(nb::str("strip"));
            out_.add("clean_text", args_of(std::pair("columns", nb::object(string_anchors_)),
                                           std::pair("ops", nb::object(ops))));
        }
    }

    nb::list& steps() { return out_.steps(); }

private:
    nb::object name_of(nb::handle letter) {
        // Uses the predicted post-header name when there is one, otherwise the letter, so "D"
        // stays "D" when no header names it.
        return target_.contains(letter) ? nb::object(target_[letter]) : nb::borrow(letter);
    }
    bool has_keywords() const { return non_empty_list(keywords_); }

    void add_renames() {
        nb::dict renames;
        // Keys are the predicted names of the anchors' columns. If two anchors share a column, the
        // later anchor's semantic name wins.
        for (nb::handle ref : anchors_) renames[name_of(ref.attr("col_idx"))] = ref.attr("semantic_name");
        // No anchors means no rename step at all.
        if (nb::len(renames) > 0) out_.add("rename_columns", args_of(std::pair("mapping", renames)));
    }
    nb::dict anchor_types() {
        nb::dict types;
        // Keyed by semantic name, so these types apply after the renames.
        for (nb::handle ref : anchors_) types[ref.attr("semantic_name")] = ref.attr("data_type");
        return types;
    }
    void add_keyword_filters() {
        for (nb::handle column : snapshot(string_anchors_))
            add_keyword_filter(column);
    }
    void add_keyword_filter(nb::handle column) {
        out_.add("filter_by_keyword", args_of(std::pair("column", nb::borrow(column)), std::pair("keywords", keywords_),
                                              std::pair("exclude", nb::bool_(true))));
    }

    void add_flat_list() {
        add_renames();
        nb::dict types = anchor_types();
        if (nb::len(types) > 0) out_.add("cast_types", args_of(std::pair("mapping", types)));
    }

    void add_cross_tab() {
        nb::object pivot = mapping_.attr("pivot_axis");
        nb::object body = mapping_.attr("value_body");
        // Also rejects an empty value body, since body[0] is read below.
        if (pivot.is_none() || body.is_none() || !truthy(body))
            raise_error(PyExc_ValueError, "cross_tab pattern requires pivot_axis and value_body");
        nb::list value_vars;
        // Value columns are named as they stand after the header step. They are gathered before
        // the renames, which only touch the anchor columns.
        for (nb::handle letter : generate_column_range(pivot.attr("col_range_start"), pivot.attr("col_range_end")))
            value_vars.append(name_of(letter));
        add_renames();
        nb::list id_vars;
        // Anchor columns are the identifiers, addressed by the semantic names they carry after
        // rename_columns.
        for (nb::handle ref : anchors_) id_vars.append(ref.attr("semantic_name"));
        out_.add("unpivot_data",
                 args_of(std::pair("id_vars", nb::object(id_vars)), std::pair("value_vars", nb::object(value_vars)),
                         std::pair("var_name", nb::object(pivot.attr("target_name"))),
                         std::pair("value_name", nb::object(body[0].attr("target_name")))));
        // The keyword filters run after unpivoting, on the anchor columns that unpivot_data kept
        // as identifiers.
        if (has_keywords()) add_keyword_filters();
        nb::dict types = anchor_types();
        types[pivot.attr("target_name")] = pivot.attr("extracted_type");
        // Body zones are added last, so a body target name equal to an anchor's name overrides the
        // anchor's type.
        for (nb::handle zone : body) types[zone.attr("target_name")] = zone.attr("data_type");
        out_.add("cast_types", args_of(std::pair("mapping", types)));
    }

    void add_transposed_grid() {
        nb::object pivot = mapping_.attr("pivot_axis");
        nb::object observation = nb::str("observation");
        // "observation" is used unless the pivot axis names a target.
        if (!pivot.is_none() && truthy(pivot.attr("target_name"))) observation = pivot.attr("target_name");
        out_.add("transpose_grid", args_of(std::pair("observation_column_name", observation)));
        out_.add("drop_empty_rows", args_of(std::pair("threshold", nb::float_(0.8))));
        if (has_keywords()) add_keyword_filter(observation);
    }

    void add_form() {
        nb::object form_mapping = mapping_.attr("form_mapping");
        if (form_mapping.is_none()) raise_error(PyExc_ValueError, "form pattern requires form_mapping");
        nb::list names;
        // Keeps the key and value columns and drops sparse rows. Transposing turns the keys into
        // the first row, and promoting row 0 makes them the column names.
        names.append(name_of(form_mapping.attr("key_column")));
        names.append(name_of(form_mapping.attr("value_column")));
        out_.add("select_columns", args_of(std::pair("names", nb::object(names))));
        out_.add("drop_empty_rows", args_of(std::pair("threshold", nb::float_(0.5))));
        out_.add("transpose_table", nb::dict());
        out_.add("promote_header", args_of(std::pair("row_index", nb::int_(0))));
    }

    nb::handle mapping_;
    StepList out_;
    Bounds full_;
    nb::object header_range_, header_row_index_;
    bool multi_row_ = false;
    nb::tuple anchors_;
    nb::object keywords_;
    nb::list string_anchors_;
    nb::dict target_;
};

nb::object compile_region_mapping_to_pipeline(nb::handle mapping, nb::handle table_structure, nb::handle df_raw) {
    nb::object self_module = import_module(module_name);
    // The order matters. predict reads the header before add_frame_steps clears the mapping's
    // header_row_index, and the pattern steps depend on the predicted names.
    Compilation compilation(mapping, table_structure, self_module.attr("TransformationStep"));
    compilation.predict(df_raw);
    compilation.add_frame_steps(table_structure);
    compilation.add_pattern_steps();
    return self_module.attr("TransformationPipeline")(nb::arg("steps") = compilation.steps());
}

}  // namespace

void register_compiler(nb::module_& m) {
    def(m, "generate_column_range", generate_column_range, {{"start_col", "str"}, {"end_col", "str"}}, "List[str]");
    def(m, "compile_region_mapping_to_pipeline", compile_region_mapping_to_pipeline,
        {{"mapping", "RegionMapping"}, {"table_structure", "TableStructure"}, {"df_raw", "pd.DataFrame"}},
        "TransformationPipeline");
}

}  // namespace vantorel::sheetflow
