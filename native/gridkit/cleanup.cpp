// Per-table tidying through the chat model, and the clean-up that makes any
// table storable as Parquet: unique text column names, text-or-None objects.
#include "gridkit.hpp"

namespace vantorel::gridkit {
namespace {

LazyAttr numpy_object{"numpy", "object_"};

constexpr const char* tidying_failed =
    "It seems that your excel file contains a table which was not in a tidy format, but the "
    "automatic tidying process failed. Please try to manually tidy your table (one column "
    "corresponds to one variable and one row corresponds to one observation) before uploading "
    "it again.";

nb::object clean_excel_df_with_tidying(nb::handle df) {
    try {
        nb::object structure = module_attr(module_name, "get_table_structure")(df);
        if (!truthy(structure)) return nb::make_tuple(df, "");
        nb::object tidy = module_attr(module_name, "create_tidy_df")(df, structure);
        return nb::make_tuple(tidy, "");
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_ImportError)) {
            nb::object text = error_text(e);
            return nb::make_tuple(df, steal_or_throw(PyUnicode_FromFormat("Tidying not available: %U",
                                                                          text.ptr())));
        }
        if (!e.matches(PyExc_Exception)) throw;
        return nb::make_tuple(df, tidying_failed);
    }
}

nb::object positional_name(Py_ssize_t i) {
    return steal_or_throw(PyUnicode_FromFormat("Column_%zd", i));
}

// Names that are text, never empty, and unique: a repeated name takes the
// first free "_<n>" suffix, checked against every name given so far.
nb::list column_names(nb::handle columns) {
    nb::tuple labels = values_of(columns);
    nb::list names;
    nb::dict repeats;
    nb::set used;
    for (Py_ssize_t i = 0; i < (Py_ssize_t)labels.size(); ++i) {
        nb::handle label = PyTuple_GET_ITEM(labels.ptr(), i);
        nb::object name;
        if (truthy(pd::isna(label))) {
            name = positional_name(i);
        } else {
            name = str_of(label).attr("strip")();
            if (length(name) == 0) name = positional_name(i);
        }
        if (used.contains(name)) {
            long long n = repeats.contains(name) ? PyLong_AsLongLong(repeats[name].ptr()) : 0;
            nb::object candidate;
            do {
                ++n;
                // str() of the name: a label's text need not stay a str after strip().
                candidate = steal_or_throw(PyUnicode_FromFormat("%S_%lld", name.ptr(), n));
            } while (used.contains(candidate));
            repeats[name] = nb::int_(n);
            name = candidate;
        } else {
            repeats[name] = nb::int_(0);
        }
        used.add(name);
        names.append(name);
    }
    return names;
}

bool is_missing_float(PyObject* v) {
    return PyFloat_CheckExact(v) && PyFloat_AS_DOUBLE(v) != PyFloat_AS_DOUBLE(v);
}

// Text form of every present value, None for a missing one; throws when a
// value has no single missing-value answer (a list, an array).
nb::list as_text_or_none(nb::handle column) {
    nb::list out;
    for (nb::handle v : values_of(column)) {
        nb::object text;
        if (PyUnicode_CheckExact(v.ptr())) {
            text = nb::borrow(v);
        } else if (v.is_none() || is_missing_float(v.ptr())) {
            text = nb::none();
        } else if (PyLong_CheckExact(v.ptr()) || PyFloat_CheckExact(v.ptr()) || PyBool_Check(v.ptr())) {
            text = str_of(v);
        } else {
            text = truthy(pd::notna(v)) ? nb::object(str_of(v)) : nb::object(nb::none());
        }
        out.append(text);
    }
    return out;
}

nb::object clean_dataframe_for_parquet(nb::handle df) {
    if (df.is_none()) return nb::none();
    if (!is_dataframe(df))
        raise_error(PyExc_TypeError, "expected a pandas DataFrame, got '%s'", Py_TYPE(df.ptr())->tp_name);
    if (truthy(df.attr("empty"))) return nb::borrow(df);

    nb::object copy = df.attr("copy")();
    copy.attr("columns") = column_names(copy.attr("columns"));

    nb::tuple dtypes = snapshot(copy.attr("dtypes"));
    nb::handle object_dtype = numpy_object.get();
    nb::object iloc = copy.attr("iloc");
    const Py_ssize_t n = (Py_ssize_t)dtypes.size();
    for (Py_ssize_t j = 0; j < n; ++j) {
        nb::handle dtype = PyTuple_GET_ITEM(dtypes.ptr(), j);
        if (!truthy(steal_or_throw(PyObject_RichCompare(dtype.ptr(), object_dtype.ptr(), Py_EQ))))
            continue;
        try {
            nb::object column = iloc[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), j)];
            nb::list texts = as_text_or_none(column);
            nb::object series = series_type()(texts, nb::arg("index") = copy.attr("index"),
                                              nb::arg("dtype") = "object");
            copy.attr("isetitem")(j, series);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;  // the column stays as it was
        }
    }
    return copy;
}

}  // namespace

void register_cleanup(nb::module_& m) {
    def(m, "_clean_dataframe_for_parquet", clean_dataframe_for_parquet, {{"df", "pd.DataFrame"}},
        "pd.DataFrame",
        "A copy with non-empty, unique text column names and object columns holding text or "
        "None; None or an empty frame is returned as it is.");
    def(m, "_clean_excel_df_with_tidying", clean_excel_df_with_tidying, {{"df", "pd.DataFrame"}},
        "tuple[pd.DataFrame, str]",
        "(tidy table, \"\") from the chat model's answer, or (df, feedback text) when tidying "
        "is unavailable or fails.");
}

}  // namespace vantorel::gridkit
