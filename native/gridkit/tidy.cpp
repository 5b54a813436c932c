// The tidy table built from the model's answer, and the melt it may propose.
#include "gridkit.hpp"

namespace vantorel::gridkit {
namespace {


// Compared with == against {}, so the default empty dict of melt_parameters reads as "no melt
// proposed".
bool equals_empty_dict(nb::handle value) {
    nb::dict empty;
    return equal(value, empty);
}

// True whenever value != [] holds, so None or any non-list also counts as differing and reaches
// the later checks rather than being taken as empty.
bool differs_from_empty_list(nb::handle value) {
    nb::list empty;
    return rich_compare(value, empty, Py_NE);
}

void print_melt_error(nb::handle params, nb::python_error& e) {
    nb::object params_text = str_of(params);
    nb::object error = error_text(e);
    print_prefixed("ERROR", steal_or_throw(PyUnicode_FromFormat(
                                "Error while melting the dataframe with parameters %U: %U",
                                params_text.ptr(), error.ptr())));
}

// Only Exception subclasses from pandas.melt are caught: they are printed and the unmelted frame
// is returned; other BaseExceptions propagate.
nb::object melt_df(nb::handle df, nb::handle melt_params) {
    if (equals_empty_dict(melt_params)) return nb::borrow(df);
    try {
        return pd::melt(df, nb::arg("id_vars") = melt_params.attr("id_vars"),
                       nb::arg("value_vars") = melt_params.attr("value_vars"),
                       nb::arg("var_name") = melt_params.attr("var_name"),
                       nb::arg("value_name") = melt_params.attr("value_name"));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        print_melt_error(melt_params, e);
        return nb::borrow(df);
    }
}

// A block's values flattened row by row: a column top to bottom, a row left to right.
nb::object column_values(nb::handle data) {
    if (is_dataframe(data)) return data.attr("to_numpy")().attr("flatten")();
    int is_series = PyObject_IsInstance(data.ptr(), series_type().ptr());
    if (is_series < 0) throw_error_already_set();
    if (is_series) return data.attr("to_numpy")();
    return nb::borrow(data);
}

nb::object create_tidy_df(nb::handle df, nb::handle structure) {
    auto [rows, cols] = frame_shape(df);
    auto [sample_rows, sample_cols] = dim_sample();
    nb::object answer = nb::borrow(structure);
    // Completion runs only when the sample was smaller than the frame in some dimension and the
    // model proposed structures: with DIM_SAMPLE (25, 50), a 30 x 10 frame is completed, a 20 x 10
    // frame is not.
    if ((sample_rows < rows || sample_cols < cols) &&
        differs_from_empty_list(answer.attr("table_structures"))) {
        print_prefixed("WARNING",
                       nb::str("WARNING: The sample provided to the LLM was smaller than the original "
                               "dataframe, so we need to automatically complete the structure "
                               "inferred by the LLM to cover the entire dataframe"));
        answer = complete_llm_response(answer, df);
    }

    nb::object items = answer.attr("table_structures");
    // An empty list means the model judged the table already tidy: the input frame itself is
    // returned and no melt is attempted.
    if (!differs_from_empty_list(items)) return nb::borrow(df);  // already tidy
    if (!PyList_Check(items.ptr()))
        raise_error(PyExc_TypeError, "table_structures must be a list, got '%s'", Py_TYPE(items.ptr())->tp_name);

    nb::dict tidy_data;
    // A later item with the same column_name replaces the earlier one's values in the dict. pandas
    // raises ValueError when the ranges give arrays of different lengths, and that error is not
    // caught in this function.
    for (nb::handle item : snapshot(items)) {
        nb::object name = item.attr("column_name");
        nb::object range = item.attr("data_range");
        tidy_data[name] = column_values(get_data_by_excel_range(df, range));
    }
    nb::object tidy_df = pd::DataFrame(tidy_data);

    // params starts as None so that the error message has a value to print if reading
    // melt_parameters itself fails.
    nb::object params = nb::none();
    try {
        params = answer.attr("melt_parameters");
        // A melt runs only when parameters were given and both id_vars and value_vars are
        // non-empty; a proposal with an empty value_vars is ignored.
        if (!equals_empty_dict(params) && differs_from_empty_list(params.attr("id_vars")) &&
            differs_from_empty_list(params.attr("value_vars"))) {
            nb::object params_text = str_of(params);
            print_prefixed("INFO", steal_or_throw(PyUnicode_FromFormat(
                                       "The LLM suggested to melt the dataframe with parameters: %U",
                                       params_text.ptr())));
            tidy_df = melt_df(tidy_df, params);
        }
    } catch (nb::python_error& e) {
        // Catches errors from reading the parameters or printing them; melt_df handles failures of
        // the melt itself.
        if (!e.matches(PyExc_Exception)) throw;
        print_melt_error(params, e);
    }
    return tidy_df;
}

}  // namespace

void register_tidy(nb::module_& m) {
    def(m, "create_tidy_df", create_tidy_df, {{"df"}, {"structure", "LLMTableStructure"}}, nullptr,
        "The tidy table that the model's answer describes, widened to the whole table and "
        "melted when a melt was proposed; df itself when the answer lists no structures.");
    def(m, "melt_df", melt_df, {{"df"}, {"melt_params", "MeltParameters"}}, nullptr,
        "pandas.melt of df with the proposed parameters; df itself when none are given or "
        "the melt fails.");
}

}  // namespace vantorel::gridkit
