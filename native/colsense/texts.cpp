// A column's texts read natively. The boolean test reads every cell: ASCII
// texts are matched on their bytes with the interpreter's lock released, and
// only cells whose text form only Python can tell (other objects, other
// scripts) go through pandas' own astype(str).str.strip().str.lower().
#include "texts.hpp"
#include "vantorel/unlocked.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace vantorel::colsense {
namespace {

LazyAttr boolean_array{"pandas.arrays", "BooleanArray"};

// What a cell reads as in the boolean test; `unread` marks an ASCII text whose
// token is still to be matched, `deferred` a cell whose text Python tells.
constexpr signed char deferred = -4, unread = -3, no_token = -2, missing = -1, false_token = 0, true_token = 1;

// The token a stripped, lower-cased text is.
signed char token_value(std::string_view lowered) {
    if (lowered == "true" || lowered == "yes" || lowered == "1") return true_token;
    if (lowered == "false" || lowered == "no" || lowered == "0") return false_token;
    return no_token;
}

// The token of an ASCII text, as str.strip().lower() reads it.
signed char ascii_token(std::string_view text) {
    text = ascii_strip(text);
    if (text.empty() || text.size() > 5) return no_token;
    char low[5];
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        low[i] = c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
    }
    return token_value(std::string_view(low, text.size()));
}

// The token of what pandas' lower() gave: only a str (of any class) that reads
// as a token is one.
signed char lowered_token(PyObject* lowered) {
    if (!PyUnicode_Check(lowered) || !text_ready(lowered) || !PyUnicode_IS_ASCII(lowered)) return no_token;
    return token_value(
        std::string_view((const char*)PyUnicode_DATA(lowered), (std::size_t)PyUnicode_GET_LENGTH(lowered)));
}

bool missing_scalar(PyObject* cell, PyObject* na) {
    return cell == Py_None || cell == na || (PyFloat_CheckExact(cell) && std::isnan(PyFloat_AS_DOUBLE(cell)));
}

// References taken on cells while their texts are read without the lock, so
// that nothing another thread does to the column frees them meanwhile.
class Held {
public:
    explicit Held(std::size_t capacity) { cells_.reserve(capacity); }
    ~Held() { clear(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    void add(PyObject* cell) {
        Py_INCREF(cell);
        cells_.push_back(cell);
    }
    void clear() {
        for (PyObject* cell : cells_) Py_DECREF(cell);
        cells_.clear();
    }

private:
    std::vector<PyObject*> cells_;
};

struct Tokens {
    std::vector<signed char> of;  // one per cell
    bool all = true;              // every cell a token (or, where told, missing)
};

// Matches the ASCII texts of one block of cells; answers are kept by text
// address, as columns repeat the same text objects.
bool match_block(const std::vector<std::string_view>& texts, signed char* out, bool stop_early) {
    struct Memo {
        const char* data = nullptr;
        std::size_t size = 0;
        signed char token = no_token;
    };
    std::array<Memo, 256> memo{};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (out[i] != unread) continue;
        std::string_view text = texts[i];
        Memo& slot = memo[((std::uintptr_t)text.data() >> 4) & 255];
        if (slot.data != text.data() || slot.size != text.size()) slot = Memo{text.data(), text.size(), ascii_token(text)};
        out[i] = slot.token;
        if (out[i] == no_token && stop_early) return false;
    }
    return true;
}

// The tokens of cells whose text only Python can tell, as pandas reads them
// in the whole column: astype(str), strip(), lower(); with `presence`, the
// cells pandas' notna takes for missing are missing.
void python_tokens(const std::vector<nb::object>& cells, bool presence, std::vector<signed char>& out) {
    const std::size_t n = cells.size();
    nb::object array = empty_array(n, "object");
    {
        ArrayView view(array, ArrayView::Access::write);
        PyObject** items = view.data<PyObject*>();
        for (std::size_t i = 0; i < n; ++i) {
            PyObject* old = items[i];
            items[i] = nb::object(cells[i]).release().ptr();
            Py_XDECREF(old);
        }
    }
    nb::object series = pd::Series(array, nb::arg("dtype") = object_type());
    nb::object lowered = series.attr("astype")(str_type()).attr("str").attr("strip")().attr("str").attr("lower")();
    nb::tuple texts = values_of(lowered);
    nb::tuple present = presence ? values_of(series.attr("notna")()) : nb::tuple();
    if (texts.size() != n || (presence && present.size() != n))
        raise_error(PyExc_ValueError, "pandas gave another number of texts than cells");
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        bool here = !presence || PyTuple_GET_ITEM(present.ptr(), i) == Py_True;
        out[i] = here ? lowered_token(PyTuple_GET_ITEM(texts.ptr(), i)) : missing;
    }
}

// The boolean token of each cell of a Series. With `presence`, missing cells
// are told apart (None, NA and NaN here, anything else by pandas' notna);
// without it every cell is read as text, as astype(str) does. With
// `stop_early` the reading ends at the first cell that is no token.
Tokens read_tokens(nb::handle values, bool presence, bool stop_early) {
    nb::object array = values.attr("to_numpy")(nb::arg("dtype") = object_type());
    PyObject* na = pd::NA.get().ptr();
    ArrayView view(array);
    view.check<PyObject*>();
    if (view.ndim() != 1) raise_error(PyExc_ValueError, "expected the cells of one column");
    const Py_ssize_t n = view.shape(0);
    constexpr Py_ssize_t block = 4096;

    Tokens t;
    t.of.assign((std::size_t)n, no_token);
    std::vector<Py_ssize_t> other_at;
    std::vector<nb::object> others;
    Held held((std::size_t)std::min(n, block));
    std::vector<std::string_view> texts;
    for (Py_ssize_t start = 0; start < n && t.all; start += block) {
        const Py_ssize_t end = std::min(n, start + block);
        texts.assign((std::size_t)(end - start), std::string_view());
        // Under the lock, nothing in this loop runs Python code: the cells stay.
        for (Py_ssize_t i = start; i < end; ++i) {
            PyObject* cell = view.at<PyObject*>(i);
            if (!cell) cell = Py_None;
            signed char& token = t.of[(std::size_t)i];
            if (PyUnicode_CheckExact(cell) && text_ready(cell) && PyUnicode_IS_ASCII(cell)) {
                held.add(cell);
                texts[(std::size_t)(i - start)] =
                    std::string_view((const char*)PyUnicode_DATA(cell), (std::size_t)PyUnicode_GET_LENGTH(cell));
                token = unread;
            } else if (missing_scalar(cell, na)) {
                // As text these are "None", "<NA>" and "nan": no tokens.
                token = presence ? missing : no_token;
            } else {
                other_at.push_back(i);
                others.push_back(nb::borrow(cell));
                token = deferred;
            }
            if (token == no_token && stop_early) {
                t.all = false;
                break;
            }
        }
        if (!t.all) break;
        {
            Unlocked unlocked;
            t.all = match_block(texts, t.of.data() + start, stop_early);
        }
        held.clear();
    }
    if (!t.all) return t;
    if (!others.empty()) {
        std::vector<signed char> found;
        python_tokens(others, presence, found);
        for (std::size_t k = 0; k < found.size(); ++k) t.of[(std::size_t)other_at[k]] = found[k];
    }
    t.all = std::find(t.of.begin(), t.of.end(), no_token) == t.of.end();
    return t;
}

// The tokens as a nullable boolean array.
nb::object boolean_values(const Tokens& t) {
    const std::size_t n = t.of.size();
    nb::object values = empty_array(n, "bool");
    nb::object mask = empty_array(n, "bool");
    {
        ArrayView v(values, ArrayView::Access::write), m(mask, ArrayView::Access::write);
        bool* pv = v.data<bool>();
        bool* pm = m.data<bool>();
        Unlocked unlocked;
        for (std::size_t i = 0; i < n; ++i) {
            pv[i] = t.of[i] == true_token;
            pm[i] = t.of[i] == missing;
        }
    }
    return boolean_array(values, mask);
}

nb::object flags_where(const Tokens& t, signed char token) {
    std::vector<char> flags(t.of.size());
    for (std::size_t i = 0; i < flags.size(); ++i) flags[i] = t.of[i] == token;
    return bool_array(flags);
}

// A column whose present cells are not all tokens (the caller's non_null said
// otherwise): tokens become booleans, missing cells missing, other cells stay
// as they are for pandas' "boolean" conversion to judge.
nb::object mixed_values(nb::handle column, const Tokens& t) {
    nb::object values = column.attr("to_numpy")(nb::arg("dtype") = object_type(), nb::arg("copy") = true);
    values[flags_where(t, true_token)] = nb::bool_(true);
    values[flags_where(t, false_token)] = nb::bool_(false);
    values[flags_where(t, missing)] = nb::none();
    nb::object result = pd::Series(values, nb::arg("index") = column.attr("index"));
    return result.attr("astype")("boolean").attr("array");
}

}  // namespace

std::string_view ascii_strip(std::string_view text) {
    std::size_t b = 0, e = text.size();
    while (b < e && ascii_space(text[b])) ++b;
    while (e > b && ascii_space(text[e - 1])) --e;
    return text.substr(b, e - b);
}

nb::object without_overlong_texts(nb::handle values) {
    nb::object array = values.attr("to_numpy")(nb::arg("dtype") = object_type());
    std::vector<char> keep;
    bool any = false;
    {
        ArrayView view(array);
        view.check<PyObject*>();
        if (view.ndim() != 1) raise_error(PyExc_ValueError, "expected the cells of one column");
        const Py_ssize_t n = view.shape(0);
        keep.assign((std::size_t)n, 1);
        // Lengths are read without running Python code: the cells stay.
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* cell = view.at<PyObject*>(i);
            if (!cell || !PyUnicode_Check(cell)) continue;
            Py_ssize_t size = PyUnicode_GetLength(cell);
            if (size < 0) throw_error_already_set();
            if (size > longest_date_text) {
                keep[(std::size_t)i] = 0;
                any = true;
            }
        }
    }
    if (!any) return nb::borrow(values);
    return values.attr("where")(bool_array(keep));
}

bool try_boolean_column(nb::handle df, nb::handle col, nb::handle non_null, bool non_null_is_present) {
    if (!non_null_is_present && !read_tokens(non_null, false, true).all) return false;
    nb::object column = df[col];
    Tokens t = read_tokens(column, true, non_null_is_present);
    if (!t.all && non_null_is_present) return false;
    assign_column(df, col, t.all ? boolean_values(t) : mixed_values(column, t));
    return true;
}

}  // namespace vantorel::colsense
