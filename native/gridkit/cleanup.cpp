// Per-table tidying through the chat model, and the clean-up that makes any
// table storable as Parquet: unique text column names, object columns typed
// (numbers, booleans, dates) or else text-or-None.
#include "gridkit.hpp"

namespace vantorel::gridkit {
namespace {

LazyAttr numpy_object{"numpy", "object_"};
LazyAttr infer_dtype{"pandas.api.types", "infer_dtype"};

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

bool has_kind(nb::handle values, char kind) {
    nb::object letter = values.attr("dtype").attr("kind");
    return PyUnicode_Check(letter.ptr()) && PyUnicode_GET_LENGTH(letter.ptr()) == 1 &&
           PyUnicode_READ_CHAR(letter.ptr(), 0) == (Py_UCS4)kind;
}

// Integers from 2**53 on lose digits as floats.
bool exact_as_floats(nb::handle numbers) {
    nb::object largest = numbers.attr("abs")().attr("max")();
    nb::object limit = nb::float_(9007199254740992.0);
    return !rich_compare(largest, limit, Py_GE);
}

// An object column whose present values are all numbers, all booleans or all
// dates, in the type pandas gives such values in a column of their own (a
// table cut from a sheet read without a header has object columns); an
// invalid object for any other column, which becomes text.
nb::object typed_column(nb::handle column) {
    nb::object kind = infer_dtype(column, nb::arg("skipna") = true);
    bool integers = equals_text(kind, "integer");
    if (integers || equals_text(kind, "floating") || equals_text(kind, "mixed-integer-float")) {
        nb::object numbers = column.attr("infer_objects")();
        if (has_kind(numbers, 'O')) numbers = pd::to_numeric(column);  // pandas' NA among them
        if (has_kind(numbers, 'O') || (integers && has_kind(numbers, 'f') && !exact_as_floats(numbers)))
            return nb::object();
        return numbers;
    }
    if (equals_text(kind, "boolean"))  // a missing value needs pandas' nullable booleans
        return column.attr("astype")(truthy(column.attr("isna")().attr("any")()) ? "boolean" : "bool");
    if (equals_text(kind, "datetime") || equals_text(kind, "datetime64") || equals_text(kind, "date")) {
        nb::object dates = column.attr("infer_objects")();
        if (has_kind(dates, 'O') && equals_text(kind, "date")) dates = pd::to_datetime(column);
        return has_kind(dates, 'M') ? dates : nb::object();
    }
    return nb::object();
}

// The object column at `position` as its numbers, booleans or dates, else as
// text or None; an invalid object when neither can be made.
nb::object cleaned_column(nb::handle frame, Py_ssize_t position) {
    try {
        nb::slice all{nb::none(), nb::none(), nb::none()};
        nb::object column = frame.attr("iloc")[nb::make_tuple(all, position)];
        try {
            nb::object typed = typed_column(column);
            if (typed.is_valid()) return typed;
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;  // dates beyond pandas' range: text
        }
        nb::list texts = as_text_or_none(column);
        return series_type()(texts, nb::arg("index") = frame.attr("index"), nb::arg("dtype") = "object");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::object();
    }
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
    const Py_ssize_t n = (Py_ssize_t)dtypes.size();
    for (Py_ssize_t j = 0; j < n; ++j) {
        nb::handle dtype = PyTuple_GET_ITEM(dtypes.ptr(), j);
        if (!equal(dtype, object_dtype)) continue;
        nb::object cleaned = cleaned_column(copy, j);
        if (cleaned.is_valid()) copy.attr("isetitem")(j, cleaned);  // else the column stays as it was
    }
    return copy;
}

}  // namespace

void register_cleanup(nb::module_& m) {
    def(m, "_clean_dataframe_for_parquet", clean_dataframe_for_parquet, {{"df", "pd.DataFrame"}},
        "pd.DataFrame",
        "A copy with non-empty, unique text column names; an object column whose values are all "
        "numbers, all booleans or all dates takes that type, any other holds text or None. None or "
        "an empty frame is returned as it is.");
    def(m, "_clean_excel_df_with_tidying", clean_excel_df_with_tidying, {{"df", "pd.DataFrame"}},
        "tuple[pd.DataFrame, str]",
        "(tidy table, \"\") from the chat model's answer, or (df, feedback text) when tidying "
        "is unavailable or fails.");
}

}  // namespace vantorel::gridkit
