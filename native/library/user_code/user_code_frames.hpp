// The parts of reading a frame that its two files share.
#pragma once

#include "user_code.hpp"

#include <string>

namespace vantorel::library::user_code {

// The mapped file a frame is read from, and whether its writer is trusted.
struct Source {
    nb::handle mapped;
    Bytes bytes;
    bool untrusted;
};

// ValueError("invalid frame data: <what>").
[[noreturn]] void invalid(const char* what);

// pyarrow.types.<predicate>(type).
bool type_is(const char* predicate, nb::handle type);

// pyarrow.types, looked up once.
inline LazyAttr pa_types{"pyarrow", "types"};

// The column `array` as its writer's `kind` rebuilds it: a numpy array or a pandas array.
nb::object decode_column(const Source& source, nb::handle array, const std::string& kind);

}  // namespace vantorel::library::user_code
