// Summaries of a column's values for the statistics store: how many distinct
// present values it holds and where its smallest and largest lie. Numbers,
// booleans and datetimes are read with the interpreter's lock released; texts
// under it, as their objects are the interpreter's.
#include "colsense.hpp"
#include "vantorel/unlocked.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vantorel::colsense {
namespace {

struct Summary {
    long long distinct = 0;
    Py_ssize_t low = -1;   // first smallest present value
    Py_ssize_t high = -1;  // first largest present value
};

// The smallest and largest present value so far; `s` keeps the positions of
// their first occurrences.
template <typename T>
struct Extremes {
    T low{}, high{};
    void see(T v, Py_ssize_t i, Summary& s) {
        if (s.low < 0) {
            low = high = v;
            s.low = s.high = i;
        } else if (v < low) {
            low = v;
            s.low = i;
        } else if (v > high) {
            high = v;
            s.high = i;
        }
    }
};

std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Distinct 64-bit keys, counted in an open-addressing table.
class KeyCounter {
public:
    explicit KeyCounter(Py_ssize_t expected) {
        std::size_t capacity = 16;
        while (capacity < (std::size_t)expected * 2) capacity *= 2;
        keys_.resize(capacity);
        used_.assign(capacity, 0);
        mask_ = capacity - 1;
    }
    void add(std::uint64_t key) {
        std::size_t slot = mix(key) & mask_;
        while (used_[slot]) {
            if (keys_[slot] == key) return;
            slot = (slot + 1) & mask_;
        }
        used_[slot] = 1;
        keys_[slot] = key;
        ++count_;
    }
    long long count() const { return count_; }

private:
    std::vector<std::uint64_t> keys_;
    std::vector<unsigned char> used_;
    std::size_t mask_ = 0;
    long long count_ = 0;
};

// Distinct values counted in a table of flags over [low, low + span]; false
// when a value lies outside, which another thread writing into the array
// since the extremes were read can cause (the lock is released meanwhile).
template <typename T>
bool count_in_table(const ArrayView& items, bool skip_missing, T missing, T low, std::uint64_t span,
                    long long& distinct) {
    std::vector<unsigned char> seen(span + 1, 0);
    long long count = 0;
    for (Py_ssize_t i = 0, n = items.shape(0); i < n; ++i) {
        T v = items.read<T>(i);
        if (skip_missing && v == missing) continue;
        std::uint64_t offset = (std::uint64_t)v - (std::uint64_t)low;
        if (offset > span) return false;
        count += !seen[offset];
        seen[offset] = 1;
    }
    distinct = count;
    return true;
}

// Integers (and datetimes as their int64 counts, `missing` the NaT value):
// the extremes first; a short range is then counted in a table of flags, a
// long one (or values that moved out of the range meanwhile) in a hash table.
template <typename T>
Summary integers(const ArrayView& items, bool skip_missing, T missing) {
    Summary s;
    Py_ssize_t n = items.shape(0);
    Extremes<T> ext;
    for (Py_ssize_t i = 0; i < n; ++i) {
        T v = items.read<T>(i);
        if (!(skip_missing && v == missing)) ext.see(v, i, s);
    }
    if (s.low < 0) return s;
    std::uint64_t span = (std::uint64_t)ext.high - (std::uint64_t)ext.low;
    if (span <= (std::uint64_t)n * 4 + 1024 &&
        count_in_table(items, skip_missing, missing, ext.low, span, s.distinct))
        return s;
    KeyCounter keys(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        T v = items.read<T>(i);
        if (!(skip_missing && v == missing)) keys.add((std::uint64_t)v);
    }
    s.distinct = keys.count();
    return s;
}

// Floating-point numbers: NaN is missing, and 0.0 and -0.0 are one value.
template <typename T>
Summary reals(const ArrayView& items) {
    Summary s;
    Py_ssize_t n = items.shape(0);
    Extremes<T> ext;
    KeyCounter keys(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        T v = items.read<T>(i);
        if (std::isnan(v)) continue;
        ext.see(v, i, s);
        double d = v == 0 ? 0.0 : (double)v;
        std::uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        keys.add(bits);
    }
    s.distinct = keys.count();
    return s;
}

Summary booleans(const ArrayView& items) {
    Summary s;
    Py_ssize_t first_false = -1, first_true = -1;
    for (Py_ssize_t i = 0, n = items.shape(0); i < n && (first_false < 0 || first_true < 0); ++i) {
        if (items.read<unsigned char>(i)) {
            if (first_true < 0) first_true = i;
        } else if (first_false < 0) {
            first_false = i;
        }
    }
    s.distinct = (first_false >= 0) + (first_true >= 0);
    s.low = first_false >= 0 ? first_false : first_true;
    s.high = first_true >= 0 ? first_true : first_false;
    return s;
}

// The distinct texts of an object column; false when a cell is anything but a
// str (a missing value, a number), which leaves the count to pandas. The lock
// is held throughout and no Python code runs, so the cells stay as they are.
bool texts(const ArrayView& items, Summary& s) {
    Py_ssize_t n = items.shape(0);
    std::size_t capacity = 16;
    while (capacity < (std::size_t)n * 2) capacity *= 2;
    std::vector<PyObject*> slots(capacity, nullptr);
    std::vector<Py_hash_t> hashes(capacity);
    std::size_t mask = capacity - 1;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* cell = items.read<PyObject*>(i);
        if (!cell || !PyUnicode_CheckExact(cell)) return false;
        Py_hash_t hash = PyObject_Hash(cell);
        if (hash == -1) throw_error_already_set();
        std::size_t slot = mix((std::uint64_t)hash) & mask;
        while (slots[slot] && !(hashes[slot] == hash && exact_str_equal(slots[slot], cell))) slot = (slot + 1) & mask;
        if (!slots[slot]) {
            slots[slot] = cell;
            hashes[slot] = hash;
            ++s.distinct;
        }
    }
    return true;
}

// `_column_summary(values, nat=False)`: (distinct, low, high) of a
// one-dimensional array of numbers, booleans or texts: the number of distinct
// present values (NaN, and with `nat` the int64 minimum, are missing), and the
// positions of the first smallest and first largest present value (-1 when
// none is present; texts have none). None for values read no faster here than
// by pandas: other item types, and object arrays holding anything but str.
nb::object column_summary(nb::handle values, nb::handle nat) {
    bool skip_nat = truthy(nat);
    ArrayView items(values);
    if (items.ndim() != 1) raise_error(PyExc_ValueError, "values must be one-dimensional");
    char letter = items.letter();
    Py_ssize_t size = items.itemsize();
    Summary s;
    bool known = true;
    if (letter == 'O' && size == (Py_ssize_t)sizeof(PyObject*)) {
        known = texts(items, s);
    } else {
        Unlocked unlocked;
        switch (letter) {
            case '?': known = size == 1; if (known) s = booleans(items); break;
            case 'b': case 'h': case 'i': case 'l': case 'q':
                if (size == 1) s = integers<std::int8_t>(items, false, 0);
                else if (size == 2) s = integers<std::int16_t>(items, false, 0);
                else if (size == 4) s = integers<std::int32_t>(items, false, 0);
                else if (size == 8) s = integers<std::int64_t>(items, skip_nat, INT64_MIN);
                else known = false;
                break;
            case 'B': case 'H': case 'I': case 'L': case 'Q':
                if (size == 1) s = integers<std::uint8_t>(items, false, 0);
                else if (size == 2) s = integers<std::uint16_t>(items, false, 0);
                else if (size == 4) s = integers<std::uint32_t>(items, false, 0);
                else if (size == 8) s = integers<std::uint64_t>(items, false, 0);
                else known = false;
                break;
            case 'f': known = size == 4; if (known) s = reals<float>(items); break;
            case 'd': known = size == 8; if (known) s = reals<double>(items); break;
            default: known = false;
        }
    }
    if (!known) return nb::none();
    return nb::make_tuple(s.distinct, s.low, s.high);
}

}  // namespace

void register_statistics(nb::module_& m) {
    def(m, "_column_summary", column_summary, {{"values", "np.ndarray"}, {"nat", "bool", false}},
        "tuple[int, int, int] | None",
        "(distinct, low, high) of a one-dimensional array: the number of distinct present values and the "
        "positions of the first smallest and first largest (-1 when none is present; texts have none); "
        "NaN is missing, and with nat the int64 minimum too. None for an item type it does not read "
        "(an object array holding anything but str).");
}

}  // namespace vantorel::colsense
