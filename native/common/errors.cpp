#include "vantorel/errors.hpp"

#include <cstdarg>
#include <exception>
#include <new>
#include <stdexcept>
#include <typeinfo>

namespace vantorel {
namespace {

// Makes `exc` the pending error as it is: PyErr_SetObject would chain the
// exception being handled as __context__ over the one set here.
[[noreturn]] void raise_as_is(nb::handle exc) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()));
    Py_INCREF(type);
    Py_INCREF(exc.ptr());
    PyErr_Restore(type, exc.ptr(), PyException_GetTraceback(exc.ptr()));
    throw nb::python_error();
}

}  // namespace

void raise_error(PyObject* type, const char* format, ...) {
    va_list args;
    va_start(args, format);
    PyErr_FormatV(type, format, args);
    va_end(args);
    throw_error_already_set();
}

void raise_from_none(nb::handle exc, nb::handle context) {
    if (context.is_valid()) {
        Py_INCREF(context.ptr());
        PyException_SetContext(exc.ptr(), context.ptr());
        // A null cause also sets __suppress_context__, which is what "from None" does.
        PyException_SetCause(exc.ptr(), nullptr);
        raise_as_is(exc);
    }
    // Without an explicit context the exception being handled becomes it, as in Python.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    PyException_SetCause(exc.ptr(), nullptr);
    throw nb::python_error();
}

void raise_from(nb::handle exc, nb::handle cause) {
    Py_INCREF(cause.ptr());
    PyException_SetContext(exc.ptr(), cause.ptr());
    Py_INCREF(cause.ptr());
    PyException_SetCause(exc.ptr(), cause.ptr());
    raise_as_is(exc);
}

// The same translation as nanobind's own for bound functions: Python errors
// pass through, nanobind's builtin exceptions keep their type, and the
// standard library's exceptions map to the Python errors a caller expects.
void restore_current_exception() noexcept {
    try {
        throw;
    } catch (nb::python_error& e) {
        e.restore();
    } catch (nb::builtin_exception& e) {
        PyObject* type = PyExc_RuntimeError;
        switch (e.type()) {
            case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
            case nb::exception_type::index_error: type = PyExc_IndexError; break;
            case nb::exception_type::key_error: type = PyExc_KeyError; break;
            case nb::exception_type::value_error: type = PyExc_ValueError; break;
            case nb::exception_type::type_error: type = PyExc_TypeError; break;
            case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
            case nb::exception_type::import_error: type = PyExc_ImportError; break;
            case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
            default: break;
        }
        PyErr_SetString(type, e.what());
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::bad_cast&) {  // nb::cast_error
        PyErr_SetString(PyExc_TypeError, "unable to convert a Python object to the expected type");
    } catch (std::out_of_range& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (std::overflow_error& e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (std::domain_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (std::length_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (std::range_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

}  // namespace vantorel
