// Statistics of every numeric column, per group of key columns or over the table.
#include "node_helpers.hpp"

namespace vantorel::library {
namespace {

// The group columns as a list (a str is one name), or None when no grouping is
// asked for; absent columns are refused before anything is computed.
nb::object group_list(nb::handle df, nb::handle group_columns) {
    // None, an empty list and an empty string all mean no grouping, so the statistic is taken over
    // the whole table.
    if (!truthy(group_columns)) return nb::none();
    // A single str becomes a one-element list; any other value is passed to groupby as given.
    nb::object groups = PyUnicode_Check(group_columns.ptr()) ? nb::object(one_element(group_columns))
                                                              : nb::borrow(group_columns);
    // Every absent group column is named in one error rather than the first alone.
    nb::list missing = missing_columns(df, groups);
    if (length(missing))
        raise_error(PyExc_ValueError, "Group columns %S not found in DataFrame.", missing.ptr());
    return groups;
}

nb::object statistic(nb::handle df, nb::handle group_columns, nb::handle suffix, const char* method) {
    nb::object groups = group_list(df, group_columns);
    nb::object result;
    if (!groups.is_none()) {
        // reset_index turns the group keys back into ordinary columns, giving one row per group.
        result = df.attr("groupby")(groups).attr(method)(nb::arg("numeric_only") = true).attr("reset_index")();
    } else {
        // Ungrouped, the method yields one value per numeric column; to_frame().T turns that into
        // a frame of one row whose columns are those numeric columns.
        result = df.attr(method)(nb::arg("numeric_only") = true).attr("to_frame")().attr("T");
    }
    // A None or empty suffix leaves the column names as pandas made them.
    if (!truthy(suffix)) return result;
    // PySet_New(nullptr) makes an empty set, so without grouping every result column is renamed;
    // with grouping the key columns keep their names. For example, suffix "_mean" with key "k"
    // gives k, a_mean, b_mean.
    nb::object group_set = steal_or_throw(PySet_New(groups.is_none() ? nullptr : groups.ptr()));
    nb::dict rename_map;
    for (nb::handle label : result.attr("columns")) {
        int grouped = PySet_Contains(group_set.ptr(), label.ptr());
        if (grouped < 0) throw_error_already_set();
        if (!grouped) rename_map[label] = text_plus(label, suffix);
    }
    return result.attr("rename")(nb::arg("columns") = rename_map);
}

nb::object aggregate_mean(nb::handle df, nb::handle group_columns, nb::handle suffix) {
    return statistic(df, group_columns, suffix, "mean");
}
nb::object aggregate_sum(nb::handle df, nb::handle group_columns, nb::handle suffix) {
    return statistic(df, group_columns, suffix, "sum");
}
nb::object aggregate_median(nb::handle df, nb::handle group_columns, nb::handle suffix) {
    return statistic(df, group_columns, suffix, "median");
}

nb::object aggregate_count(nb::handle df, nb::handle group_columns) {
    nb::object groups = group_list(df, group_columns);
    if (!groups.is_none())
        return df.attr("groupby")(groups).attr("size")().attr("reset_index")(nb::arg("name") = "count");
    nb::dict data;
    // The one-element wrapper makes the value a column of one row; an empty frame gives a count of
    // 0.
    data["count"] = one_element(nb::int_(length(df)));
    return dataframe_type()(data);
}

}  // namespace

void register_aggregates(nb::module_& m) {
    def(m, "aggregate_mean", aggregate_mean,
        {{"df", "pd.DataFrame"}, {"group_columns", "Union[list, str]", nullptr}, {"suffix", "str", nullptr}},
        "pd.DataFrame", "Mean of every numeric column, per group of `group_columns` or over the whole table.");
    def(m, "aggregate_sum", aggregate_sum,
        {{"df", "pd.DataFrame"}, {"group_columns", "Union[list, str]", nullptr}, {"suffix", "str", nullptr}},
        "pd.DataFrame", "Sum of every numeric column, per group of `group_columns` or over the whole table.");
    def(m, "aggregate_median", aggregate_median,
        {{"df", "pd.DataFrame"}, {"group_columns", "Union[list, str]", nullptr}, {"suffix", "str", nullptr}},
        "pd.DataFrame", "Median of every numeric column, per group of `group_columns` or over the whole table.");
    def(m, "aggregate_count", aggregate_count,
        {{"df", "pd.DataFrame"}, {"group_columns", "Union[list, str]", nullptr}},
        "pd.DataFrame", "Rows per group of `group_columns`, or of the whole table, in a column `count`.");
}

}  // namespace vantorel::library
