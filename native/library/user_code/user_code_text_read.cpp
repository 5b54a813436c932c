// Object columns from Arrow string data: each distinct text of a dictionary
// becomes one str object that every cell holding it shares, as pandas' own
// readers do; every offset and index is checked against its buffer.
#include "user_code_check.hpp"
#include "user_code_crossing.hpp"

#ifdef VANTOREL_USER_CODE_SANDBOX

#include <cstring>
#include <string_view>
#include <vector>

namespace vantorel::library::user_code {
namespace {

LazyAttr np_empty{"numpy", "empty"};
LazyAttr np_nan{"numpy", "nan"};
LazyAttr pa_types{"pyarrow", "types"};

[[noreturn]] void invalid_text() { raise_error(PyExc_ValueError, "invalid frame data: a text column"); }

struct BufferView {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
};

BufferView view_of(nb::handle buffer) {
    if (buffer.is_none()) return {};
    void* address = PyLong_AsVoidPtr(buffer.attr("address").ptr());
    if (!address && PyErr_Occurred()) throw_error_already_set();
    return {static_cast<const unsigned char*>(address), nb::cast<std::size_t>(buffer.attr("size"))};
}

// A string array's parts, every offset checked against its text buffer.
class Strings {
public:
    explicit Strings(nb::handle array) {
        nb::object buffers = array.attr("buffers")();
        large_ = truthy(pa_types.get().attr("is_large_string")(array.attr("type")));
        offset_ = nb::cast<std::size_t>(array.attr("offset"));
        count_ = length(array);
        valid_ = view_of(buffers[0]);
        offsets_ = view_of(buffers[1]);
        data_ = view_of(buffers[2]);
        std::size_t width = large_ ? 8 : 4;
        if (count_ && (offsets_.size / width < offset_ + count_ + 1)) invalid_text();
        if (valid_.data && valid_.size * 8 < offset_ + count_) invalid_text();
    }
    std::size_t size() const { return count_; }
    bool valid(std::size_t i) const {
        std::size_t bit = offset_ + i;
        return !valid_.data || (valid_.data[bit / 8] >> (bit % 8)) & 1;
    }
    std::string_view text(std::size_t i) const {
        std::int64_t begin = at(offset_ + i), end = at(offset_ + i + 1);
        if (begin < 0 || end < begin || (std::uint64_t)end > data_.size) invalid_text();
        return std::string_view(reinterpret_cast<const char*>(data_.data) + begin, (std::size_t)(end - begin));
    }

private:
    std::int64_t at(std::size_t k) const {
        if (large_) {
            std::int64_t v;
            std::memcpy(&v, offsets_.data + 8 * k, 8);
            return v;
        }
        std::int32_t v;
        std::memcpy(&v, offsets_.data + 4 * k, 4);
        return v;
    }
    bool large_ = false;
    std::size_t offset_ = 0, count_ = 0;
    BufferView valid_, offsets_, data_;
};

nb::object text_object(std::string_view text) {
    return steal_or_throw(PyUnicode_DecodeUTF8(text.data(), (Py_ssize_t)text.size(), "strict"));
}

// Puts a new reference to `value` in a cell that holds None.
inline void put(PyObject** cells, std::size_t i, PyObject* value) {
    PyObject* old = cells[i];
    Py_INCREF(value);
    cells[i] = value;
    Py_XDECREF(old);
}

// `count` more references to `object` at once (fewer when negative): cells
// that share a few objects would otherwise change the same count once per
// cell, each change waiting for the one before.
void add_references(PyObject* object, Py_ssize_t count) {
#ifdef Py_GIL_DISABLED
    for (; count > 0; --count) Py_INCREF(object);
    for (; count < 0; ++count) Py_DECREF(object);
#else
    Py_SET_REFCNT(object, Py_REFCNT(object) + count);
#endif
}

// What one stretch of a dictionary column put in its cells: how often each
// text and the missing value, how many Nones it replaced (numpy's empty
// object array holds None), what else it replaced, and whether it met an
// index out of range (it stops there).
struct FillCounts {
    std::vector<Py_ssize_t> uses;
    Py_ssize_t missing = 0, nones = 0;
    std::vector<PyObject*> replaced;
    bool invalid = false;
};

struct Dictionary {
    PyObject* const* texts;  // borrowed from the caller's list
    std::size_t count;
    PyObject* missing;
    const unsigned char *values, *valid;
    std::size_t offset;
};

// Cells [begin, end) pointing at their objects; on a worker thread, so no
// reference is counted here.
template <typename Index>
void fill_stretch(const Dictionary& d, PyObject** cells, std::size_t begin, std::size_t end, FillCounts& c) noexcept {
    try {
        c.uses.assign(d.count, 0);
        for (std::size_t i = begin; i < end; ++i) {
            std::size_t bit = d.offset + i;
            Index k = -1;  // -1: missing
            if (!d.valid || ((d.valid[bit / 8] >> (bit % 8)) & 1)) {
                std::memcpy(&k, d.values + sizeof(Index) * bit, sizeof(Index));
                if (k < 0 || (std::uint64_t)k >= d.count) {
                    c.invalid = true;
                    return;
                }
            }
            PyObject* old = cells[i];
            if (old != Py_None) c.replaced.push_back(old);
            else ++c.nones;
            if (k < 0) {
                cells[i] = d.missing;
                ++c.missing;
            } else {
                cells[i] = d.texts[(std::size_t)k];
                ++c.uses[(std::size_t)k];
            }
        }
    } catch (...) {
        c.invalid = true;  // out of memory for the counts: nothing filled
    }
}

// The references of every filled cell, added at once; then any index out of range is an error.
void commit(const Dictionary& d, const std::vector<FillCounts>& counts) {
    bool invalid = false;
    for (const FillCounts& c : counts) {
        for (std::size_t k = 0; k < c.uses.size(); ++k) add_references(d.texts[k], c.uses[k]);
        add_references(d.missing, c.missing);
        add_references(Py_None, -c.nones);
        for (PyObject* old : c.replaced) Py_XDECREF(old);
        invalid = invalid || c.invalid;
    }
    if (invalid) invalid_text();
}

template <typename Index>
void fill_cells(const Dictionary& d, PyObject** cells, std::size_t n) {
    std::vector<FillCounts> counts(stretch_count(n));
    on_threads(counts.size(), [&](std::size_t k) {
        fill_stretch<Index>(d, cells, n * k / counts.size(), n * (k + 1) / counts.size(), counts[k]);
    });
    commit(d, counts);
}

void fill_from_dictionary(nb::handle array, PyObject** cells, PyObject* missing) {
    Strings dictionary(array.attr("dictionary"));
    std::vector<nb::object> texts;
    std::vector<PyObject*> pointers;
    texts.reserve(dictionary.size());
    for (std::size_t k = 0; k < dictionary.size(); ++k) {
        texts.push_back(dictionary.valid(k) ? text_object(dictionary.text(k)) : nb::borrow(missing));
        pointers.push_back(texts.back().ptr());
    }
    nb::object indices = array.attr("indices");
    nb::object buffers = indices.attr("buffers")();
    BufferView valid = view_of(buffers[0]), values = view_of(buffers[1]);
    int width = nb::cast<int>(indices.attr("type").attr("bit_width")) / 8;
    std::size_t offset = nb::cast<std::size_t>(indices.attr("offset")), n = length(indices);
    if (width != 1 && width != 2 && width != 4 && width != 8) invalid_text();
    if (n && values.size / (std::size_t)width < offset + n) invalid_text();
    if (valid.data && valid.size * 8 < offset + n) invalid_text();
    Dictionary d{pointers.data(), pointers.size(), missing, values.data, valid.data, offset};
    switch (width) {
        case 1: fill_cells<std::int8_t>(d, cells, n); break;
        case 2: fill_cells<std::int16_t>(d, cells, n); break;
        case 4: fill_cells<std::int32_t>(d, cells, n); break;
        default: fill_cells<std::int64_t>(d, cells, n);
    }
}

void fill_from_strings(nb::handle array, PyObject** cells, PyObject* missing) {
    Strings strings(array);
    for (std::size_t i = 0; i < strings.size(); ++i) {
        if (!strings.valid(i)) {
            put(cells, i, missing);
            continue;
        }
        nb::object text = text_object(strings.text(i));
        put(cells, i, text.ptr());
    }
}

}  // namespace

bool is_text_type(nb::handle type) {
    nb::handle types = pa_types.get();
    if (truthy(types.attr("is_string")(type)) || truthy(types.attr("is_large_string")(type))) return true;
    if (!truthy(types.attr("is_dictionary")(type))) return false;
    nb::object values = type.attr("value_type");
    return truthy(types.attr("is_signed_integer")(type.attr("index_type"))) &&
           (truthy(types.attr("is_string")(values)) || truthy(types.attr("is_large_string")(values)));
}

nb::object decode_text(nb::handle array, bool missing_as_nan) {
    std::size_t n = length(array);
    nb::object out = np_empty(n, nb::arg("dtype") = object_type());
    PyObject** cells = object_cells(out);
    nb::object missing = missing_as_nan ? nb::borrow(np_nan.get()) : nb::none();
    if (truthy(pa_types.get().attr("is_dictionary")(array.attr("type"))))
        fill_from_dictionary(array, cells, missing.ptr());
    else
        fill_from_strings(array, cells, missing.ptr());
    return out;
}

}  // namespace vantorel::library::user_code

#endif
