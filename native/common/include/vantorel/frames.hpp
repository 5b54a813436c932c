// pandas look-ups that node functions of every module share.
#pragma once

#include "vantorel/py.hpp"

namespace vantorel {

// The pandas names the modules call, each imported on first use and looked up
// once per process: pd::concat(frames, ...) as in Python.
namespace pd {
extern LazyAttr DataFrame, Series, Index, NA, StringDtype, Timedelta, DateOffset;
extern LazyAttr concat, merge, melt, cut, qcut, isna, notna, to_numeric, to_datetime, date_range, infer_freq,
    json_normalize, read_excel;
// pandas.api.types
extern LazyAttr is_numeric_dtype, is_datetime64_any_dtype, is_object_dtype, is_string_dtype;
}  // namespace pd

// The pandas.DataFrame and pandas.Series classes.
inline nb::handle dataframe_type() { return pd::DataFrame.get(); }
inline nb::handle series_type() { return pd::Series.get(); }

// pandas.DataFrame(): a frame without rows or columns.
inline nb::object empty_frame() { return dataframe_type()(); }

// None, or a frame (any object) whose `empty` is true.
inline bool is_none_or_empty(nb::handle df) { return df.is_none() || truthy(df.attr("empty")); }

// isinstance(value, pandas.DataFrame).
bool is_dataframe(nb::handle value);

// `obj.tolist()` of a Series, an Index or an array, as a tuple: reading the
// values (their str(), ==, hash) runs Python code, which may reach any list
// that holds them. TypeError when tolist() gives no list.
nb::tuple values_of(nb::handle obj);

// `column in df.columns`.
bool has_column(nb::handle df, nb::handle column);

// `df[key] = value`. pandas guesses chained assignment from the frame's
// reference count, which is lower when the call comes from C than from a
// Python frame; two extra references keep that guess from firing on a plain
// assignment to a frame the caller owns.
void assign_column(nb::handle df, nb::handle key, nb::handle value);

}  // namespace vantorel
