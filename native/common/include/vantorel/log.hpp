// One logger per module, named after its dotted name; no handlers are configured.
#pragma once

#include "vantorel/py.hpp"

namespace vantorel {

class Logger {
public:
    constexpr explicit Logger(const char* name) : name_(name) {}

    // Messages use %-style placeholders filled by logging itself, and only when
    // the level is enabled.
    template <typename... Args> void debug(const char* msg, Args&&... args) { log(10, msg, std::forward<Args>(args)...); }
    template <typename... Args> void info(const char* msg, Args&&... args) { log(20, msg, std::forward<Args>(args)...); }
    template <typename... Args> void warning(const char* msg, Args&&... args) { log(30, msg, std::forward<Args>(args)...); }
    template <typename... Args> void error(const char* msg, Args&&... args) { log(40, msg, std::forward<Args>(args)...); }

    template <typename... Args>
    void log(int level, const char* msg, Args&&... args) {
        nb::handle logger = get();
        if (!truthy(logger.attr("isEnabledFor")(level))) return;
        logger.attr("log")(level, msg, std::forward<Args>(args)...);
    }

    nb::handle get();

private:
    const char* name_;
    PyObject* logger_ = nullptr;
};

}  // namespace vantorel
