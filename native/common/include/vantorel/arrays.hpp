// numpy memory, read and written one way in every module: through the buffer
// protocol, whose exporter keeps the memory valid while the view is held.
#pragma once

#include "vantorel/py.hpp"

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace vantorel {

// A new uninitialised numpy array of `size` items (numpy.empty); an object
// array holds None in every slot.
nb::object empty_array(std::size_t size, const char* dtype);

class ArrayView {
public:
    enum class Access : unsigned char { read, write };

    // Any object that exports a strided buffer with a format: numpy arrays,
    // memoryviews. A request the object cannot serve (a datetime array, a
    // read-only array asked for writing) raises the exporter's error.
    explicit ArrayView(nb::handle array, Access access = Access::read);
    ~ArrayView() { PyBuffer_Release(&view_); }
    ArrayView(const ArrayView&) = delete;
    ArrayView& operator=(const ArrayView&) = delete;

    int ndim() const { return view_.ndim; }
    Py_ssize_t shape(int axis) const { return view_.shape[axis]; }
    // The number of items over all axes.
    std::size_t size() const { return (std::size_t)(view_.len / view_.itemsize); }
    Py_ssize_t itemsize() const { return view_.itemsize; }
    // The struct-module letter of the items in the machine's byte order, or 0
    // for a layout read nowhere here (the other byte order, several letters).
    char letter() const;

    // Whether the items are of the C++ type T: PyObject* for an object array,
    // double, std::int64_t, or bool (numpy's one-byte bool).
    template <typename T>
    bool holds() const { return holds_format(code_of<T>(), sizeof(T)); }

    // The items as one C-ordered run; TypeError when they are not of type T or
    // not contiguous.
    template <typename T>
    T* data() const {
        check<T>();
        if (!PyBuffer_IsContiguous(&view_, 'C')) raise_not("C-contiguous");
        return static_cast<T*>(view_.buf);
    }

    // The item at (i) of a one-dimensional or (i, j) of a two-dimensional
    // array, in any memory order; call holds<T>() or data<T>() first, and keep
    // the indices within shape().
    template <typename T>
    T& at(Py_ssize_t i, Py_ssize_t j = 0) const {
        char* p = static_cast<char*>(view_.buf) + i * view_.strides[0];
        if (view_.ndim > 1) p += j * view_.strides[1];
        return *reinterpret_cast<T*>(p);
    }

    // The item at (i) of a one-dimensional array as a T of the item's size, in
    // any memory order and alignment; keep i within shape(0).
    template <typename T>
    T read(Py_ssize_t i) const {
        T value;
        std::memcpy(&value, static_cast<const char*>(view_.buf) + i * view_.strides[0], sizeof(T));
        return value;
    }

    // TypeError unless the items are of type T.
    template <typename T>
    void check() const {
        if (!holds<T>()) raise_not(name_of<T>());
    }

private:
    template <typename T>
    static constexpr char code_of() {
        if constexpr (std::is_same_v<T, PyObject*>) return 'O';
        else if constexpr (std::is_same_v<T, double>) return 'd';
        else if constexpr (std::is_same_v<T, std::int64_t>) return 'q';
        else if constexpr (std::is_same_v<T, bool>) return '?';
        else static_assert(sizeof(T) == 0, "no numpy item type for this C++ type");
    }
    template <typename T>
    static constexpr const char* name_of() {
        if constexpr (std::is_same_v<T, PyObject*>) return "an object array";
        else if constexpr (std::is_same_v<T, double>) return "a float64 array";
        else if constexpr (std::is_same_v<T, std::int64_t>) return "an int64 array";
        else return "a bool array";
    }
    bool holds_format(char code, std::size_t itemsize) const;
    [[noreturn]] void raise_not(const char* what) const;

    Py_buffer view_{};
};

}  // namespace vantorel
