// The tidy engine's state and its cleaning operations: column selection, empty
// rows, clipping, text clean-up, value replacement and header promotion.
#include "sheetflow.hpp"

namespace vantorel::sheetflow {

// Keeps a pandas frame and a step log on a Python object whose methods are the functions here,
// added to a class namespace by add_core_operations and add_accessors. Each operation reads the
// frame through engine_df and either stores a new one with set_engine_df or assigns columns
// through assign_column. It then records one log entry through the object's _log_step attribute
// and returns the object, so calls chain. Labels the frame lacks are skipped rather than raising.
Logger logger{module_name};

namespace {

LazyStr k_df{"df"};
LazyStr k_log{"execution_log"};
LazyStr k_iloc{"iloc"};
LazyAttr np_nan{"numpy", "nan"};


nb::object reset(nb::handle frame) { return frame.attr("reset_index")(nb::arg("drop") = true); }

nb::object rows_from(nb::handle df, nb::handle start, nb::handle stop) {
    return df.attr(k_iloc)[nb::slice(start, stop, nb::none())];
}

nb::object plus_one(nb::handle value) { return steal_or_throw(PyNumber_Add(value.ptr(), nb::int_(1).ptr())); }


nb::object init(nb::handle self, nb::handle df) {
    // The engine holds the frame made by pandas' copy(), so column assignments on it leave the
    // frame the caller passed in separate; the log starts empty.
    nb::setattr(self, k_df, df.attr("copy")());
    nb::setattr(self, k_log, nb::list());
    return nb::none();
}

// Each operation calls this once its change is stored, so every entry records the columns and
// shape after that operation. Steps count from 1: with two entries already logged, the next is
// numbered 3.
nb::object log_step_method(nb::handle self, nb::handle func_name, nb::handle args) {
    nb::object df = self.attr(k_df);
    nb::object log = self.attr(k_log);
    nb::dict entry;
    entry["step"] = nb::int_(length(log) + 1);
    entry["function"] = func_name;
    entry["args"] = args;
    entry["columns_after"] = new_list(df.attr("columns"));
    entry["shape_after"] = df.attr("shape");
    log.attr("append")(entry);
    return nb::none();
}

nb::object select_columns(nb::handle self, nb::handle names) {
    nb::object df = engine_df(self);
    nb::list existing;
    for (nb::handle name : names)
        if (has_column(df, name)) existing.append(name);
    // If none of the names exist, the frame is kept whole instead of being cut to no columns. The
    // kept columns follow the order of names, not the frame's order.
    if (nb::len(existing) > 0) set_engine_df(self, df[existing]);
    nb::dict args;
    args["names"] = names;
    log_step(self, "select_columns", args);
    return nb::borrow(self);
}

nb::object drop_empty_rows(nb::handle self, nb::handle threshold) {
    nb::object df = engine_df(self);
    // (1 - threshold) first, then times the column count, then truncated: the
    // float rounding of 1 - 0.9 is part of the rule.
    nb::object share = steal_or_throw(PyNumber_Subtract(nb::int_(1).ptr(), threshold.ptr()));
    nb::object product = steal_or_throw(PyNumber_Multiply(share.ptr(), nb::int_(length(df.attr("columns"))).ptr()));
    nb::object limit = int_of(product);
    // Example: threshold 0.9 with 10 columns gives 0.09999999999999998 * 10 = 0.9999999999999998,
    // truncated to 0, so required becomes 1 and only fully empty rows go. Threshold 0.5 with 10
    // columns gives 5, so a row needs at least 5 non-missing cells to stay.
    nb::object required = rich_compare(limit, nb::int_(1), Py_GT) ? limit : nb::object(nb::int_(1));
    set_engine_df(self, df.attr("dropna")(nb::arg("axis") = 0, nb::arg("thresh") = required));
    nb::dict args;
    args["threshold"] = threshold;
    log_step(self, "drop_empty_rows", args);
    return nb::borrow(self);
}

nb::object clip_rows(nb::handle self, nb::handle max_rows) {
    nb::object df = engine_df(self);
    // Only a frame longer than max_rows is cut to rows 0 to max_rows-1 and renumbered; a shorter
    // or equal frame keeps its rows and index as they were.
    if (rich_compare(nb::int_(length(df)), max_rows, Py_GT)) set_engine_df(self, reset(rows_from(df, nb::int_(0), max_rows)));
    nb::dict args;
    args["max_rows"] = max_rows;
    log_step(self, "clip_rows", args);
    return nb::borrow(self);
}

nb::object clean_text(nb::handle self, nb::handle columns, nb::handle ops) {
    nb::object df = engine_df(self);
    nb::list filtered;
    for (nb::handle col : columns)
        if (has_column(df, col)) filtered.append(col);
    // Comparing labels runs Python code, which may reach the list.
    for (nb::handle col : snapshot(filtered)) {
        // A repeated label would select several columns at once, so such labels are skipped with a
        // warning while unique ones are still cleaned.
        if (!is_single_column(df, col)) {
            logger.warning("clean_text: skipping duplicate column '%s'", col);
            continue;
        }
        // The ops run in the fixed order strip, lower, remove_extra_spaces, whatever their order
        // in ops, each on the column the previous one left. Every op first casts the cells to
        // strings, so missing cells become text too.
        if (contains(ops, nb::str("strip"))) assign_column(df, col, nb::object(df[col].attr("astype")(str_type()).attr("str").attr("strip")()));
        if (contains(ops, nb::str("lower"))) assign_column(df, col, nb::object(df[col].attr("astype")(str_type()).attr("str").attr("lower")()));
        if (contains(ops, nb::str("remove_extra_spaces")))
            assign_column(df, col, df[col].attr("astype")(str_type()).attr("str").attr("replace")("\\s+", " ", nb::arg("regex") = true));
    }
    nb::dict args;
    args["columns"] = filtered;
    args["ops"] = ops;
    log_step(self, "clean_text", args);
    return nb::borrow(self);
}

nb::object replace_values(nb::handle self, nb::handle column, nb::handle old_value, nb::handle new_value) {
    nb::object df = engine_df(self);
    if (has_column(df, column)) assign_column(df, column, nb::object(df[column].attr("replace")(old_value, new_value)));
    nb::dict args;
    args["column"] = column;
    args["old"] = old_value;
    args["new"] = new_value;
    log_step(self, "replace_values", args);
    return nb::borrow(self);
}

nb::object promote_header(nb::handle self, nb::handle row_index) {
    nb::object df = engine_df(self);
    nb::object raw_header = df.attr(k_iloc)[row_index];
    nb::list new_columns = unique_names(header_row_names(raw_header));
    nb::setattr(df, "columns", new_columns);
    // Rows above the header row are dropped along with it: row_index 2 makes row 2 the labels and
    // keeps rows 3 onward, renumbered from 0.
    set_engine_df(self, reset(rows_from(df, plus_one(row_index), nb::none())));
    nb::dict args;
    args["row_index"] = row_index;
    args["cleaned_columns"] = new_columns;
    log_step(self, "promote_header", args);
    return nb::borrow(self);
}

nb::object get_result(nb::handle self) { return self.attr(k_df); }
nb::object get_execution_log(nb::handle self) { return self.attr(k_log); }

}  // namespace

nb::object engine_df(nb::handle self) { return self.attr(k_df); }
void set_engine_df(nb::handle self, nb::handle df) { nb::setattr(self, k_df, df); }

void log_step(nb::handle self, const char* name, nb::handle args) { self.attr("_log_step")(name, args); }

// True only for a label found exactly once; an absent label counts 0 and gives false. Counting
// runs equality tests that may execute Python code, and a count of -1 means such a test raised.
bool is_single_column(nb::handle df, nb::handle label) {
    nb::tuple labels = snapshot(df.attr("columns"));
    Py_ssize_t count = PySequence_Count(labels.ptr(), label.ptr());
    if (count < 0) throw_error_already_set();
    return count == 1;
}

void add_core_operations(nb::dict& ns) {
    add_method(ns, "__init__", init, {{"self"}, {"df", "pd.DataFrame"}});
    add_method(ns, "_log_step", log_step_method, {{"self"}, {"func_name", "str"}, {"args", "dict"}});
    add_method(ns, "select_columns", select_columns, {{"self"}, {"names", "List[str]"}});
    add_method(ns, "drop_empty_rows", drop_empty_rows, {{"self"}, {"threshold", "float", 0.9}});
    add_method(ns, "clip_rows", clip_rows, {{"self"}, {"max_rows", "int"}});
    add_method(ns, "clean_text", clean_text, {{"self"}, {"columns", "List[str]"}, {"ops", "List[str]"}});
    add_method(ns, "replace_values", replace_values, {{"self"}, {"column", "str"}, {"old", "Any"}, {"new", "Any"}});
    add_method(ns, "promote_header", promote_header, {{"self"}, {"row_index", "int", 0}});
}

void add_accessors(nb::dict& ns) {
    add_method(ns, "get_result", get_result, {{"self"}});
    add_method(ns, "get_execution_log", get_execution_log, {{"self"}});
}

}  // namespace vantorel::sheetflow
