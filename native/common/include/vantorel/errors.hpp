// Raising Python exceptions with exact messages from C++.
#pragma once

#include "vantorel/py.hpp"

namespace vantorel {

// Raises `type` with a message built like PyUnicode_FromFormat: "%S" puts in
// str(obj), "%R" repr(obj), "%U" a str object, "%s" a C string, "%zd" a size.
[[noreturn]] void raise_error(PyObject* type, const char* format, ...);

// `raise exc from None`: the new exception keeps `context` (when not null) as
// its __context__, has no __cause__ and suppresses the context in tracebacks.
[[noreturn]] void raise_from_none(nb::handle exc, nb::handle context = nb::handle());

// `raise exc from cause`.
[[noreturn]] void raise_from(nb::handle exc, nb::handle cause);

// Converts the C++ exception that is being handled into a pending Python error.
// Call only inside a catch block.
void restore_current_exception() noexcept;

}  // namespace vantorel
