// Small helpers for calling pandas from C++, shared with vantorel.colsense
// (candidates for the common library).
#pragma once

#include "vantorel/common.hpp"

namespace vantorel {

// list(value): a new list of the items of any iterable.
inline nb::list list_of_items(nb::handle value) { return steal_as<nb::list>(PySequence_List(value.ptr())); }

// `df[key] = value`. pandas guesses chained assignment from the frame's
// reference count, which is lower when the call comes from C than from a
// Python frame; two extra references keep that guess from firing on a plain
// assignment to a frame the caller owns.
inline void assign_column(nb::handle df, nb::handle key, nb::handle value) {
    nb::object hold_a = nb::borrow(df), hold_b = nb::borrow(df);
    if (PyObject_SetItem(df.ptr(), key.ptr(), value.ptr()) < 0) throw_error_already_set();
}

}  // namespace vantorel
