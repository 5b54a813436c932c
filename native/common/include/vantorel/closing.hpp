// Closing what a step opened (a file, a response, a project object), also when
// the step fails.
#pragma once

#include "vantorel/py.hpp"

#include <type_traits>

namespace vantorel {

// `resource.close()` while an error is on its way out: a pending Python error
// stays as it is, and an error that close() raises is dropped, so that it
// never takes the place of the error that ended the step.
void close_quietly(nb::handle resource) noexcept;

// Runs `step`, then closes `resource`, and returns what the step returned.
// When the step fails, the resource is closed quietly and the step's error
// propagates; when only close() fails, its error propagates.
template <typename Step>
auto closing(nb::handle resource, Step&& step) -> decltype(step()) {
    using Result = decltype(step());
    auto guarded = [&]() -> Result {
        try {
            return step();
        } catch (...) {
            close_quietly(resource);
            throw;
        }
    };
    if constexpr (std::is_void_v<Result>) {
        guarded();
        resource.attr("close")();
    } else {
        Result result = guarded();
        resource.attr("close")();
        return result;
    }
}

}  // namespace vantorel
