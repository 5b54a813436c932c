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

}  // namespace vantorel
