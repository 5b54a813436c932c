// The tidy engine's typing and row filters: casts by type word, keyword
// filters and the removal of trailing summary rows.
#include "sheetflow.hpp"

#include <vector>

namespace vantorel::sheetflow {
namespace {

// Adds type casts, a keyword row filter and trailing-summary trimming to the engine class, using
// the shared engine_df, set_engine_df, is_single_column and log_step helpers. Each operation skips
// labels the frame lacks or holds more than once, updates the frame, logs one step and returns the
// engine. add_typing_operations also calls add_constant_operation, which places add_constant right
// after cast_types in the class namespace.
LazyStr k_iloc{"iloc"};


nb::object converted_column(nb::handle df, nb::handle label, nb::handle word) {
    nb::object column = df[label];
    // Both float and int go through to_numeric with coerce, so unparseable cells become NaN rather
    // than raising. Any type word not listed falls through to the string cast at the end.
    if (equals_text(word, "float") || equals_text(word, "int")) return pd::to_numeric(column, nb::arg("errors") = "coerce");
    if (equals_text(word, "datetime") || equals_text(word, "date")) {
        nb::object detect = import_name("vantorel.colsense", "_detect_dayfirst");
        // Whether dates read day first is decided from the non-missing values only, then applied
        // to the whole column.
        bool dayfirst = truthy(detect(column.attr("dropna")()));
        return pd::to_datetime(column, nb::arg("dayfirst") = dayfirst, nb::arg("errors") = "coerce");
    }
    return column.attr("astype")(str_type());
}

nb::object cast_types(nb::handle self, nb::handle mapping) {
    nb::object items = mapping.attr("items")();
    nb::object df = engine_df(self);
    for (nb::handle pair : items) {
        nb::object label = pair[0], word = pair[1];
        if (!has_column(df, label) || !is_single_column(df, label)) continue;
        try {
            nb::object converted = converted_column(df, label, word);
            assign_column(df, label, converted);
        } catch (nb::python_error& e) {
            // An Exception subclass becomes a warning and leaves that column as it was, so later
            // pairs still run; other errors, such as KeyboardInterrupt, propagate.
            if (!e.matches(PyExc_Exception)) throw;
            nb::object error = nb::borrow(e.value());
            logger.warning("Could not cast %s to %s: %s", label, word, error);
        }
    }
    nb::dict args;
    args["mapping"] = mapping;
    log_step(self, "cast_types", args);
    return nb::borrow(self);
}

nb::object filter_by_keyword(nb::handle self, nb::handle column, nb::handle keywords, nb::handle exclude) {
    nb::object df = engine_df(self);
    if (has_column(df, column) && is_single_column(df, column)) {
        nb::object cells = df[column];
        nb::object missing = cells.attr("isna")();
        // Missing cells are set to an empty string before the string cast, so they never match a
        // keyword such as 'nan'. Both sides are lowercased, so matching ignores case.
        nb::object col_lower = cells.attr("astype")(object_type())
                                   .attr("where")(missing.attr("__invert__")(), "")
                                   .attr("astype")(str_type())
                                   .attr("str").attr("lower")();
        // Keywords are tried in order and the first hit decides, so a keyword is
        // only read while some row is still unmatched.
        nb::object matched = steal_or_throw(PyObject_RichCompare(missing.ptr(), missing.ptr(), Py_NE));
        // matched starts all False, since a boolean series compared unequal to itself gives False
        // everywhere. Each keyword ORs in the rows whose text contains it as a literal substring.
        bool rows_left = length(df) > 0;
        for (nb::handle keyword : keywords) {
            if (!rows_left) break;
            nb::object needle = keyword.attr("lower")();
            matched = matched | col_lower.attr("str").attr("contains")(needle, nb::arg("regex") = false);
            rows_left = !truthy(matched.attr("all")());
        }
        // With no keyword hits, exclude keeps every row and include keeps none. The index is not
        // renumbered here, so it can have gaps.
        set_engine_df(self, truthy(exclude) ? nb::object(df[matched.attr("__invert__")()]) : nb::object(df[matched]));
    }
    nb::dict args;
    args["column"] = column;
    args["keywords"] = keywords;
    args["exclude"] = exclude;
    log_step(self, "filter_by_keyword", args);
    return nb::borrow(self);
}

nb::object drop_trailing_summary_rows(nb::handle self, nb::handle identity_columns) {
    // An empty or None list returns at once, and so does a list naming no present column; neither
    // case writes a log entry.
    if (!truthy(identity_columns)) return nb::borrow(self);
    nb::object df = engine_df(self);
    nb::tuple labels = snapshot(df.attr("columns"));
    nb::list positions;
    for (nb::handle label : identity_columns) {
        if (!has_column(df, label)) continue;
        positions.append(labels.attr("index")(label));
    }
    if (nb::len(positions) == 0) return nb::borrow(self);

    // Which rows are empty in every identity cell, computed column by column;
    // the scan from the bottom then runs over plain flags.
    nb::object all_empty;
    // str() of a cell runs Python code, which may reach the list and empty it.
    for (nb::handle position : snapshot(positions)) {
        nb::object cells = df.attr(k_iloc)[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), position)];
        nb::object texts = cells.attr("astype")(str_type()).attr("str");
        // A cell counts as empty if it is missing, blank after stripping, or the text 'nan' in any
        // case. A row counts only when every identity cell is empty.
        nb::object empty = cells.attr("isna")() | texts.attr("strip")().attr("eq")("") |
                           texts.attr("lower")().attr("eq")("nan");
        all_empty = all_empty.is_valid() ? nb::object(all_empty & empty) : empty;
    }
    nb::object flags = all_empty.attr("tolist")();
    if (!PyList_Check(flags.ptr())) raise_error(PyExc_TypeError, "row flags could not be read as a list");
    const Py_ssize_t n_rows = PyList_GET_SIZE(flags.ptr());
    std::vector<char> empty_rows(n_rows);
    for (Py_ssize_t i = 0; i < n_rows; ++i) empty_rows[i] = PyList_GET_ITEM(flags.ptr(), i) == Py_True;
    Py_ssize_t drop_from = n_rows;
    while (drop_from > 0 && empty_rows[drop_from - 1]) --drop_from;

    // Example: 10 rows with rows 8 and 9 empty gives drop_from 8 and removes 2. An empty row
    // followed by a filled one is kept, and if every row is empty the frame ends with none.
    if (drop_from < n_rows) {
        Py_ssize_t removed = n_rows - drop_from;
        nb::object kept = df.attr(k_iloc)[nb::slice(nb::none(), nb::int_(drop_from), nb::none())];
        set_engine_df(self, kept.attr("reset_index")(nb::arg("drop") = true));
        logger.info("drop_trailing_summary_rows: removed %d trailing row(s)", nb::int_(removed));
    }
    nb::dict args;
    args["identity_columns"] = identity_columns;
    log_step(self, "drop_trailing_summary_rows", args);
    return nb::borrow(self);
}

}  // namespace

void add_typing_operations(nb::dict& ns) {
    add_method(ns, "cast_types", cast_types, {{"self"}, {"mapping", "Dict[str, str]"}});
    add_constant_operation(ns);  // the class keeps the operations in their documented order
    add_method(ns, "filter_by_keyword", filter_by_keyword,
               {{"self"}, {"column", "str"}, {"keywords", "List[str]"}, {"exclude", "bool", true}});
    add_method(ns, "drop_trailing_summary_rows", drop_trailing_summary_rows, {{"self"}, {"identity_columns", "List[str]"}});
}

}  // namespace vantorel::sheetflow
