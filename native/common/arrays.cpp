/*
 * Gives native code numpy arrays two ways: empty_array makes a new one through numpy.empty, and
 * ArrayView holds an exported buffer whose format letter and item size are checked before typed
 * access.
 */
#include "vantorel/arrays.hpp"

#include "vantorel/errors.hpp"

namespace vantorel {
namespace {

LazyAttr np_empty{"numpy", "empty"};

}  // namespace

nb::object empty_array(std::size_t size, const char* dtype) {
    return np_empty(size, nb::arg("dtype") = dtype);
}

ArrayView::ArrayView(nb::handle array, Access access) {
    // The read-only request drops the writable demand, so only write access fails on a read-only
    // array.
    int flags = access == Access::write ? PyBUF_RECORDS : PyBUF_RECORDS_RO;
    if (PyObject_GetBuffer(array.ptr(), &view_, flags) < 0) throw_error_already_set();
}

char ArrayView::letter() const {
    const char* f = view_.format ? view_.format : "B";
    // A native-order prefix is skipped, so "<d" reads as 'd' on a little-endian machine; a
    // foreign-order prefix stays and the result is 0.
    if (*f == '@' || *f == '=' || *f == (PY_LITTLE_ENDIAN ? '<' : '>')) ++f;
    return f[0] && !f[1] ? f[0] : 0;
}

bool ArrayView::holds_format(char code, std::size_t itemsize) const {
    if ((std::size_t)view_.itemsize != itemsize || !view_.format) return false;
    char f = letter();
    // A 64-bit integer is 'l' where long has 64 bits, 'q' elsewhere.
    if (code == 'q') return f == 'q' || (f == 'l' && sizeof(long) == 8);
    return f == code;
}

void ArrayView::raise_not(const char* what) const {
    raise_error(PyExc_TypeError, "expected %s, got a buffer of format '%s' with %zd-byte items", what,
                view_.format ? view_.format : "B", view_.itemsize);
}

}  // namespace vantorel
