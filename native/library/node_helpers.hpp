// Helpers that several node-function files share: column checks, the mask
// result, and a few pandas calls that are spelled the same everywhere.
#pragma once

#include "library.hpp"

namespace vantorel::library {

// The entries of `names`, in order, that are not in df.columns (a new list).
nb::list missing_columns(nb::handle df, nb::handle names);

// ValueError "<what> not found: [missing]. Available: [columns]" unless every
// entry of `names` is a column of df.
void require_columns(nb::handle df, nb::handle names, const char* what);

// list(df.columns).
nb::list column_labels(nb::handle df);

// {"result": result, "mask": mask_frame}, keys in that order.
nb::dict mask_result(nb::handle result, nb::handle mask_frame);

// obj.copy().
nb::object copy_of(nb::handle obj);

// A one-element list holding `value`.
nb::list one_element(nb::handle value);

// str(label) + suffix, with Python's + (a suffix that is not a str fails as it would there).
nb::object text_plus(nb::handle label, nb::handle suffix);

}  // namespace vantorel::library
