// The tidy engine's reshaping operations: header flattening, unpivot, the two
// transposes, forward fill, renaming and constant columns.
#include "sheetflow.hpp"

namespace vantorel::sheetflow {
namespace {

// Adds the reshaping operations to the same engine class, using engine_df, set_engine_df and
// log_step. Each operation builds a new frame or assigns columns in place, logs one step and
// returns the engine for chaining. add_constant has its own registration function, so its place in
// the class is set where that function is called.
LazyStr k_iloc{"iloc"};

nb::object reset(nb::handle frame) { return frame.attr("reset_index")(nb::arg("drop") = true); }
nb::object plus_one(nb::handle value) { return steal_or_throw(PyNumber_Add(value.ptr(), nb::int_(1).ptr())); }

nb::object flatten_header(nb::handle self, nb::handle start_row, nb::handle end_row, nb::handle separator) {
    nb::object df = engine_df(self);
    // end_row is inclusive: start_row 0 with end_row 1 merges rows 0 and 1 into the labels, and
    // the data resumes at row 2, renumbered from 0. Rows above start_row are dropped as well.
    nb::object stop = plus_one(end_row);
    nb::object header_slice = df.attr(k_iloc)[nb::slice(start_row, stop, nb::none())].attr("copy")();
    nb::list labels = unique_names(flattened_header_names(header_slice, separator));
    nb::setattr(df, "columns", labels);
    set_engine_df(self, reset(df.attr(k_iloc)[nb::slice(stop, nb::none(), nb::none())]));
    nb::dict args;
    args["start_row"] = start_row;
    args["end_row"] = end_row;
    // Only the first three new labels go into the log entry.
    args["new_columns"] = nb::object(labels)[nb::slice(nb::none(), nb::int_(3), nb::none())];
    log_step(self, "flatten_header", args);
    return nb::borrow(self);
}

nb::object unpivot_data(nb::handle self, nb::handle id_vars, nb::handle value_vars, nb::handle var_name,
                        nb::handle value_name) {
    nb::object df = engine_df(self);
    set_engine_df(self, df.attr("melt")(nb::arg("id_vars") = id_vars, nb::arg("value_vars") = value_vars,
                                        nb::arg("var_name") = var_name, nb::arg("value_name") = value_name));
    nb::dict args;
    args["id_vars"] = id_vars;
    args["value_vars"] = value_vars;
    args["var_name"] = var_name;
    args["value_name"] = value_name;
    log_step(self, "unpivot_data", args);
    return nb::borrow(self);
}

nb::object transpose_table(nb::handle self) {
    // The transposed frame's index holds the old column labels, and reset with drop=True discards
    // them. The new columns are the old row index values, and the old labels are gone.
    set_engine_df(self, reset(engine_df(self).attr("T")));
    log_step(self, "transpose_table", nb::dict());
    return nb::borrow(self);
}

nb::object transpose_grid(nb::handle self, nb::handle observation_column_name) {
    nb::object df = engine_df(self);
    nb::object first_col = df.attr("columns")[nb::int_(0)];
    // The first column's values become the column labels and each former column becomes a row.
    // reset_index then turns the former labels into a column named observation_column_name.
    nb::object grid = df.attr("set_index")(first_col).attr("T");
    nb::setattr(grid.attr("index"), "name", observation_column_name);
    grid = grid.attr("reset_index")();
    nb::setattr(grid.attr("columns"), "name", nb::none());
    nb::list texts;
    // The labels now come from cell values of the first column, so they are converted to text
    // before unique_names sets the final labels.
    for (nb::handle label : grid.attr("columns")) texts.append(str_of(label));
    nb::setattr(grid, "columns", unique_names(texts));
    set_engine_df(self, grid);
    nb::dict args;
    args["observation_column_name"] = observation_column_name;
    log_step(self, "transpose_grid", args);
    return nb::borrow(self);
}

nb::object fill_forward(nb::handle self, nb::handle columns) {
    nb::object df = engine_df(self);
    nb::list filtered;
    for (nb::handle col : columns)
        if (has_column(df, col)) filtered.append(col);
    // Each listed column takes the last non-missing value above it. Columns the frame lacks are
    // left out of both the fill and the logged list; with none left, nothing changes.
    if (nb::len(filtered) > 0) assign_column(df, filtered, nb::object(df[filtered].attr("ffill")()));
    nb::dict args;
    args["columns"] = filtered;
    log_step(self, "fill_forward", args);
    return nb::borrow(self);
}

nb::object rename_columns(nb::handle self, nb::handle mapping) {
    // pandas rename leaves labels outside mapping as they are and ignores keys that match no
    // column.
    set_engine_df(self, engine_df(self).attr("rename")(nb::arg("columns") = mapping));
    nb::dict args;
    args["mapping"] = mapping;
    log_step(self, "rename_columns", args);
    return nb::borrow(self);
}

nb::object add_constant(nb::handle self, nb::handle column, nb::handle value) {
    nb::object df = engine_df(self);
    // Unlike the other operations there is no presence check, so column may name a new or an
    // existing column.
    assign_column(df, column, value);
    nb::dict args;
    args["column"] = column;
    args["value"] = value;
    log_step(self, "add_constant", args);
    return nb::borrow(self);
}

}  // namespace

void add_reshape_operations(nb::dict& ns) {
    add_method(ns, "flatten_header", flatten_header,
               {{"self"}, {"start_row", "int"}, {"end_row", "int"}, {"separator", "str", " "}});
    add_method(ns, "unpivot_data", unpivot_data,
               {{"self"}, {"id_vars", "List[str]"}, {"value_vars", "List[str]"}, {"var_name", "str"}, {"value_name", "str"}});
    add_method(ns, "transpose_table", transpose_table, {{"self"}});
    add_method(ns, "transpose_grid", transpose_grid, {{"self"}, {"observation_column_name", "str", "observation"}});
    add_method(ns, "fill_forward", fill_forward, {{"self"}, {"columns", "List[str]"}});
    add_method(ns, "rename_columns", rename_columns, {{"self"}, {"mapping", "Dict[str, str]"}});
}

void add_constant_operation(nb::dict& ns) {
    add_method(ns, "add_constant", add_constant, {{"self"}, {"column", "str"}, {"value", "Any"}});
}

}  // namespace vantorel::sheetflow
