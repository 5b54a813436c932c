// join and union: any number of frames, from a list and from keyword arguments.
#include "node_helpers.hpp"

#include <vector>

namespace vantorel::library {
namespace {


// Loops that run Python code (hashes, comparisons, a frame's methods) read
// tuples: that code could reach a list (gc.get_referrers) and shorten it.

struct Inputs {
    std::vector<nb::object> frames;
    std::vector<nb::object> names;  // join only
};

// Frames from `dfs` (a list, every element; or one DataFrame) and then from
// every keyword argument whose value is a DataFrame, in call order.
Inputs gather(nb::handle dfs, nb::handle kwargs) {
    Inputs in;
    if (PyList_Check(dfs.ptr())) {
        nb::tuple items = snapshot(dfs);
        std::size_t i = 0;
        for (nb::handle frame : items) {
            in.frames.push_back(nb::borrow(frame));
            in.names.push_back(steal_or_throw(PyUnicode_FromFormat("table_%zu", i++)));
        }
    } else if (is_dataframe(dfs)) {
        in.frames.push_back(nb::borrow(dfs));
        in.names.push_back(nb::str("dfs"));
    }
    nb::tuple items = snapshot(steal_as<nb::list>(PyDict_Items(kwargs.ptr())));
    for (nb::handle item : items) {
        nb::object name = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 0));
        nb::object value = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 1));
        if (!is_dataframe(value)) continue;
        in.frames.push_back(value);
        in.names.push_back(name);
    }
    return in;
}

nb::object column_set(nb::handle frame) {
    return steal_or_throw(PySet_New(frame.attr("columns").ptr()));
}

// A key column that is numeric in some inputs and not in others is compared as
// text in all of them. Numbers of different widths (1 and 1.0) are left to
// pandas, which matches them by value. The conversion goes to copies: the
// caller's frames are never changed.
void harmonise_key(std::vector<nb::object>& frames, nb::handle col) {
    nb::object dtypes = steal_or_throw(PySet_New(nullptr));
    bool numeric = false, other = false;
    for (nb::object& frame : frames) {
        if (!contains(frame.attr("columns"), col)) continue;
        nb::object dtype = frame[col].attr("dtype");
        if (PySet_Add(dtypes.ptr(), dtype.ptr()) < 0) throw_error_already_set();
        (truthy(pd::is_numeric_dtype(dtype)) ? numeric : other) = true;
    }
    if (length(dtypes) < 2 || !numeric || !other) return;
    for (nb::object& frame : frames) {
        if (!contains(frame.attr("columns"), col)) continue;
        nb::object converted = copy_of(frame);
        assign_column(converted, col, frame[col].attr("astype")(str_type()));
        frame = converted;
    }
}

nb::object join(nb::handle dfs, nb::handle on, nb::handle how, nb::dict kwargs) {
    Inputs in = gather(dfs, kwargs);
    if (in.frames.empty()) raise_error(PyExc_ValueError, "No DataFrames provided for join.");
    if (in.frames.size() == 1) return copy_of(in.frames[0]);

    nb::object key_cols = PyList_Check(on.ptr()) ? nb::borrow(on) : nb::object(one_element(on));
    if (!on.is_none()) {
        nb::tuple keys = snapshot(key_cols);
        for (nb::handle col : keys) harmonise_key(in.frames, col);
    }
    nb::object key_set;
    if (!on.is_none()) {
        key_set = steal_or_throw(PySet_New(key_cols.ptr()));
    } else {
        key_set = column_set(in.frames[0]);
        for (std::size_t i = 1; i < in.frames.size(); ++i)
            key_set = steal_or_throw(PyNumber_InPlaceAnd(key_set.ptr(), column_set(in.frames[i]).ptr()));
    }

    // Non-key columns that two or more inputs hold get the input's name as suffix.
    nb::dict counts;
    for (nb::object& frame : in.frames) {
        nb::object own = steal_or_throw(PyNumber_Subtract(column_set(frame).ptr(), key_set.ptr()));
        nb::tuple names = snapshot(own);
        for (nb::handle col : names) {
            PyObject* seen = PyDict_GetItemWithError(counts.ptr(), col.ptr());
            if (!seen && PyErr_Occurred()) throw_error_already_set();
            counts[col] = nb::int_(seen ? PyLong_AsLong(seen) + 1 : 1);
        }
    }
    nb::list conflicting;
    nb::list count_items = steal_as<nb::list>(PyDict_Items(counts.ptr()));
    for (nb::handle item : count_items)
        if (PyLong_AsLong(PyTuple_GET_ITEM(item.ptr(), 1)) > 1)
            conflicting.append(nb::borrow(PyTuple_GET_ITEM(item.ptr(), 0)));

    // pd.merge never changes its inputs and builds a new frame, so the inputs
    // need no copies of their own.
    std::vector<nb::object> inputs;
    for (std::size_t i = 0; i < in.frames.size(); ++i) {
        nb::object& frame = in.frames[i];
        nb::dict rename_map;
        nb::object columns = frame.attr("columns");
        for (nb::handle col : snapshot(conflicting))
            if (contains(columns, col))
                rename_map[col] = steal_or_throw(
                    PyNumber_Add(text_plus(col, nb::str("_")).ptr(), in.names[i].ptr()));
        inputs.push_back(length(rename_map) ? frame.attr("rename")(nb::arg("columns") = rename_map,
                                                                   nb::arg("copy") = false)
                                            : frame);
    }
    nb::object result = inputs[0];
    for (std::size_t i = 1; i < inputs.size(); ++i)
        result = pd::merge(result, inputs[i], nb::arg("on") = on, nb::arg("how") = how);
    return result;
}

nb::object union_frames(nb::handle dfs, nb::handle ignore_index, nb::dict kwargs) {
    Inputs in = gather(dfs, kwargs);
    if (in.frames.empty()) return empty_frame();
    nb::list frames;
    std::size_t with_columns = 0;
    for (nb::object& frame : in.frames) {
        frames.append(frame);
        if (is_dataframe(frame) && length(frame.attr("columns"))) ++with_columns;
    }
    nb::object result = pd::concat(frames, nb::arg("ignore_index") = ignore_index);
    // pd.concat hands back the data of a lone frame (frames without columns
    // are left out) rather than copying it, even when asked to copy.
    return with_columns <= 1 ? copy_of(result) : result;
}

}  // namespace

void register_joins(nb::module_& m) {
    def(m, "join", join,
        {{"dfs", "Union[list, pd.DataFrame]", nullptr}, {"on", "str", nullptr}, {"how", "str", "inner"},
         Param::var_keyword("kwargs")},
        "pd.DataFrame",
        "Frames side by side, merged on key columns; shared non-key columns get the input's name "
        "as suffix.");
    def(m, "union", union_frames,
        {{"dfs", "Union[list, pd.DataFrame]", nullptr}, {"ignore_index", "bool", true},
         Param::var_keyword("kwargs")},
        "pd.DataFrame", "Frames one under the other, columns aligned by name.");
}

}  // namespace vantorel::library
