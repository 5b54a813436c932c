// Text columns of object dtype, the slowest part of a frame to carry. A
// column whose cells are str, None or NaN becomes an Arrow dictionary of its
// distinct texts (or a plain string array when most texts are distinct), read
// straight from the str objects, by several threads for a long column.
#include "user_code_check.hpp"
#include "user_code_crossing.hpp"

#ifdef VANTOREL_USER_CODE_SANDBOX

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vantorel::library::user_code {
namespace {

LazyAttr np_ascontiguous{"numpy", "ascontiguousarray"};
LazyAttr pa_array_type{"pyarrow", "Array"};
LazyAttr pa_dictionary_array{"pyarrow", "DictionaryArray"};
LazyAttr pa_string{"pyarrow", "string"};
LazyAttr pa_large_string{"pyarrow", "large_string"};
LazyAttr pa_int8{"pyarrow", "int8"};
LazyAttr pa_int16{"pyarrow", "int16"};
LazyAttr pa_int32{"pyarrow", "int32"};
LazyAttr pa_py_buffer{"pyarrow", "py_buffer"};

// A new bytes object of `size` bytes to fill before anyone else sees it.
nb::object new_bytes(std::size_t size, char*& out) {
    nb::object b = steal_or_throw(PyBytes_FromStringAndSize(nullptr, (Py_ssize_t)size));
    out = PyBytes_AS_STRING(b.ptr());
    return b;
}

// The UTF-8 text of a str cell; false when it has none (lone surrogates).
bool utf8_view(PyObject* cell, std::string_view& out) {
    if (PyUnicode_IS_COMPACT_ASCII(cell)) {
        out = std::string_view(static_cast<const char*>(PyUnicode_DATA(cell)), (std::size_t)PyUnicode_GET_LENGTH(cell));
        return true;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(cell, &size);
    if (!text) {
        PyErr_Clear();
        return false;
    }
    out = std::string_view(text, (std::size_t)size);
    return true;
}

std::uint64_t hash_of(std::string_view s) {
    std::uint64_t h = 0xcbf29ce484222325ull ^ s.size();
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        h = (h ^ w) * 0x100000001b3ull;
        h ^= h >> 29;
    }
    for (; i < s.size(); ++i) h = (h ^ (unsigned char)s[i]) * 0x100000001b3ull;
    return h ^ (h >> 32);
}

// What the table compares first: the length and two words that, for a text
// of up to 16 bytes, hold every one of its bytes (its first and last bytes,
// overlapping), so that equal keys are equal texts without reading them
// again. A longer text's words are its hash and its last bytes, and its bytes
// are compared as well.
struct Key {
    std::uint64_t a = 0, b = 0;
    std::uint32_t size = 0;
};

constexpr std::size_t short_text = 16;

Key key_of(std::string_view s) {
    Key k;
    const char* p = s.data();
    std::size_t n = s.size();
    k.size = n > 0xffffffffu ? 0xffffffffu : (std::uint32_t)n;
    if (n >= 8) {
        std::memcpy(&k.a, p, 8);
        std::memcpy(&k.b, p + n - 8, 8);
        if (n > short_text) k.a = hash_of(s);
    } else if (n >= 4) {
        std::uint32_t first, last;
        std::memcpy(&first, p, 4);
        std::memcpy(&last, p + n - 4, 4);
        k.a = first | (std::uint64_t)last << 32;
    } else if (n > 0) {
        k.a = (unsigned char)p[0] | (std::uint64_t)(unsigned char)p[n / 2] << 8 | (std::uint64_t)(unsigned char)p[n - 1] << 16;
    }
    return k;
}

// Every bit of the key reaches the low bits that pick a slot: texts that
// differ only in their last bytes ("city1", "city2") spread out.
std::uint64_t slot_hash(std::uint64_t a, std::uint64_t b, std::uint32_t size) {
    std::uint64_t m = b * 0xc2b2ae3d27d4eb4full;
    std::uint64_t h = (a * 0x9e3779b97f4a7c15ull) ^ ((m << 31) | (m >> 33)) ^ size;
    h = (h ^ (h >> 32)) * 0xd6e8feb86659fd93ull;
    return h ^ (h >> 32);
}

// The distinct texts of a column, in order of first appearance.
class Distinct {
public:
    std::string data;
    std::vector<std::int64_t> offsets{0};

    std::size_t size() const { return offsets.size() - 1; }

    std::string_view at(std::int32_t i) const {
        return std::string_view(data).substr((std::size_t)offsets[i], (std::size_t)(offsets[i + 1] - offsets[i]));
    }

    std::int32_t find_or_add(std::string_view text) {
        if (size() * 2 >= slots_.size()) grow();
        Key k = key_of(text);
        std::size_t mask = slots_.size() - 1;
        for (std::size_t i = slot_hash(k.a, k.b, k.size) & mask;; i = (i + 1) & mask) {
            Slot& slot = slots_[i];
            if (slot.index < 0) {
                slot = {k.a, k.b, k.size, (std::int32_t)size()};
                data.append(text);
                offsets.push_back((std::int64_t)data.size());
                return slot.index;
            }
            if (slot.a == k.a && slot.b == k.b && slot.size == k.size && (text.size() <= short_text || at(slot.index) == text))
                return slot.index;
        }
    }

private:
    struct Slot {
        std::uint64_t a = 0, b = 0;
        std::uint32_t size = 0;
        std::int32_t index = -1;
    };
    std::vector<Slot> slots_ = std::vector<Slot>(64);
    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        std::size_t mask = slots_.size() - 1;
        for (const Slot& s : old) {
            if (s.index < 0) continue;
            std::size_t i = slot_hash(s.a, s.b, s.size) & mask;
            while (slots_[i].index >= 0) i = (i + 1) & mask;
            slots_[i] = s;
        }
    }
};

enum class Cell { text, none, nan, other };

Cell cell_kind(PyObject* cell) {
    if (PyUnicode_Check(cell)) return Cell::text;
    if (cell == Py_None) return Cell::none;
    if (PyFloat_Check(cell) && std::isnan(PyFloat_AS_DOUBLE(cell))) return Cell::nan;
    return Cell::other;
}

// A validity bitmap (or None when nothing is missing) over `missing`.
nb::object validity(const std::vector<std::size_t>& missing, std::size_t n) {
    if (missing.empty()) return nb::none();
    char* bits;
    nb::object buffer = new_bytes((n + 7) / 8, bits);
    std::memset(bits, 0xff, (n + 7) / 8);
    for (std::size_t i : missing) bits[i / 8] = (char)(bits[i / 8] & ~(1 << (i % 8)));
    return pa_py_buffer(buffer);
}

// Offsets and text as an Arrow string array of `count` values (large when the text needs it).
nb::object string_array(const std::string& data, const std::vector<std::int64_t>& offsets, nb::handle valid,
                        std::size_t nulls) {
    bool large = data.size() > 0x7fffffffu;
    std::size_t width = large ? 8 : 4, count = offsets.size() - 1;
    char *o, *d;
    nb::object offset_bytes = new_bytes(offsets.size() * width, o);
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        if (large) std::memcpy(o + 8 * i, &offsets[i], 8);
        else {
            std::int32_t v = (std::int32_t)offsets[i];
            std::memcpy(o + 4 * i, &v, 4);
        }
    }
    nb::object data_bytes = new_bytes(data.size(), d);
    std::memcpy(d, data.data(), data.size());
    nb::list buffers;
    buffers.append(valid);
    buffers.append(pa_py_buffer(offset_bytes));
    buffers.append(pa_py_buffer(data_bytes));
    nb::object type = large ? pa_large_string() : pa_string();
    return pa_array_type.get().attr("from_buffers")(type, count, buffers, nb::arg("null_count") = nulls);
}

// Every text as it comes, for columns where most are distinct; None when a
// cell is neither str, None nor NaN, or both None and NaN stand for missing
// cells (the host would make them all one).
TextColumn plain_strings(PyObject** cells, std::size_t n) {
    std::string data;
    std::vector<std::int64_t> offsets;
    std::vector<std::size_t> missing;
    bool saw_none = false, saw_nan = false;
    offsets.reserve(n + 1);
    offsets.push_back(0);
    std::string_view text;
    for (std::size_t i = 0; i < n; ++i) {
        switch (cell_kind(cells[i])) {
            case Cell::other: return {};
            case Cell::none: saw_none = true; missing.push_back(i); break;
            case Cell::nan: saw_nan = true; missing.push_back(i); break;
            case Cell::text:
                if (!utf8_view(cells[i], text)) return {};
                data.append(text);
        }
        offsets.push_back((std::int64_t)data.size());
    }
    if (saw_none && saw_nan) return {};
    return {string_array(data, offsets, validity(missing, n), missing.size()), !missing.empty() && !saw_none};
}

// One stretch of a column, read by a worker thread while the calling thread
// holds the interpreter lock: no Python code runs meanwhile, so no cell can
// change or be freed. Only what reading needs no lock for is read there.
struct Stretch {
    std::size_t begin = 0, end = 0;
    Distinct distinct;
    std::vector<std::size_t> missing, deferred;  // deferred: texts read later under the lock
    std::vector<std::int32_t> renumbered;        // the stretch's indices in the column's dictionary
    bool saw_none = false, saw_nan = false, foreign = false, crowded = false, failed = false;
};

// The index of the str objects seen lately, by address: cells that share
// one object (as pandas' readers make them) skip reading and hashing it.
struct Seen {
    PyObject* cell = nullptr;
    std::int32_t index = 0;
};

void read_stretch(PyObject* const* cells, std::int32_t* indices, Stretch& s) noexcept {
    try {
        std::vector<Seen> seen(1024);
        for (std::size_t i = s.begin; i < s.end; ++i) {
            PyObject* cell = cells[i];
            // The cells' objects lie apart from the array: fetched ahead.
            if (i + 16 < s.end) __builtin_prefetch(reinterpret_cast<const char*>(cells[i + 16]) + 32);
            std::int32_t index = 0;
            Seen& slot = seen[((std::uintptr_t)cell >> 4) & 1023];
            if (cell == slot.cell) {
                index = slot.index;
            } else if (PyUnicode_Check(cell) && PyUnicode_IS_COMPACT_ASCII(cell)) {
                std::string_view text(static_cast<const char*>(PyUnicode_DATA(cell)), (std::size_t)PyUnicode_GET_LENGTH(cell));
                index = s.distinct.find_or_add(text);
                slot = {cell, index};
            } else {
                switch (cell_kind(cell)) {
                    case Cell::other: s.foreign = true; return;
                    case Cell::text: s.deferred.push_back(i); break;
                    case Cell::none: s.saw_none = true; s.missing.push_back(i); break;
                    case Cell::nan: s.saw_nan = true; s.missing.push_back(i);
                }
            }
            indices[i] = index;
            // Mostly distinct texts: a dictionary would only add an index per cell.
            if (i - s.begin == 4095 && s.distinct.size() > 2048) {
                s.crowded = true;
                return;
            }
        }
    } catch (...) {
        s.failed = true;
    }
}

// A long column in stretches of its own, a short one in one.
std::vector<Stretch> stretches_of(std::size_t n) {
    std::size_t workers = stretch_count(n);
    std::vector<Stretch> stretches(workers);
    for (std::size_t k = 0; k < workers; ++k) {
        stretches[k].begin = n * k / workers;
        stretches[k].end = n * (k + 1) / workers;
    }
    return stretches;
}

// The stretches' dictionaries as one: texts read under the lock are added,
// and each stretch learns where its texts are in it. False when a text
// cannot be read.
bool merge(PyObject* const* cells, std::int32_t* indices, std::vector<Stretch>& stretches, Distinct& out) {
    std::string_view text;
    for (Stretch& s : stretches) {
        for (std::size_t i : s.deferred) {
            if (!utf8_view(cells[i], text)) return false;
            indices[i] = s.distinct.find_or_add(text);
        }
        s.renumbered.resize(s.distinct.size());
        for (std::size_t k = 0; k < s.renumbered.size(); ++k)
            s.renumbered[k] = out.find_or_add(s.distinct.at((std::int32_t)k));
        if (s.renumbered.empty()) s.renumbered.push_back(0);  // every cell missing: index 0, masked
    }
    return true;
}

// A stretch's indices in the column's dictionary, in the narrowest integers
// that hold them: less to write and to read.
template <typename T>
void renumber(const std::int32_t* indices, char* out, const Stretch& s) noexcept {
    for (std::size_t i = s.begin; i < s.end; ++i) {
        T narrow = (T)s.renumbered[(std::size_t)indices[i]];
        std::memcpy(out + sizeof(T) * i, &narrow, sizeof(T));
    }
}

}  // namespace

std::size_t stretch_count(std::size_t cells) {
    return std::min<std::size_t>({8, std::max(1u, std::thread::hardware_concurrency()),
                                  std::max<std::size_t>(1, cells / (128 * 1024))});
}

PyObject** object_cells(nb::handle array) {
    nb::object data = array.attr("__array_interface__")["data"][0];
    return static_cast<PyObject**>(PyLong_AsVoidPtr(data.ptr()));
}

TextColumn encode_text(nb::handle values) {
    nb::object array = np_ascontiguous(values);
    std::size_t n = length(array);
    PyObject** cells = object_cells(array);
    // Every index is written (or the column goes another way) before it is read: left unset here.
    std::unique_ptr<std::int32_t[]> indices(new std::int32_t[n]);
    std::vector<Stretch> stretches = stretches_of(n);
    on_threads(stretches.size(), [&](std::size_t k) { read_stretch(cells, indices.get(), stretches[k]); });
    std::vector<std::size_t> missing;
    bool saw_none = false, saw_nan = false, crowded = false;
    for (Stretch& s : stretches) {
        if (s.foreign || s.failed) return {};
        saw_nan = saw_nan || s.saw_nan;
        crowded = crowded || s.crowded;
        saw_none = saw_none || s.saw_none;
        missing.insert(missing.end(), s.missing.begin(), s.missing.end());
    }
    if (saw_none && saw_nan) return {};  // both kinds of missing cell: the tagged encoding keeps each
    // No text at all: no column of texts, whose NaNs would all be numpy's
    // own; the tagged encoding keeps each cell's type and bits.
    if (n > 0 && missing.size() == n) return {};
    Distinct distinct;
    if (crowded || !merge(cells, indices.get(), stretches, distinct) || (n >= 4096 && distinct.size() > n / 2))
        return plain_strings(cells, n);
    std::size_t width = distinct.size() <= 127 ? 1 : distinct.size() <= 32767 ? 2 : 4;
    char* out;
    nb::object index_bytes = new_bytes(n * width, out);
    on_threads(stretches.size(), [&](std::size_t k) {
        if (width == 1) renumber<std::int8_t>(indices.get(), out, stretches[k]);
        else if (width == 2) renumber<std::int16_t>(indices.get(), out, stretches[k]);
        else renumber<std::int32_t>(indices.get(), out, stretches[k]);
    });
    nb::object index_type = width == 1 ? pa_int8() : width == 2 ? pa_int16() : pa_int32();
    nb::list buffers;
    buffers.append(validity(missing, n));
    buffers.append(pa_py_buffer(index_bytes));
    nb::object index_array =
        pa_array_type.get().attr("from_buffers")(index_type, n, buffers, nb::arg("null_count") = missing.size());
    nb::object values_array = string_array(distinct.data, distinct.offsets, nb::none(), 0);
    return {pa_dictionary_array.get().attr("from_arrays")(index_array, values_array, nb::arg("safe") = false),
            !missing.empty() && !saw_none};
}

}  // namespace vantorel::library::user_code

#endif
