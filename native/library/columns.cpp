// Column and row operations: choose, drop, rename, sort, slice and sample, and
// derived columns (a constant label, a distance, a ratio).
#include "node_helpers.hpp"

namespace vantorel::library {
namespace {

LazyAttr np_sqrt{"numpy", "sqrt"};

// A str is one column name; anything else is taken as a list of names.
nb::object name_list(nb::handle columns) {
    // Only a str is wrapped; a tuple or other sequence stays as it is, which keeps select_columns
    // on its df[names] path.
    if (PyUnicode_Check(columns.ptr())) return one_element(columns);
    return nb::borrow(columns);
}

nb::object add_label(nb::handle df, nb::handle label, nb::handle value) {
    // The label is refused when it is already a column, and the input frame is never changed
    // because the column is set on a copy.
    if (has_column(df, label))
        raise_error(PyExc_ValueError, "Column '%S' already exists in DataFrame.", label.ptr());
    nb::object out = copy_of(df);
    assign_column(out, label, value);
    return out;
}

nb::object select_columns(nb::handle df, nb::handle columns) {
    nb::object names = name_list(columns);
    // require_columns refuses absent names before any frame is built.
    require_columns(df, names, "Columns");
    // A plain column index: take() gives a new frame that pandas does not tie to
    // `df`, so it needs no second copy (df[names] would be marked as a slice).
    nb::object labels = df.attr("columns");
    // The take path needs a list, a single-level column index and unique labels, since get_indexer
    // maps each name to one position only under those conditions; the result keeps the order of
    // names, and a name given twice yields its column twice.
    if (PyList_Check(names.ptr()) && labels.attr("nlevels").equal(nb::int_(1)) && truthy(labels.attr("is_unique")))
        return df.attr("take")(labels.attr("get_indexer")(names), nb::arg("axis") = 1);
    // Any other case, such as a tuple of names or duplicate labels in df, selects by label and
    // copies.
    return copy_of(df[names]);
}

nb::object drop_columns(nb::handle df, nb::handle columns) {
    nb::object names = name_list(columns);
    // Absent names are refused here, so drop never sees a name it cannot find.
    require_columns(df, names, "Columns");
    // drop builds a new frame of its own.
    return df.attr("drop")(nb::arg("columns") = names);
}

nb::object rename_column(nb::handle df, nb::handle old_name, nb::handle new_name) {
    // Only old_name is checked; the error lists the available labels to help pick the right one.
    if (!has_column(df, old_name))
        raise_error(PyExc_ValueError, "Column '%S' not found. Available: %S", old_name.ptr(),
                    column_labels(df).ptr());
    nb::dict mapping;
    mapping[old_name] = new_name;
    // rename returns a new frame and leaves df as it was.
    return df.attr("rename")(nb::arg("columns") = mapping);
}

nb::object count_rows(nb::handle df) { return nb::int_(length(df)); }

nb::object slice_rows(nb::handle df, nb::handle start, nb::handle stop) {
    // Either bound may be None for an open end, and negative bounds count from the end; for
    // example start=-2, stop=None keeps the last two rows.
    nb::object bounds = steal_or_throw(PySlice_New(start.ptr(), stop.ptr(), nullptr));
    // iloc slices by position whatever the index labels are, and the copy keeps the result apart
    // from df.
    return copy_of(df.attr("iloc")[bounds]);
}

nb::object sort_values(nb::handle df, nb::handle columns, nb::handle ascending) {
    nb::object names = name_list(columns);
    // All absent sort columns are reported together before sorting starts.
    nb::list missing = missing_columns(df, names);
    if (length(missing)) raise_error(PyExc_ValueError, "Sort columns not found: %S", missing.ptr());
    // sort_values builds a new frame of its own.
    return df.attr("sort_values")(nb::arg("by") = names, nb::arg("ascending") = ascending);
}

nb::object sample_rows(nb::handle df, nb::handle n, nb::handle fraction, nb::handle seed) {
    // sample builds a new frame of its own.
    return df.attr("sample")(nb::arg("n") = n, nb::arg("frac") = fraction, nb::arg("random_state") = seed);
}

nb::object square_of_difference(nb::handle series, nb::handle reference) {
    // The Python number protocol lets pandas subtract element by element when series is a column.
    nb::object difference = steal_or_throw(PyNumber_Subtract(series.ptr(), reference.ptr()));
    nb::object two = nb::int_(2);
    // Py_None as the third argument makes this plain power rather than modular power.
    return steal_or_throw(PyNumber_Power(difference.ptr(), two.ptr(), Py_None));
}

nb::object calc_distance(nb::handle df, nb::handle x_col, nb::handle y_col, nb::handle ref_x,
                         nb::handle ref_y, nb::handle target_col) {
    // Both coordinate columns are checked before the copy is made, so a failed check leaves
    // nothing half built.
    if (!has_column(df, x_col) || !has_column(df, y_col))
        raise_error(PyExc_ValueError, "Columns '%S' and/or '%S' not found in DataFrame.", x_col.ptr(),
                    y_col.ptr());
    nb::object out = copy_of(df);
    nb::object dx2 = square_of_difference(out[x_col], ref_x);
    nb::object dy2 = square_of_difference(out[y_col], ref_y);
    // The target column holds sqrt(dx² + dy²); for the point (3, 4) and reference (0, 0) that is
    // sqrt(9 + 16) = 5.
    assign_column(out, target_col, np_sqrt(steal_or_throw(PyNumber_Add(dx2.ptr(), dy2.ptr()))));
    return out;
}

nb::object calc_ratio(nb::handle df, nb::handle numerator_col, nb::handle denominator_col) {
    if (!has_column(df, numerator_col))
        raise_error(PyExc_ValueError, "Numerator column '%S' not found in DataFrame.", numerator_col.ptr());
    if (!has_column(df, denominator_col))
        raise_error(PyExc_ValueError, "Denominator column '%S' not found in DataFrame.",
                    denominator_col.ptr());
    nb::object out = copy_of(df);
    nb::object numerator = out[numerator_col], denominator = out[denominator_col];
    // The new column is always called ratio; pandas division gives inf for x/0 and NaN for 0/0
    // instead of raising.
    assign_column(out, nb::str("ratio"), steal_or_throw(PyNumber_TrueDivide(numerator.ptr(), denominator.ptr())));
    return out;
}

}  // namespace

void register_columns(nb::module_& m) {
    def(m, "add_label", add_label, {{"df", "pd.DataFrame"}, {"label", "str"}, {"value", "Any"}},
        "pd.DataFrame", "A copy with a new column `label` holding `value` in every row.");
    def(m, "select_columns", select_columns, {{"df", "pd.DataFrame"}, {"columns", "Union[list, str]"}},
        "pd.DataFrame", "Only the given columns, in the order given.");
    def(m, "drop_columns", drop_columns, {{"df", "pd.DataFrame"}, {"columns", "Union[list, str]"}},
        "pd.DataFrame", "Every column but the given ones.");
    def(m, "rename_column", rename_column, {{"df", "pd.DataFrame"}, {"old_name", "str"}, {"new_name", "str"}},
        "pd.DataFrame", "A copy with the column `old_name` renamed to `new_name`.");
    def(m, "count_rows", count_rows, {{"df", "pd.DataFrame"}}, "int", "The number of rows.");
    def(m, "slice_rows", slice_rows,
        {{"df", "pd.DataFrame"}, {"start", "int", nullptr}, {"stop", "int", nullptr}}, "pd.DataFrame",
        "Rows from position `start` up to `stop`, by slice rules.");
    def(m, "sort_values", sort_values,
        {{"df", "pd.DataFrame"}, {"columns", "Union[list, str]"}, {"ascending", "bool", true}},
        "pd.DataFrame", "Rows sorted by the given columns; index labels are kept.");
    def(m, "sample_rows", sample_rows,
        {{"df", "pd.DataFrame"}, {"n", "int", nullptr}, {"fraction", "float", nullptr}, {"seed", "int", nullptr}},
        "pd.DataFrame", "A random sample of `n` rows or of a `fraction` of them; a `seed` repeats it.");
    def(m, "calc_distance", calc_distance,
        {{"df", "pd.DataFrame"}, {"x_col", "str"}, {"y_col", "str"}, {"ref_x", "float"}, {"ref_y", "float"},
         {"target_col", "str", "distance"}},
        "pd.DataFrame", "A copy with the Euclidean distance of each point from (`ref_x`, `ref_y`).");
    def(m, "calc_ratio", calc_ratio,
        {{"df", "pd.DataFrame"}, {"numerator_col", "str"}, {"denominator_col", "str"}}, "pd.DataFrame",
        "A copy with the column `ratio`: numerator over denominator, row by row.");
}

}  // namespace vantorel::library
