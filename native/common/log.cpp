#include "vantorel/log.hpp"

namespace vantorel {

nb::handle Logger::get() {
    if (!logger_) {
        nb::object logging = import_module("logging");
        PyObject* logger = PyObject_CallMethod(logging.ptr(), "getLogger", "s", name_);
        if (!logger) throw_error_already_set();
        logger_ = logger;  // loggers live as long as the logging module's manager
    }
    return logger_;
}

}  // namespace vantorel
