// Reading the label column, choosing its separator and cutting cells into tokens.
#include "nlp.hpp"

#include "text.hpp"
#include "vantorel/unlocked.hpp"

#include <algorithm>
#include <set>

namespace vantorel::nlp {


namespace {


}  // namespace

// A column name held by several columns makes df[column] a DataFrame rather than a Series, and the
// isinstance test turns that into the "not unique" error. The Series is handed back through
// `series` for the caller to keep; the returned LabelColumn holds only C++ strings.
LabelColumn read_label_column(nb::handle df, nb::handle column, nb::object& series) {
    if (!has_column(df, column))
        raise_error(PyExc_ValueError, "Column '%S' not found in DataFrame", column.ptr());
    series = df[column];
    if (!nb::isinstance(series, series_type()))
        raise_error(PyExc_ValueError, "Column '%S' is not unique in DataFrame", column.ptr());

    LabelColumn col;
    nb::tuple missing = values_of(series.attr("isna")());
    nb::tuple values = values_of(series);
    col.rows = values.size();
    if (missing.size() != col.rows) raise_error(PyExc_ValueError, "isna() of the column has another length");
    col.missing.resize(col.rows);
    col.cell_text.resize(col.rows);
    // Only an object column can hold exact str values throughout; any other dtype, or any non-str
    // cell, sends the column through astype(str) below and fills token_text.
    bool object_dtype = equals_text(series.attr("dtype").attr("kind"), "O");
    bool same_text = object_dtype;
    for (std::size_t i = 0; i < col.rows; ++i) {
        nb::object flag = missing[i];
        // True and False are tested by identity first; any other flag object, such as a numpy
        // bool, goes through truthiness.
        col.missing[i] = flag.ptr() == Py_True || (flag.ptr() != Py_False && truthy(flag));
        if (col.missing[i]) continue;
        nb::object value = values[i];
        if (PyUnicode_CheckExact(value.ptr())) {
            col.cell_text[i] = utf8_exact(value);
        } else {
            same_text = false;
            col.cell_text[i] = utf8_exact(str_of(value));
        }
    }
    if (!same_text) {
        // pandas' own text form: it differs from str() for dates, bytes and the like.
        nb::tuple tokens = values_of(series.attr("astype")(str_type()));
        // The text form is matched to rows by position, so it must have one entry per cell.
        if (tokens.size() != col.rows) raise_error(PyExc_ValueError, "astype(str) of the column has another length");
        col.token_text.resize(col.rows);
        for (std::size_t i = 0; i < col.rows; ++i) {
            if (col.missing[i]) continue;
            nb::object value = tokens[i];
            col.token_text[i] = utf8_exact(PyUnicode_Check(value.ptr()) ? nb::object(value) : nb::object(str_of(value)));
        }
    }
    return col;
}

// Stops at `limit` kept cells, so a column with many missing leading rows still yields up to
// `limit` texts if enough cells follow.
std::vector<std::string> sample(const LabelColumn& col, std::size_t limit) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < col.rows && out.size() < limit; ++i)
        if (!col.missing[i]) out.push_back(col.token(i));
    return out;
}

// Example: texts "a,b;c" and "d;e" count one comma and two semicolons, so ';' wins. For "a|b,c"
// each occurs once; '|' is met first (offset 1 against 3) and wins. Offsets run on as if the texts
// were joined without gaps, which keeps their order.
char infer_separator(const std::vector<std::string>& texts) {
    const char candidates[] = {',', ';', '|'};
    std::size_t count[3] = {0, 0, 0};
    std::size_t first[3] = {SIZE_MAX, SIZE_MAX, SIZE_MAX};
    std::size_t offset = 0;
    for (const std::string& t : texts) {
        for (std::size_t i = 0; i < t.size(); ++i)
            for (int k = 0; k < 3; ++k)
                if (t[i] == candidates[k]) {
                    if (!count[k]++) first[k] = offset + i;
                }
        offset += t.size();
    }
    int best = -1;
    for (int k = 0; k < 3; ++k) {
        if (!count[k]) continue;
        if (best < 0 || count[k] > count[best] || (count[k] == count[best] && first[k] < first[best]))
            best = k;
    }
    return best < 0 ? 0 : candidates[best];
}

// Runs with the interpreter lock released, so the loop touches only the C++ strings of `col`.
// Tokens come from token(), the astype(str) form, which can differ from the cell_text pieces that
// long_table labels.
std::vector<std::string> unique_tokens(const LabelColumn& col, char sep) {
    std::set<std::string> tokens;  // UTF-8 byte order is code point order, as Python sorts
    {
        Unlocked release;
        for (std::size_t i = 0; i < col.rows; ++i) {
            if (col.missing[i]) continue;
            for_each_piece(col.token(i), sep, [&](std::string_view piece) {
                if (!piece.empty()) tokens.emplace(piece);
            });
        }
    }
    return std::vector<std::string>(tokens.begin(), tokens.end());
}

}  // namespace vantorel::nlp
