// pandas look-ups that node functions of every module share.
#pragma once

#include "vantorel/py.hpp"

namespace vantorel {

// The pandas.DataFrame and pandas.Series classes, imported on first use.
nb::handle dataframe_type();
nb::handle series_type();

// isinstance(value, pandas.DataFrame).
bool is_dataframe(nb::handle value);

// `column in df.columns`.
bool has_column(nb::handle df, nb::handle column);

// `df[key] = value`. pandas guesses chained assignment from the frame's
// reference count, which is lower when the call comes from C than from a
// Python frame; two extra references keep that guess from firing on a plain
// assignment to a frame the caller owns.
void assign_column(nb::handle df, nb::handle key, nb::handle value);

}  // namespace vantorel
