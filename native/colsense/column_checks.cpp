// The checks that decide how a column is read: string-likeness, null tokens,
// eight-digit dates, numeric look, day-first order and date-like names.
#include "colsense.hpp"
#include "texts.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vantorel::colsense {
namespace {

Turns warning_filters;

// The warning filters have changed: what the warnings module keeps of its
// decisions is stale (`simplefilter` says so the same way).
void filters_changed(nb::handle warnings) {
    if (PyObject_HasAttrString(warnings.ptr(), "_filters_mutated")) warnings.attr("_filters_mutated")();
}

// str.strip().lower() of an ASCII text, compared with the null tokens.
bool ascii_null_token(std::string_view text) {
    text = ascii_strip(text);
    std::size_t n = text.size();
    if (n == 0) return true;
    if (n > 9) return false;
    char low[10];
    for (std::size_t i = 0; i < n; ++i) {
        char c = text[i];
        low[i] = c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
    }
    std::string_view t(low, n);
    for (std::string_view token : {"none", "nan", "null", "n/a", "na", "#n/a", "#na", "#value!", "missing",
                                   "undefined", "<na>"})
        if (t == token) return true;
    return false;
}

}  // namespace

bool is_ordinary(const nb::python_error& e) { return e.matches(PyExc_Exception); }

double count_present(nb::handle values) {
    return nb::cast<double>(values.attr("notna")().attr("sum")());
}

namespace {

// The pattern of the parser's filter entries: it matches any text, in the
// thread of its scope while the scope lasts. A plain type of the interpreter
// (an entry can outlive its scope in a list another thread put back).
struct ParserWarnings {
    PyObject_HEAD
    std::thread::id owner;
    bool active;
};

PyObject* parser_warnings_match(PyObject* self, PyObject*) {
    auto* p = reinterpret_cast<ParserWarnings*>(self);
    return PyBool_FromLong(p->active && p->owner == std::this_thread::get_id());
}

PyObject* parser_warnings_repr(PyObject*) { return PyUnicode_FromString("<date parser's warnings of vantorel.colsense>"); }

PyMethodDef parser_warnings_methods[] = {
    {"match", parser_warnings_match, METH_O, "match($self, text, /)\n--\n\nWhether the parser's scope of this entry ignores the warning."},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot parser_warnings_slots[] = {{Py_tp_methods, parser_warnings_methods},
                                       {Py_tp_repr, reinterpret_cast<void*>(parser_warnings_repr)},
                                       {0, nullptr}};

PyType_Spec parser_warnings_spec = {"vantorel.colsense._ParserWarnings", sizeof(ParserWarnings), 0,
                                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, parser_warnings_slots};

PyTypeObject* parser_warnings_type = nullptr;  // made as the module loads, never released (as LazyAttr's)

ParserWarnings* as_parser_warnings(PyObject* obj) {
    return parser_warnings_type && Py_IS_TYPE(obj, parser_warnings_type) ? reinterpret_cast<ParserWarnings*>(obj) : nullptr;
}

// The scope's pattern, if the entry is one of the parser's.
ParserWarnings* parser_entry(PyObject* entry) {
    if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) < 2) return nullptr;
    return as_parser_warnings(PyTuple_GET_ITEM(entry, 1));
}

}  // namespace

void register_parser_warnings(nb::module_& m) {
    PyObject* type = PyType_FromSpec(&parser_warnings_spec);
    if (!type) throw_error_already_set();
    parser_warnings_type = reinterpret_cast<PyTypeObject*>(type);
    m.attr("_ParserWarnings") = nb::borrow(type);
}

ParserWarningsIgnored::ParserWarningsIgnored() : turn_(warning_filters) {
    nb::object warnings = import_module("warnings");
    nb::object filters = warnings.attr("filters");
    if (!PyList_Check(filters.ptr())) return;  // not the warnings module's own: left alone
    filters_ = filters;
    matcher_ = steal_or_throw(PyType_GenericAlloc(parser_warnings_type, 0));
    auto* pattern = reinterpret_cast<ParserWarnings*>(matcher_.ptr());
    new (&pattern->owner) std::thread::id(std::this_thread::get_id());
    pattern->active = true;
    PyObject* categories[2] = {PyExc_UserWarning, PyExc_FutureWarning};
    for (int i = 0; i < 2; ++i) {
        entries_[i] = nb::make_tuple("ignore", matcher_, nb::handle(categories[i]), nb::none(), 0);
        if (PyList_Insert(filters.ptr(), 0, entries_[i].ptr()) != 0) {
            take_out();
            throw_error_already_set();
        }
    }
    filters_changed(warnings);
}

ParserWarningsIgnored::~ParserWarningsIgnored() { take_out(); }

// Puts the filters back without disturbing an error that is on its way out:
// this scope's entries and any other scope's that ended.
void ParserWarningsIgnored::take_out() noexcept {
    if (!filters_.is_valid()) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    reinterpret_cast<ParserWarnings*>(matcher_.ptr())->active = false;
    PyObject* warnings = PyImport_ImportModule("warnings");
    PyObject* now = warnings ? PyObject_GetAttrString(warnings, "filters") : nullptr;
    if (!now) PyErr_Clear();
    for (PyObject* list : {filters_.ptr(), now}) {
        if (!list || !PyList_Check(list)) continue;
        for (Py_ssize_t i = PyList_GET_SIZE(list); i-- > 0;) {
            if (i >= PyList_GET_SIZE(list)) continue;
            ParserWarnings* pattern = parser_entry(PyList_GET_ITEM(list, i));
            if (!pattern || pattern->active) continue;  // not the parser's, or another scope's that goes on
            if (PyList_SetSlice(list, i, i + 1, nullptr) != 0) PyErr_Clear();
        }
    }
    Py_XDECREF(now);
    if (warnings) {
        try {
            filters_changed(warnings);
        } catch (nb::python_error&) {
        }
        Py_DECREF(warnings);
    }
    filters_.reset();
    PyErr_Restore(type, value, tb);
}

nb::object is_string_like(nb::handle dtype) {
    if (equal(dtype, object_type())) return nb::bool_(true);
    int inst = PyObject_IsInstance(dtype.ptr(), pd::StringDtype.get().ptr());
    if (inst < 0) throw_error_already_set();
    return nb::bool_(inst == 1);
}

namespace {

// Missing without asking pandas: None, pd.NA and a float NaN. Any other value
// that is not exactly a str leaves the question to pandas' notna.
enum class Cell { text, missing, other };

Cell classify(PyObject* value, PyObject* na) {
    if (PyUnicode_CheckExact(value)) return Cell::text;
    if (value == Py_None || value == na) return Cell::missing;
    if (PyFloat_CheckExact(value) && std::isnan(PyFloat_AS_DOUBLE(value))) return Cell::missing;
    return Cell::other;
}

// Whether a cell that is not an ASCII text reads as a null token: its str(),
// stripped and lower-cased by Python, is a token or empty.
bool other_null_token(PyObject* cell) {
    nb::object text = PyUnicode_CheckExact(cell) ? nb::borrow(cell) : nb::object(str_of(nb::handle(cell)));
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(text.ptr()) < 0) throw_error_already_set();
#endif
    if (PyUnicode_IS_ASCII(text.ptr()))
        return ascii_null_token(
            std::string_view((const char*)PyUnicode_DATA(text.ptr()), (std::size_t)PyUnicode_GET_LENGTH(text.ptr())));
    nb::object low = text.attr("strip")().attr("lower")();
    bool found = contains(module_attr(module_name, "_NULL_STRINGS"), low);
    Py_ssize_t size = found ? 1 : PyUnicode_GetLength(low.ptr());
    if (size < 0) throw_error_already_set();
    return found || size == 0;
}

}  // namespace

NullScan normalize_nulls(nb::handle df, nb::handle col) {
    NullScan scan;
    // Looked up first: nothing between reading the list's size and classifying
    // its cells may allocate (a collection could run a finalizer that changes it).
    PyObject* na = pd::NA.get().ptr();
    nb::object column = df[col];
    nb::object values = column.attr("tolist")();
    if (!PyList_Check(values.ptr())) raise_error(PyExc_TypeError, "column values could not be read as a list");
    const Py_ssize_t n = PyList_GET_SIZE(values.ptr());

    // Columns of texts and plain missing values (what a CSV gives) are told
    // apart here; anything else goes by pandas' own notna.
    std::vector<char>& present = scan.present;
    present.assign(n, 0);
    scan.known = true;
    for (Py_ssize_t i = 0; i < n && scan.known; ++i) {
        Cell kind = classify(PyList_GET_ITEM(values.ptr(), i), na);
        if (kind == Cell::other) scan.known = false;
        present[i] = kind == Cell::text;
    }
    // The cells when reading them runs Python code (str() of a cell that is no
    // text): such code may reach any list that holds them, a tuple it cannot change.
    nb::object held;
    if (!scan.known) {
        held = snapshot(values);
        nb::tuple copied = values_of(column.attr("notna")());
        if (PyTuple_GET_SIZE(held.ptr()) != n || (Py_ssize_t)copied.size() != n)
            raise_error(PyExc_ValueError, "column changed while it was read");
        for (Py_ssize_t i = 0; i < n; ++i) present[i] = PyTuple_GET_ITEM(copied.ptr(), i) == Py_True;
    }
    bool any_present = false;
    for (Py_ssize_t i = 0; i < n && !any_present; ++i) any_present = present[i];
    if (!any_present) return scan;

    // One pass over the present cells: ASCII texts are matched on their bytes,
    // other scripts take Python's own strip() and lower(). Columns repeat the
    // same text objects (the CSV reader shares equal strings), so answers are
    // kept by object; the memo is emptied whenever Python code may have run.
    struct Memo {
        PyObject* key = nullptr;
        bool hit = false;
    };
    std::array<Memo, 256> memo{};
    std::vector<char> mask(n, 0);
    bool any = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!present[i]) continue;
        PyObject* cell;
        if (held.is_valid()) {
            cell = PyTuple_GET_ITEM(held.ptr(), i);
        } else {
            // Texts alone run no Python code, but what they allocate may run a
            // finalizer: the list is read again by its current size.
            if (PyList_GET_SIZE(values.ptr()) != n) raise_error(PyExc_ValueError, "column changed while it was read");
            cell = PyList_GET_ITEM(values.ptr(), i);
        }
        bool hit;
        Memo& slot = memo[((std::uintptr_t)cell >> 4) & 255];
        if (slot.key == cell) {
            hit = slot.hit;
        } else if (PyUnicode_CheckExact(cell) && text_ready(cell) && PyUnicode_IS_ASCII(cell)) {
            hit = ascii_null_token(
                std::string_view((const char*)PyUnicode_DATA(cell), (std::size_t)PyUnicode_GET_LENGTH(cell)));
            slot.key = cell;
            slot.hit = hit;
        } else {
            hit = other_null_token(cell);
            memo.fill(Memo{});
        }
        if (hit) {
            mask[i] = 1;
            present[i] = 0;
            any = true;
        }
    }
    scan.all_present = std::find(present.begin(), present.end(), 0) == present.end();
    if (!any) return scan;
    df.attr("loc")[nb::make_tuple(bool_array(mask), col)] = pd::NA.get();
    return scan;
}

nb::object bool_array(const std::vector<char>& flags) {
    nb::object array = empty_array(flags.size(), "bool");
    ArrayView view(array, ArrayView::Access::write);
    bool* out = view.data<bool>();
    for (std::size_t i = 0; i < flags.size(); ++i) out[i] = flags[i] != 0;
    return array;
}

nb::object normalize_null_strings(nb::handle df, nb::handle col) {
    normalize_nulls(df, col);
    return nb::none();
}

nb::object is_yyyymmdd_candidate(nb::handle values) {
    nb::object str_vals = values.attr("astype")(str_type()).attr("str").attr("strip")();
    nb::object pattern = module_attr(module_name, "_YYYYMMDD_RE").attr("pattern");
    nb::object matches = str_vals.attr("str").attr("match")(pattern);
    double hits = nb::cast<double>(matches.attr("sum")());
    if (hits < (double)length(values) * threshold) return nb::bool_(false);
    try {
        nb::object nums = pd::to_numeric(str_vals[matches], nb::arg("errors") = "coerce").attr("dropna")();
        if ((double)length(nums) == 0) return nb::bool_(false);
        nb::object years = nums.attr("__floordiv__")(10000);
        nb::object months = nums.attr("__mod__")(10000).attr("__floordiv__")(100);
        nb::object days = nums.attr("__mod__")(100);
        nb::object valid = years.attr("between")(1900, 2100) & months.attr("between")(1, 12) &
                           days.attr("between")(1, 31);
        return nb::bool_(nb::cast<double>(valid.attr("mean")()) >= threshold);
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        return nb::bool_(false);
    }
}

nb::object looks_numeric(nb::handle values) {
    nb::object texts = values.attr("dropna")()
                           .attr("astype")(str_type())
                           .attr("str").attr("strip")();
    nb::object parsed = pd::to_numeric(texts, nb::arg("errors") = "coerce");
    // The mean of no values is NaN, which is not above the threshold.
    double share = nb::cast<double>(parsed.attr("notna")().attr("mean")());
    return nb::bool_(share > threshold);
}

nb::object detect_dayfirst(nb::handle values) {
    // Only the first values are read, so only they are made into texts.
    nb::object head = values.attr("head")(dayfirst_scan).attr("astype")(str_type()).attr("str").attr("strip")();
    nb::object match = module_attr(module_name, "_DMY_RE").attr("match");
    for (nb::handle text : values_of(head)) {
        nb::object found = match(text);
        if (found.is_none()) continue;
        nb::object first = int_of(found.attr("group")(1));
        nb::object second = int_of(found.attr("group")(2));
        if (nb::cast<long long>(first) > 12) return nb::bool_(true);
        if (nb::cast<long long>(second) > 12) return nb::bool_(false);
    }
    return nb::bool_(false);
}

// Splits a column name into words at anything that is not an ASCII letter, and
// at camelCase boundaries ("createdTime", "HTTPDate"), then tests each word.
bool names_date_or_time(nb::handle label) {
    auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    std::string name = utf8_of(str_of(label));
    std::vector<std::string> words;
    std::string word;
    auto flush = [&] {
        if (!word.empty()) words.push_back(word);
        word.clear();
    };
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (!upper(c) && !lower(c)) {
            flush();
            continue;
        }
        if (!word.empty() && upper(c)) {
            char prev = name[i - 1];
            bool next_lower = i + 1 < name.size() && lower(name[i + 1]);
            if (lower(prev) || (upper(prev) && next_lower)) flush();
        }
        word.push_back(c);
    }
    flush();
    nb::object match = module_attr(module_name, "_DATE_TIME_NAME_RE").attr("match");
    for (const std::string& w : words)
        if (!match(nb::str(w.data(), w.size())).is_none()) return true;
    return false;
}

void register_column_checks(nb::module_& m) {
    def(m, "_is_string_like", is_string_like, {{"dtype"}}, "bool");
    def(m, "_normalize_null_strings", normalize_null_strings, {{"df", "pd.DataFrame"}, {"col", "str"}}, "None");
    def(m, "_is_yyyymmdd_candidate", is_yyyymmdd_candidate, {{"values", "pd.Series"}}, "bool");
    def(m, "_looks_numeric", looks_numeric, {{"values", "pd.Series"}}, "bool");
    def(m, "_detect_dayfirst", detect_dayfirst, {{"values", "pd.Series"}}, "bool");
}

}  // namespace vantorel::colsense
