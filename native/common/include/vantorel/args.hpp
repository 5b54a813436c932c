// Coercion of node-function arguments that follow the shared conventions.
#pragma once

#include "vantorel/py.hpp"

namespace vantorel {

// A parameter that names one or several columns: a list is used as given (as a
// new list), a str is one name, or with `split_commas` a comma-separated text
// whose parts are stripped of surrounding blanks.
nb::list column_list(nb::handle value, bool split_commas);

// `text.split(",")` with every part stripped, as Python would do it.
nb::list split_commas(nb::handle text);

}  // namespace vantorel
