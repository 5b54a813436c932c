// vantorel.colsense: gives text columns of a DataFrame the types their contents
// suggest (datetimes, numbers, booleans) and reads epoch numbers in date-named
// columns as datetimes.
#include "vantorel/unlocked.hpp"
#include "colsense.hpp"

NB_MODULE(colsense, m) {
    vantorel::watch_exit();  // first: see unlocked.hpp
    using namespace vantorel;
    using namespace vantorel::colsense;
    m.doc() = "Column dtype inference for DataFrames whose values arrived as text.";

    nb::module_ re = nb::module_::import_("re");
    m.attr("re") = re;
    m.attr("pd") = nb::module_::import_("pandas");
    m.attr("np") = nb::module_::import_("numpy");

    m.attr("_MIN_VALUES") = min_values;
    m.attr("_SAMPLE_SIZE") = sample_size;
    m.attr("_THRESHOLD") = threshold;
    nb::set bools;
    for (const char* word : {"true", "false", "0", "1", "yes", "no"}) bools.add(nb::str(word));
    m.attr("_BOOL_VALUES") = bools;
    nb::list nulls;
    for (const char* word : {"none", "nan", "null", "n/a", "na", "#n/a", "#na", "#value!", "missing",
                             "undefined", "<na>"})
        nulls.append(nb::str(word));
    m.attr("_NULL_STRINGS") = steal_or_throw(PyFrozenSet_New(nulls.ptr()));
    m.attr("_YYYYMMDD_RE") = re.attr("compile")("^\\d{8}$");
    m.attr("_DMY_RE") = re.attr("compile")("^(\\d{1,2})[/\\-.](\\d{1,2})[/\\-.]");
    m.attr("_UNIX_S_MIN") = 1000000000LL;
    m.attr("_UNIX_S_MAX") = 10000000000LL;
    m.attr("_UNIX_MS_MIN") = 1000000000000LL;
    m.attr("_UNIX_MS_MAX") = 100000000000000LL;
    // Matched against each word of a column name (snake_case, camelCase, spaces),
    // so that update_count or runtime_ms are not taken for dates.
    m.attr("_DATE_TIME_NAME_RE") =
        re.attr("compile")("^(?:date|time|timestamp|datetime)$", re.attr("IGNORECASE"));

    register_parser_warnings(m);
    register_column_checks(m);
    register_conversions(m);
    register_statistics(m);
}
