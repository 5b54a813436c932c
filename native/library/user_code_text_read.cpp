// Object columns from Arrow string data: each distinct text of a dictionary
// becomes one str object that every cell holding it shares, as pandas' own
// readers do; every offset and index is checked against its buffer.
#include "user_code.hpp"

#ifdef VANTOREL_USER_CODE_SANDBOX

#include <cstring>
#include <string_view>
#include <vector>

namespace vantorel::library::user_code {
namespace {

LazyAttr np_empty{"numpy", "empty"};
LazyAttr np_nan{"numpy", "nan"};
LazyAttr pa_types{"pyarrow", "types"};

// Every bounds or index failure in this file ends here, so all of them surface as the same
// ValueError.
[[noreturn]] void invalid_text() { raise_error(PyExc_ValueError, "invalid frame data: a text column"); }

struct BufferView {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
};

// A None buffer, such as an absent validity bitmap, gives null data and size zero, which the
// readers below take as every value valid.
BufferView view_of(nb::handle buffer) {
    if (buffer.is_none()) return {};
    void* address = PyLong_AsVoidPtr(buffer.attr("address").ptr());
    if (!address && PyErr_Occurred()) throw_error_already_set();
    return {static_cast<const unsigned char*>(address), nb::cast<std::size_t>(buffer.attr("size"))};
}

// A string array's parts, every offset checked against its text buffer.
class Strings {
public:
    // Buffers come in Arrow string order: validity bitmap, offsets, then text bytes; offsets are 8
    // bytes wide for large_string and 4 otherwise.
    explicit Strings(nb::handle array) {
        nb::object buffers = array.attr("buffers")();
        large_ = truthy(pa_types.get().attr("is_large_string")(array.attr("type")));
        offset_ = nb::cast<std::size_t>(array.attr("offset"));
        count_ = length(array);
        valid_ = view_of(buffers[0]);
        offsets_ = view_of(buffers[1]);
        data_ = view_of(buffers[2]);
        std::size_t width = large_ ? 8 : 4;
        // Text i spans offsets offset_+i and offset_+i+1: offset 2 and count 3 with 4-byte offsets
        // need 6 entries, 24 bytes. An empty array skips the check.
        if (count_ && (offsets_.size / width < offset_ + count_ + 1)) invalid_text();
        // One bit per slot up to offset_+count_: offset 5 and count 4 need 9 bits, so at least 2
        // bytes.
        if (valid_.data && valid_.size * 8 < offset_ + count_) invalid_text();
    }
    std::size_t size() const { return count_; }
    bool valid(std::size_t i) const {
        std::size_t bit = offset_ + i;
        return !valid_.data || (valid_.data[bit / 8] >> (bit % 8)) & 1;
    }
    // Each cell's offsets are checked only when that cell is read; the view points into the Arrow
    // buffer and text_object copies it.
    std::string_view text(std::size_t i) const {
        std::int64_t begin = at(offset_ + i), end = at(offset_ + i + 1);
        if (begin < 0 || end < begin || (std::uint64_t)end > data_.size) invalid_text();
        return std::string_view(reinterpret_cast<const char*>(data_.data) + begin, (std::size_t)(end - begin));
    }

private:
    // memcpy reads offsets at any alignment, and 32-bit ones are widened so text checks both
    // widths alike.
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

// Strict decoding makes malformed UTF-8 fail instead of producing replacement characters; every
// call builds a new str.
nb::object text_object(std::string_view text) {
    return steal_or_throw(PyUnicode_DecodeUTF8(text.data(), (Py_ssize_t)text.size(), "strict"));
}

// Puts a new reference to `value` in a cell that holds None.
inline void put(PyObject** cells, std::size_t i, PyObject* value) {
    // The new reference is taken before the old one is dropped, so storing the object a cell
    // already holds keeps it alive.
    PyObject* old = cells[i];
    Py_INCREF(value);
    cells[i] = value;
    Py_XDECREF(old);
}

// The dictionary's indices as int64, each checked against the number of texts.
std::int64_t index_at(const BufferView& indices, int width, std::size_t k) {
    // Width is in bytes and k already includes the array offset; values are read signed, and the
    // caller admits only widths 1, 2, 4 and 8, so default means 8.
    switch (width) {
        case 1: return (std::int8_t)indices.data[k];
        case 2: { std::int16_t v; std::memcpy(&v, indices.data + 2 * k, 2); return v; }
        case 4: { std::int32_t v; std::memcpy(&v, indices.data + 4 * k, 4); return v; }
        default: { std::int64_t v; std::memcpy(&v, indices.data + 8 * k, 8); return v; }
    }
}

// Each dictionary entry is decoded once and shared: dictionary ["a", "b"] with indices [1, 1, 0]
// puts one "b" object in cells 0 and 1. Null entries map to missing.
void fill_from_dictionary(nb::handle array, PyObject** cells, PyObject* missing) {
    Strings dictionary(array.attr("dictionary"));
    std::vector<nb::object> texts;
    texts.reserve(dictionary.size());
    for (std::size_t k = 0; k < dictionary.size(); ++k)
        texts.push_back(dictionary.valid(k) ? text_object(dictionary.text(k)) : nb::borrow(missing));
    nb::object indices = array.attr("indices");
    nb::object buffers = indices.attr("buffers")();
    BufferView valid = view_of(buffers[0]), values = view_of(buffers[1]);
    // bit_width is in bits, so an int16 index type gives width 2.
    int width = nb::cast<int>(indices.attr("type").attr("bit_width")) / 8;
    std::size_t offset = nb::cast<std::size_t>(indices.attr("offset")), n = length(indices);
    if (width != 1 && width != 2 && width != 4 && width != 8) invalid_text();
    if (n && values.size / (std::size_t)width < offset + n) invalid_text();
    if (valid.data && valid.size * 8 < offset + n) invalid_text();
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t bit = offset + i;
        if (valid.data && !((valid.data[bit / 8] >> (bit % 8)) & 1)) {
            put(cells, i, missing);
            continue;
        }
        std::int64_t k = index_at(values, width, offset + i);
        // Negative or too-large indices are refused before texts is indexed.
        if (k < 0 || (std::uint64_t)k >= texts.size()) invalid_text();
        put(cells, i, texts[(std::size_t)k].ptr());
    }
}

// Unlike the dictionary path, each valid cell gets its own str, even when texts repeat.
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

// Dictionaries count only with a signed integer index type, which is what index_at reads, and
// string or large_string values.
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
    // One shared object fills every null cell: numpy.nan or None.
    nb::object missing = missing_as_nan ? nb::borrow(np_nan.get()) : nb::none();
    if (truthy(pa_types.get().attr("is_dictionary")(array.attr("type"))))
        fill_from_dictionary(array, cells, missing.ptr());
    else
        fill_from_strings(array, cells, missing.ptr());
    return out;
}

}  // namespace vantorel::library::user_code

#endif
