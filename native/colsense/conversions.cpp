// The conversions tried on a column, in the order infer_dtypes tries them, and
// the entry point itself.
#include "colsense.hpp"
#include "texts.hpp"
#include "vantorel/unlocked.hpp"

#include <cmath>
#include <cstdint>

namespace vantorel::colsense {
namespace {

LazyAttr np_dtype{"numpy", "dtype"};

nb::handle int_type() { return nb::handle((PyObject*)&PyLong_Type); }

// a / b with Python's ZeroDivisionError, which the guarded parts turn into
// "not converted".
double share(double a, double b) {
    if (b == 0) raise_error(PyExc_ZeroDivisionError, "division by zero");
    return a / b;
}

bool less(nb::handle a, long long b) {
    int r = PyObject_RichCompareBool(a.ptr(), nb::int_(b).ptr(), Py_LT);
    if (r < 0) throw_error_already_set();
    return r == 1;
}

// The first `count` present values of a column in row order, read from a
// window that grows until it holds them, rather than from the whole column.
nb::object first_present(nb::handle column, long long count) {
    long long total = (long long)length(column);
    for (long long window = count;; window *= 2) {
        nb::object present = column.attr("iloc")[nb::slice(nb::none(), nb::int_(window), nb::none())].attr("dropna")();
        if ((long long)length(present) >= count || window >= total) return present;
    }
}

// Text that parses as dates: the sample decides, then the whole column is read
// once; times with an offset are shifted to UTC and every result is naive.
// Texts too long to be dates are not parsed, they are missing: the parser's
// time grows with the square of a text's length.
bool text_dates(nb::handle df, nb::handle col, nb::handle sample) {
    bool dayfirst = truthy(detect_dayfirst(first_present(df[col], dayfirst_scan)));
    nb::object coerced;
    {
        ParserWarningsIgnored quiet;
        coerced = pd::to_datetime(without_overlong_texts(sample), nb::arg("dayfirst") = dayfirst,
                                  nb::arg("utc") = true, nb::arg("errors") = "coerce");
    }
    nb::object ok = coerced.attr("dropna")();
    if (length(ok) > 0) {
        nb::object realistic = ok.attr("dt").attr("year").attr("between")(1900, 2100).attr("mean")();
        if (nb::cast<double>(realistic) < threshold) return false;
    }
    double n = (double)length(sample);
    if (share(count_present(coerced), n) < threshold) return false;
    nb::object converted;
    {
        ParserWarningsIgnored quiet;
        converted = pd::to_datetime(without_overlong_texts(df[col]), nb::arg("dayfirst") = dayfirst,
                                    nb::arg("utc") = true, nb::arg("errors") = "coerce");
    }
    assign_column(df, col, nb::object(converted.attr("dt").attr("tz_localize")(nb::none())));
    return true;
}

nb::object try_datetime(nb::handle df, nb::handle col, nb::handle sample) {
    if (truthy(looks_numeric(sample))) {
        // Numbers are only ever dates when written as YYYYMMDD.
        if (!truthy(is_yyyymmdd_candidate(sample))) return nb::bool_(false);
        try {
            nb::object column = df[col];
            nb::object converted =
                pd::to_datetime(column, nb::arg("format") = "%Y%m%d", nb::arg("errors") = "coerce");
            double success = share(count_present(converted), count_present(column));
            if (success >= threshold) {
                assign_column(df, col, converted);
                return nb::bool_(true);
            }
            return nb::bool_(false);
        } catch (nb::python_error& e) {
            if (!is_ordinary(e)) throw;
            return nb::bool_(false);
        }
    }
    try {
        return nb::bool_(text_dates(df, col, sample));
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        return nb::bool_(false);
    }
}

// Whether the present numbers all equal themselves as int, as
// `non_null.eq(non_null.astype(int)).all()` tells; `fails` where astype(int)
// raises (an infinity), `unknown` for results not read here.
enum class Whole { yes, no, fails, unknown };

Whole whole_numbers(nb::handle numbers) {
    nb::object dtype = numbers.attr("dtype");
    if (!nb::isinstance(dtype, np_dtype.get())) return Whole::unknown;
    nb::object values = numbers.attr("to_numpy")();
    ArrayView view(values);
    if (view.ndim() != 1) return Whole::unknown;
    const Py_ssize_t n = view.shape(0);
    if (view.holds<std::int64_t>()) return n > 0 ? Whole::yes : Whole::no;
    if (!view.holds<double>()) return Whole::unknown;
    bool present = false, integral = true;
    {
        Unlocked unlocked;
        for (Py_ssize_t i = 0; i < n; ++i) {
            double v = view.at<double>(i);
            if (std::isnan(v)) continue;
            if (std::isinf(v)) return Whole::fails;
            present = true;
            // What int64 cannot hold comes back from the cast as another number.
            integral = integral && v >= -0x1p63 && v < 0x1p63 && v == std::trunc(v);
        }
    }
    return present && integral ? Whole::yes : Whole::no;
}

nb::object try_numeric(nb::handle df, nb::handle col, nb::handle sample) {
    try {
        nb::object coerced = pd::to_numeric(sample, nb::arg("errors") = "coerce");
        if (share(count_present(coerced), (double)length(sample)) < threshold) return nb::bool_(false);
        nb::object full = pd::to_numeric(df[col], nb::arg("errors") = "coerce");
        Whole whole = whole_numbers(full);
        if (whole == Whole::fails) return nb::bool_(false);
        if (whole == Whole::unknown) {
            nb::object non_null = full.attr("dropna")();
            whole = length(non_null) > 0 &&
                            truthy(non_null.attr("eq")(non_null.attr("astype")(int_type())).attr("all")())
                        ? Whole::yes
                        : Whole::no;
        }
        assign_column(df, col, nb::object(whole == Whole::yes ? full.attr("astype")("Int64") : full));
        return nb::bool_(true);
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        return nb::bool_(false);
    }
}

nb::object try_boolean(nb::handle df, nb::handle col, nb::handle non_null) {
    return nb::bool_(try_boolean_column(df, col, non_null, false));
}

nb::object try_unix_timestamp(nb::handle df, nb::handle col) {
    if (!names_date_or_time(col)) return nb::bool_(false);
    nb::object column = df[col];
    if (!truthy(pd::is_numeric_dtype(column.attr("dtype")))) return nb::bool_(false);
    nb::object non_null = column.attr("dropna")();
    if ((long long)length(non_null) < min_values) return nb::bool_(false);
    nb::object lo = non_null.attr("min")();
    nb::object hi = non_null.attr("max")();
    const char* unit;
    if (!less(lo, 1000000000LL) && less(hi, 10000000000LL)) unit = "s";
    else if (!less(lo, 1000000000000LL) && less(hi, 100000000000000LL)) unit = "ms";
    else return nb::bool_(false);
    try {
        // Assigned by row label, so rows that were missing become NaT.
        assign_column(df, col, nb::object(pd::to_datetime(non_null, nb::arg("unit") = unit, nb::arg("errors") = "coerce")));
        return nb::bool_(true);
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        return nb::bool_(false);
    }
}

nb::object infer_dtypes(nb::handle df) {
    // Labels are compared and hashed, which runs their own code.
    for (nb::handle col : snapshot(df.attr("columns"))) {
        if (!truthy(is_string_like(df[col].attr("dtype")))) continue;
        NullScan scan = normalize_nulls(df, col);
        // The scan knows the present cells: no second pass of pandas' isna, and
        // a column without missing cells is its own non-missing part.
        nb::object column = df[col];
        nb::object non_null = !scan.known         ? nb::object(column.attr("dropna")())
                              : scan.all_present ? column
                                                 : nb::object(column[bool_array(scan.present)]);
        long long n = (long long)length(non_null);
        if (n < min_values) continue;
        nb::object sample = non_null.attr("sample")(nb::arg("n") = n < sample_size ? n : sample_size,
                                                    nb::arg("random_state") = 0);
        if (truthy(try_datetime(df, col, sample))) continue;
        if (truthy(try_numeric(df, col, sample))) continue;
        try_boolean_column(df, col, non_null, true);
    }
    for (nb::handle col : snapshot(df.attr("columns"))) try_unix_timestamp(df, col);
    return nb::borrow(df);
}

}  // namespace

void register_conversions(nb::module_& m) {
    def(m, "infer_dtypes", infer_dtypes, {{"df", "pd.DataFrame"}}, "pd.DataFrame");
    def(m, "_try_datetime", try_datetime, {{"df", "pd.DataFrame"}, {"col", "str"}, {"sample", "pd.Series"}}, "bool");
    def(m, "_try_numeric", try_numeric, {{"df", "pd.DataFrame"}, {"col", "str"}, {"sample", "pd.Series"}}, "bool");
    def(m, "_try_boolean", try_boolean, {{"df", "pd.DataFrame"}, {"col", "str"}, {"non_null", "pd.Series"}}, "bool");
    def(m, "_try_unix_timestamp", try_unix_timestamp, {{"df", "pd.DataFrame"}, {"col", "str"}}, "bool");
}

}  // namespace vantorel::colsense
