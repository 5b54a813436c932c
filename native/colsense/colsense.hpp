// Internal declarations of vantorel.colsense, shared by its source files.
#pragma once

#include "vantorel/common.hpp"

#include <vector>

namespace vantorel::colsense {

// The module's own constants (_DMY_RE, _BOOL_VALUES, ...) are read from its
// namespace, so that the functions use the very objects importers see:
// module_attr(module_name, ...).
constexpr const char* module_name = "vantorel.colsense";

constexpr long long min_values = 3;
constexpr long long sample_size = 50;
constexpr double threshold = 0.8;
// How many values the day-first test reads at most.
constexpr long long dayfirst_scan = 500;

// True when the error is an ordinary Exception, which a guarded part turns into
// "not converted"; interrupts and other BaseExceptions pass through.
bool is_ordinary(const nb::python_error& e);

// `values.notna().sum()` and `len(values)` as numbers.
double count_present(nb::handle values);

// Ignores UserWarning and FutureWarning from the date parser while alive: two
// "ignore" entries of its own go first in the process's warning filters and
// come out again by identity, from the list they went into and from the one
// in use then. Their message pattern is a matcher that matches only in this
// thread and only while the scope lasts: the filters belong to the whole
// process, and pandas opens catch_warnings of its own on other threads,
// whose copies of the list, put back later, may still hold the entries. Such
// a stray entry ignores nothing, and the next scope takes it out. The list
// is changed in place, not swapped for a copy as `catch_warnings` does; if
// another thread puts back a list taken before the entries went in, a parser
// warning can still show while it parses.
class ParserWarningsIgnored {
public:
    ParserWarningsIgnored();
    ~ParserWarningsIgnored();
    ParserWarningsIgnored(const ParserWarningsIgnored&) = delete;
    ParserWarningsIgnored& operator=(const ParserWarningsIgnored&) = delete;

private:
    void take_out() noexcept;

    Turns::Hold turn_;
    nb::object filters_;  // the list the entries went into
    nb::object matcher_;
    nb::object entries_[2];
};

// The matcher type of those entries, as `_ParserWarnings`.
void register_parser_warnings(nb::module_& m);

// What null normalisation learnt of a column: which cells are present after it
// (and whether all are), when every cell could be told without pandas (`known`).
struct NullScan {
    bool known = false;
    bool all_present = false;
    std::vector<char> present;
};

// _normalize_null_strings, also telling which cells it left present.
NullScan normalize_nulls(nb::handle df, nb::handle col);

// A numpy bool array of the flags.
nb::object bool_array(const std::vector<char>& flags);

nb::object is_string_like(nb::handle dtype);
nb::object normalize_null_strings(nb::handle df, nb::handle col);
nb::object is_yyyymmdd_candidate(nb::handle values);
nb::object looks_numeric(nb::handle values);
nb::object detect_dayfirst(nb::handle values);
bool names_date_or_time(nb::handle label);

void register_column_checks(nb::module_& m);
void register_conversions(nb::module_& m);
void register_statistics(nb::module_& m);

}  // namespace vantorel::colsense
