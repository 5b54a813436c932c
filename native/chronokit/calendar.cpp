// The four nodes that add one derived column: a calendar part of a date, a
// moving-window statistic or running total, a lag or lead, a date offset.
#include "chronokit.hpp"

#include <cstring>

namespace vantorel::chronokit {

namespace {


// What each option word reads or calls; the order is the one the messages list.
constexpr const char* date_parts[][2] = {
    {"YEAR", "year"}, {"MONTH", "month"}, {"DAY", "day"}, {"DAY_OF_YEAR", "day_of_year"},
    {"WEEKDAY", "weekday"}};
constexpr const char* rolling_methods[][2] = {
    {"MEAN", "mean"}, {"STD", "std"}, {"MIN", "min"}, {"MAX", "max"}, {"SUM", "sum"}};
constexpr const char* calendar_units[][2] = {{"MONTHS", "months"}, {"YEARS", "years"}};
constexpr const char* timedelta_units[][2] = {
    {"DAYS", "days"}, {"HOURS", "hours"}, {"MINUTES", "minutes"}, {"SECONDS", "seconds"},
    {"WEEKS", "weeks"}};

// The entry of `table` whose word equals `word` (a str), or nullptr.
template <std::size_t N>
const char* lookup(const char* const (&table)[N][2], nb::handle word) {
    if (!PyUnicode_Check(word.ptr())) return nullptr;
    const char* text = PyUnicode_AsUTF8(word.ptr());
    if (!text) {
        PyErr_Clear();  // lone surrogates: no word of ours
        return nullptr;
    }
    for (const auto& entry : table)
        if (std::strcmp(entry[0], text) == 0) return entry[1];
    return nullptr;
}

nb::object upper(nb::handle word) { return word.attr("upper")(); }

// f"{column}_{suffix}"
nb::object default_name(nb::handle column, nb::handle suffix) {
    nb::object left = steal_or_throw(PyObject_Format(column.ptr(), nullptr));
    nb::object right = steal_or_throw(PyObject_Format(suffix.ptr(), nullptr));
    return steal_or_throw(PyUnicode_FromFormat("%U_%U", left.ptr(), right.ptr()));
}

nb::object output_name(nb::handle output_column, nb::handle column, nb::handle suffix) {
    if (truthy(output_column)) return nb::borrow(output_column);
    return default_name(column, suffix);
}

// Steps every node shares: the copy of `df`, once the column is known to exist.
nb::object copy_with_column(nb::handle df, nb::handle column) {
    nb::object res = df.attr("copy")();
    if (!has_column(res, column))
        raise_error(PyExc_ValueError, "Column '%S' not found in DataFrame", column.ptr());
    return res;
}


nb::object extract_date_part(nb::handle df, nb::handle column, nb::handle part,
                             nb::handle output_column) {
    if (is_none_or_empty(df)) return empty_frame();
    nb::object res = copy_with_column(df, column);
    nb::object name = output_name(output_column, column, part.attr("lower")());
    nb::object dt = pd::to_datetime(res[column]).attr("dt");
    const char* accessor = lookup(date_parts, upper(part));
    if (!accessor)
        raise_error(PyExc_ValueError,
                    "Unsupported date part: %S. Choose from ['YEAR', 'MONTH', 'DAY', "
                    "'DAY_OF_YEAR', 'WEEKDAY']",
                    part.ptr());
    assign_column(res, name, dt.attr(accessor));
    return res;
}

// Grouping columns as a list: one name, or the elements of any iterable, each
// checked in order. None when there is no grouping.
nb::object grouping_columns(nb::handle res, nb::handle group_by) {
    if (!truthy(group_by)) return nb::none();
    nb::list columns;
    if (PyUnicode_Check(group_by.ptr())) {
        columns.append(group_by);
    } else {
        // Read once, so that an iterator is not used up by the check.
        columns = new_list(group_by);
    }
    // The check runs Python code (hashes, comparisons) that can reach the list
    // and shorten it: it reads a tuple of the names instead.
    nb::tuple checked = snapshot(columns);
    for (nb::handle c : checked) {
        if (!has_column(res, c))
            raise_error(PyExc_ValueError, "Grouping column '%S' not found in DataFrame", c.ptr());
    }
    return columns;
}

nb::object centred_window(nb::handle series, nb::handle window, const char* method) {
    return series.attr("rolling")(nb::arg("window") = window, nb::arg("center") = true)
        .attr(method)();
}

nb::object rolling_statistics(nb::handle df, nb::handle column, nb::handle window_size,
                              nb::handle function, nb::handle group_by, nb::handle output_column) {
    if (is_none_or_empty(df)) return empty_frame();
    nb::object res = copy_with_column(df, column);
    nb::object function_upper = upper(function);
    nb::object name = output_name(output_column, column, function_upper.attr("lower")());
    nb::object groups = grouping_columns(res, group_by);
    bool grouped = !groups.is_none() && truthy(groups);

    auto series = [&]() -> nb::object { return grouped ? res.attr("groupby")(groups)[column] : res[column]; };
    if (equals_text(function_upper, "CUMSUM")) {
        assign_column(res, name, series().attr("cumsum")());
        return res;
    }
    if (window_size.is_none())
        raise_error(PyExc_ValueError, "window_size is required for function '%S'", function.ptr());
    nb::object window = int_of(window_size);
    const char* method = lookup(rolling_methods, function_upper);
    if (!method)
        raise_error(PyExc_ValueError,
                    "Unsupported function: %S. Choose from ['MEAN', 'STD', 'MIN', 'MAX', 'SUM', "
                    "'CUMSUM']",
                    function.ptr());
    if (!grouped) {
        assign_column(res, name, centred_window(series(), window, method));
    } else {
        nb::object per_group = nb::cpp_function([window, method](nb::handle group) {
            return centred_window(group, window, method);
        }, nb::call_guard<RecursionGuard>());
        assign_column(res, name, series().attr("transform")(per_group));
    }
    return res;
}

nb::object lag_lead(nb::handle df, nb::handle column, nb::handle periods, nb::handle output_column) {
    if (is_none_or_empty(df)) return empty_frame();
    nb::object res = copy_with_column(df, column);
    nb::object steps = int_of(periods);
    nb::object suffix = steal_or_throw(PyUnicode_FromFormat("lag_%S", steps.ptr()));
    nb::object name = output_name(output_column, column, suffix);
    assign_column(res, name, res[column].attr("shift")(steps));
    return res;
}

nb::object offset_datetime(nb::handle df, nb::handle column, nb::handle offset, nb::handle unit,
                           nb::handle output_column) {
    if (is_none_or_empty(df)) return empty_frame();
    nb::object res = copy_with_column(df, column);
    nb::object amount = int_of(offset);
    nb::object name = output_name(output_column, column, nb::str("offset"));
    nb::object unit_upper = upper(unit);
    nb::object dates = pd::to_datetime(res[column]);
    nb::object shift;
    if (const char* calendar_key = lookup(calendar_units, unit_upper)) {
        nb::dict kwargs;
        kwargs[calendar_key] = amount;
        shift = pd::DateOffset(**kwargs);
    } else if (const char* time_key = lookup(timedelta_units, unit_upper)) {
        nb::dict kwargs;
        kwargs[time_key] = amount;
        shift = pd::Timedelta(**kwargs);
    } else {
        raise_error(PyExc_ValueError,
                    "Unsupported unit: %S. Choose from ['DAYS', 'HOURS', 'MINUTES', 'SECONDS', "
                    "'WEEKS', 'MONTHS', 'YEARS']",
                    unit.ptr());
    }
    assign_column(res, name, steal_or_throw(PyNumber_Add(dates.ptr(), shift.ptr())));
    return res;
}

}  // namespace

void register_calendar(nb::module_& m) {
    def(m, "extract_date_part", extract_date_part,
        {{"df", "pd.DataFrame"}, {"column", "str"}, {"part", "str"},
         {"output_column", "Optional[str]", nullptr}},
        "pd.DataFrame",
        "Adds a calendar part (YEAR, MONTH, DAY, DAY_OF_YEAR or WEEKDAY) of a date column.");
    def(m, "rolling_statistics", rolling_statistics,
        {{"df", "pd.DataFrame"}, {"column", "str"}, {"window_size", "Optional[int]", nullptr},
         {"function", "str", "MEAN"}, {"group_by", "Optional[Union[str, list]]", nullptr},
         {"output_column", "Optional[str]", nullptr}},
        "pd.DataFrame",
        "Adds a centred moving MEAN, STD, MIN, MAX or SUM of a column, or its running total "
        "(CUMSUM), optionally within groups.");
    def(m, "lag_lead", lag_lead,
        {{"df", "pd.DataFrame"}, {"column", "str"}, {"periods", "int", 1},
         {"output_column", "Optional[str]", nullptr}},
        "pd.DataFrame",
        "Adds a copy of a column shifted by `periods` rows: a lag when positive, a lead when "
        "negative.");
    def(m, "offset_datetime", offset_datetime,
        {{"df", "pd.DataFrame"}, {"column", "str"}, {"offset", "int"}, {"unit", "str"},
         {"output_column", "Optional[str]", nullptr}},
        "pd.DataFrame",
        "Adds a date column moved by `offset` DAYS, HOURS, MINUTES, SECONDS, WEEKS, MONTHS or "
        "YEARS.");
}

}  // namespace vantorel::chronokit
