// A column's texts read natively: the boolean test and mapping, and the texts
// too long for the date parser.
#pragma once

#include "colsense.hpp"

#include <string_view>

namespace vantorel::colsense {

// The longest text date sniffing hands to pandas' date parser, in characters.
// Its fallback tokenizer takes time quadratic in a text's length; the longest
// real date texts (weekday and month in full, nanoseconds, an offset) stay
// under 80 characters, and fixed-width exports pad fields to at most 255.
constexpr Py_ssize_t longest_date_text = 256;

// Python's str.isspace() for an ASCII character.
inline bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }

// Whether a str is in its final form, as it always is from Python 3.12 on.
inline bool text_ready(PyObject* text) {
#if PY_VERSION_HEX < 0x030C0000
    return PyUnicode_IS_READY(text);
#else
    (void)text;
    return true;
#endif
}

// `text.strip()` of an ASCII text.
std::string_view ascii_strip(std::string_view text);

// The values with every text longer than longest_date_text made missing: the
// very object when there is none.
nb::object without_overlong_texts(nb::handle values);

// _try_boolean. With `non_null_is_present` the caller vouches that `non_null`
// holds exactly the column's present cells, and the column alone is read.
bool try_boolean_column(nb::handle df, nb::handle col, nb::handle non_null, bool non_null_is_present);

}  // namespace vantorel::colsense
