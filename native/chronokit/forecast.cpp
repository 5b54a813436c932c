// Random-forest forecaster: the observations become a regular series, a forest
// learns its percent changes from lagged and rolling features, and 100 paths
// are simulated forward with the model's out-of-bag error as noise.
#include "chronokit.hpp"

#include "vantorel/optional_import.hpp"

#include <cmath>
#include <initializer_list>

namespace vantorel::chronokit {
namespace {

LazyAttr to_offset{"pandas.tseries.frequencies", "to_offset"};
LazyAttr np_zeros{"numpy", "zeros"};
LazyAttr np_full{"numpy", "full"};
LazyAttr np_tile{"numpy", "tile"};
LazyAttr np_hstack{"numpy", "hstack"};
LazyAttr np_nan_to_num{"numpy", "nan_to_num"};
LazyAttr np_std{"numpy", "std"};
LazyAttr np_median{"numpy", "median"};
LazyAttr np_percentile{"numpy", "percentile"};
LazyAttr np_random_normal{"numpy.random", "normal"};
LazyAttr np_float64{"numpy", "float64"};

constexpr int lag_steps[] = {1, 5, 10, 20};
constexpr int window_sizes[] = {5, 20};
constexpr long n_sims = 100;
constexpr long lookback = 20;  // the longest lag or window
constexpr long n_features = 8;  // one per lag, a mean and a deviation per window
constexpr long row_cap = 5000;
constexpr long min_rows = 25;

nb::object slice(nb::handle start, nb::handle stop) {
    return steal_or_throw(PySlice_New(start.ptr(), stop.ptr(), nullptr));
}
nb::object all_rows() { return slice(nb::none(), nb::none()); }
nb::object from(long start) { return slice(nb::int_(start), nb::none()); }
nb::object upto(long stop) { return slice(nb::none(), nb::int_(stop)); }

nb::object compare(nb::handle a, nb::handle b, int op) {
    return steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}


nb::list names(std::initializer_list<nb::handle> items) {
    nb::list out;
    for (nb::handle item : items) out.append(item);
    return out;
}

// Dates read day first (03/04/2024 is 3 April), but ISO texts as ISO: pandas
// read day first would take 2024-01-02 for 1 February and fail on 2024-01-13.
nb::object parse_dates(nb::handle column) {
    if (truthy(pd::is_object_dtype(column.attr("dtype"))) || truthy(pd::is_string_dtype(column.attr("dtype")))) {
        try {
            return pd::to_datetime(column, nb::arg("format") = "ISO8601");
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        }
    }
    return pd::to_datetime(column, nb::arg("dayfirst") = true);
}

// The observations as a frame of two columns, dates parsed day first, values
// numeric, rows with a gap in either dropped, sorted by date. Observations that
// share a timestamp are averaged: the regular grid below needs unique dates.
nb::object clean_observations(nb::handle df, nb::handle date_col, nb::handle value_col) {
    nb::object res = df[names({date_col, value_col})].attr("copy")();
    assign_column(res, date_col, parse_dates(res[date_col]));
    assign_column(res, value_col, pd::to_numeric(res[value_col], nb::arg("errors") = "coerce"));
    res = res.attr("dropna")(nb::arg("subset") = names({date_col, value_col}))
              .attr("sort_values")(date_col)
              .attr("reset_index")(nb::arg("drop") = true);
    if (truthy(res[date_col].attr("duplicated")().attr("any")()))
        res = res.attr("groupby")(date_col, nb::arg("as_index") = false, nb::arg("sort") = true)
                  .attr("mean")();
    return res;
}

// The series on a regular grid: business days, calendar days or the modal gap.
nb::object regularise(nb::object res, nb::handle modal_gap) {
    nb::object one_day = pd::Timedelta(nb::arg("days") = 1);
    nb::object two_days = pd::Timedelta(nb::arg("days") = 2);
    if (truthy(compare(modal_gap, one_day, Py_GE)) && truthy(compare(modal_gap, two_days, Py_LE))) {
        nb::object index = res.attr("index");
        nb::object full_range =
            pd::date_range(index.attr("min")(), index.attr("max")(), nb::arg("freq") = "D");
        nb::object missing = full_range.attr("difference")(index);
        double weekend_ratio = 0.0;
        if (std::size_t n = length(missing)) {
            nb::object weekend = compare(missing.attr("weekday"), nb::int_(5), Py_GE);
            weekend_ratio = nb::cast<double>(weekend.attr("sum")()) / (double)n;
        }
        if (weekend_ratio > 0.6) return res.attr("resample")("B").attr("ffill")();
        return res.attr("resample")("D").attr("interpolate")();
    }
    return res.attr("resample")(modal_gap).attr("interpolate")();
}

// Percent changes with the first, the infinite and the undefined ones as 0.0.
nb::object percent_changes(nb::handle series) {
    nb::object pct = series.attr("pct_change")().attr("values").attr("astype")(np_float64.get())
                         .attr("copy")();
    ArrayView buffer(pct, ArrayView::Access::write);
    double* p = buffer.data<double>();
    std::size_t n = buffer.size();
    if (n) p[0] = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(p[i])) p[i] = 0.0;
    return pct;
}

// Lags and rolling statistics of the changes before each row, and the change as target.
nb::object build_features(nb::handle pct) {
    nb::object s = pd::Series(pct);
    nb::object feat = dataframe_type()();
    for (int lag : lag_steps)
        assign_column(feat, nb::str(("lag_" + std::to_string(lag)).c_str()), s.attr("shift")(lag));
    nb::object previous = s.attr("shift")(1);
    for (int w : window_sizes) {
        nb::object window = previous.attr("rolling")(w);
        assign_column(feat, nb::str(("rolling_mean_" + std::to_string(w)).c_str()), window.attr("mean")());
        assign_column(feat, nb::str(("rolling_std_" + std::to_string(w)).c_str()), window.attr("std")());
    }
    nb::list complete;  // the lag and mean columns; the deviations may be missing
    for (nb::handle c : feat.attr("columns"))
        if (!truthy(c.attr("__contains__")("std"))) complete.append(c);
    assign_column(feat, nb::str("target"), pct);
    return feat.attr("dropna")(nb::arg("subset") = complete).attr("fillna")(0.0);
}

nb::object random_forest(nb::handle forest_type) {
    return forest_type(nb::arg("n_estimators") = 200, nb::arg("max_depth") = 10,
                       nb::arg("random_state") = 42, nb::arg("n_jobs") = -1,
                       nb::arg("oob_score") = true);
}

// Trains on the first 80 % and compounds the predicted changes over the rest.
nb::object backtest(nb::handle forest_type, nb::handle X, nb::handle y, nb::handle values_aligned,
                    nb::handle dates) {
    long rows = (long)length(X);
    long split = (long)((double)rows * 0.8);
    nb::object model = random_forest(forest_type);
    model.attr("fit")(X[upto(split)], y[upto(split)]);
    nb::object predicted_changes = model.attr("predict")(X[from(split)])
                                       .attr("astype")(np_float64.get()).attr("copy")();
    nb::object all_predicted = np_full(length(values_aligned), NAN);
    {
        ArrayView changes(predicted_changes), out(all_predicted, ArrayView::Access::write);
        const double* change = changes.data<double>();
        double* predicted = out.data<double>();
        nb::object base = values_aligned[nb::int_(split - 1)];
        double level = nb::cast<double>(base);
        double product = 1.0;
        for (std::size_t i = 0; i < changes.size() && (std::size_t)split + i < out.size(); ++i) {
            product *= 1.0 + change[i];
            predicted[split + i] = level * product;
        }
    }
    nb::dict columns;
    columns["Date"] = dates;
    columns["Actual"] = values_aligned;
    columns["Predicted"] = all_predicted;
    return dataframe_type()(columns).attr("reset_index")(nb::arg("drop") = true);
}

// All paths advance together: one prediction over a 100 by 8 matrix per step.
nb::object simulate(nb::handle model, double sigma, nb::handle pct, double last_value,
                    long horizon) {
    nb::object paths = np_tile(pct[from(-lookback)], nb::make_tuple(n_sims, 1));
    nb::object last_values = np_full(n_sims, last_value);
    nb::object sim_values = np_full(nb::make_tuple(horizon, n_sims), NAN);
    nb::object one = nb::float_(1.0);
    for (long t = 0; t < horizon; ++t) {
        nb::object batch = np_zeros(nb::make_tuple(n_sims, n_features));
        long col = 0;
        for (int lag : lag_steps)
            batch[nb::make_tuple(all_rows(), col++)] = paths[nb::make_tuple(all_rows(), -lag)];
        for (int w : window_sizes) {
            nb::object window = paths[nb::make_tuple(all_rows(), from(-w))];
            batch[nb::make_tuple(all_rows(), col++)] = window.attr("mean")(nb::arg("axis") = 1);
            if (w > 1)
                batch[nb::make_tuple(all_rows(), col)] =
                    window.attr("std")(nb::arg("axis") = 1, nb::arg("ddof") = 1);
            ++col;
        }
        batch = np_nan_to_num(batch, nb::arg("nan") = 0.0);
        nb::object predictions = model.attr("predict")(batch);
        nb::object noise = np_random_normal(0, sigma, n_sims);
        nb::object changes = predictions + noise;
        last_values = last_values * (one + changes);
        sim_values[nb::int_(t)] = last_values;
        paths = np_hstack(names({paths, changes.attr("reshape")(-1, 1)}));
        if (as_long_long(paths.attr("shape")[nb::int_(1)]) > lookback)
            paths = paths[nb::make_tuple(all_rows(), from(-lookback))];
    }
    return sim_values;
}

nb::object forecast_time_series(nb::handle df, nb::handle date_col, nb::handle value_col,
                                nb::handle horizon, nb::handle perform_split_test) {
    if (is_none_or_empty(df)) return empty_frame();
    for (nb::handle c : {date_col, value_col})
        if (!has_column(df, c))
            raise_error(PyExc_ValueError, "Column '%S' not found in DataFrame", c.ptr());
    nb::object steps = int_of(horizon);
    if (truthy(compare(steps, nb::int_(1), Py_LT))) raise_error(PyExc_ValueError, "horizon must be >= 1");
    long long n_steps = as_long_long(steps);  // an overflow raises here, before any work

    nb::object res = clean_observations(df, date_col, value_col);
    nb::object gaps = res[date_col].attr("diff")().attr("dropna")();
    if (truthy(gaps.attr("empty")))
        raise_error(PyExc_ValueError, "Not enough data points to infer frequency");
    nb::object modal_gap = gaps.attr("mode")().attr("iloc")[nb::int_(0)];
    res = regularise(res.attr("set_index")(date_col), modal_gap).attr("dropna")();
    if ((long)length(res) > row_cap) res = res.attr("iloc")[from(-row_cap)];
    std::size_t n = length(res);
    if ((long)n < min_rows)
        raise_error(PyExc_ValueError,
                    "Insufficient data: need at least 25 rows after sanitization, got %zd",
                    (Py_ssize_t)n);

    nb::object series = res[value_col];
    nb::object values = series.attr("values").attr("astype")(np_float64.get()).attr("copy")();
    nb::object pct = percent_changes(series);
    nb::object features = build_features(pct);
    long long valid_start = as_long_long(features.attr("index")[nb::int_(0)]);
    nb::object X = features.attr("drop")(nb::arg("columns") = names({nb::str("target")}))
                       .attr("values");
    nb::object y = features["target"].attr("values");
    nb::object values_aligned = values[from(valid_start)];

    nb::object forest_type = with_optional_dep(
        [] { return import_name("sklearn.ensemble", "RandomForestRegressor"); });
    nb::object model = random_forest(forest_type);
    model.attr("fit")(X, y);
    nb::object residuals = y - model.attr("oob_prediction_");
    double sigma = nb::cast<double>(np_std(residuals));
    nb::object dates = res.attr("index")[from(valid_start)];

    if (truthy(perform_split_test)) return backtest(forest_type, X, y, values_aligned, dates);

    double last_value = nb::cast<double>(values[nb::int_(-1)]);
    nb::object sim_values = simulate(model, sigma, pct, last_value, n_steps);
    nb::object median = np_median(sim_values, nb::arg("axis") = 1);
    nb::object lower = np_percentile(sim_values, 5, nb::arg("axis") = 1);
    nb::object upper = np_percentile(sim_values, 95, nb::arg("axis") = 1);

    nb::object index = res.attr("index");
    nb::object last_date = index[nb::int_(-1)];
    nb::object sample = n >= 30 ? nb::object(index[from(-30)]) : index;
    nb::object freq = pd::infer_freq(sample);
    if (freq.is_none()) freq = modal_gap;
    nb::object start = last_date + to_offset(freq);
    nb::object future_dates = pd::date_range(nb::arg("start") = start, nb::arg("periods") = n_steps,
                                            nb::arg("freq") = freq);

    nb::dict history;
    history["Date"] = dates;
    history[value_col] = values_aligned;
    history["Forecast_Lower"] = NAN;
    history["Forecast_Upper"] = NAN;
    history["Is_Forecast"] = false;
    nb::dict forecast;
    forecast["Date"] = future_dates;
    forecast[value_col] = median;
    forecast["Forecast_Lower"] = lower;
    forecast["Forecast_Upper"] = upper;
    forecast["Is_Forecast"] = true;
    return pd::concat(names({dataframe_type()(history), dataframe_type()(forecast)}),
                     nb::arg("ignore_index") = true);
}

}  // namespace

void register_forecast(nb::module_& m) {
    def(m, "forecast_time_series", forecast_time_series,
        {{"df", "pd.DataFrame"}, {"date_col", "str"}, {"value_col", "str"}, {"horizon", "int", 30},
         {"perform_split_test", "bool", false}},
        "pd.DataFrame",
        "Forecasts a value column `horizon` steps ahead with a random forest over its percent "
        "changes: the history, then the median of 100 simulated paths with a 5-95 % band. With "
        "`perform_split_test`, a backtest over the last 20 % of the rows instead.");
}

}  // namespace vantorel::chronokit
