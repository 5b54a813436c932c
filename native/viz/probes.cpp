// Readiness of the server: an HTTP probe of /api/main, the readiness check,
// the polling wait after a start and the wait after a project switch. Each is
// a coroutine made in C++ (coroutine.hpp) on the caller's event loop.
#include "coroutine.hpp"

#include <chrono>
#include <cmath>

namespace vantorel::viz {
namespace {

LazyAttr asyncio_sleep{"asyncio", "sleep"};
LazyAttr request_error{"httpx", "RequestError"};

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double seconds(nb::handle value, const char* name, bool allow_infinite) {
    if (!PyFloat_Check(value.ptr()) && !(PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())))
        raise_error(PyExc_TypeError, "%s must be a number of seconds, not %s.", name, Py_TYPE(value.ptr())->tp_name);
    double number = PyFloat_AsDouble(value.ptr());
    if (number == -1.0 && PyErr_Occurred()) throw_error_already_set();
    if (std::isnan(number) || (!allow_infinite && std::isinf(number)))
        raise_error(PyExc_ValueError, "%s must be a finite number of seconds, not %S.", name, value.ptr());
    return number;
}

bool port_in_use(nb::handle self) { return truthy(self.attr("_is_port_in_use")(self.attr("port"))); }

struct HttpProbe final : Machine {
    explicit HttpProbe(nb::handle s) : Machine(s) {}
    Step start() override {
        nb::str url = nb::str("http://127.0.0.1:{}/api/main").format(nb::int_(checked_port(self.attr("port"))));
        // No connection is kept for the next probe: a pooled connection belongs to
        // this event loop, and the host may await the next probe on another one.
        nb::dict headers;
        headers["Connection"] = "close";
        return Step::await(
            self.attr("_client").attr("get")(url, nb::arg("timeout") = 2, nb::arg("headers") = headers));
    }
    Step resume(nb::object response) override {
        return Step::result(nb::bool_(response.attr("status_code").equal(nb::int_(200))));
    }
    Step fail(nb::python_error& error) override {
        // Refused, timed out or broken: not ready. Anything else is a fault.
        if (error.matches(request_error.get())) return Step::result(nb::bool_(false));
        throw;
    }
};

struct ReadyCheck final : Machine {
    explicit ReadyCheck(nb::handle s) : Machine(s) {}
    Step start() override {
        if (!truthy(self.attr("_ready"))) return Step::result(nb::bool_(false));
        return Step::await(self.attr("_is_http_ready")());
    }
    Step resume(nb::object result) override { return Step::result(std::move(result)); }
};

struct ReadyWait final : Machine {
    double timeout, poll_interval, started = 0;
    bool probing = false;
    ReadyWait(nb::handle s, double t, double p) : Machine(s), timeout(t), poll_interval(p) {}
    Step start() override {
        started = now();
        return next_pass();
    }
    // The time is compared only here, so the last pass may overrun by one probe and one sleep.
    Step next_pass() {
        if (!(now() - started < timeout)) return Step::result(nb::bool_(false));
        if (port_in_use(self)) {
            probing = true;
            return Step::await(self.attr("_is_http_ready")());
        }
        return pause();
    }
    Step pause() {
        probing = false;
        return Step::await(asyncio_sleep(poll_interval));
    }
    Step resume(nb::object result) override {
        if (!probing) return next_pass();
        if (truthy(result)) {
            self.attr("_ready") = true;
            return Step::result(nb::bool_(true));
        }
        return pause();
    }
};

struct SwitchWait final : Machine {
    static constexpr int passes = 6;
    static constexpr double pass_seconds = 0.3, floor_seconds = 5.0;
    double timeout, started = 0;
    int done_passes = 0;
    bool waiting = false;
    SwitchWait(nb::handle s, double t) : Machine(s), timeout(t) {}
    Step start() override {
        started = now();
        return Step::await(asyncio_sleep(pass_seconds));
    }
    Step resume(nb::object result) override {
        if (waiting) return Step::result(std::move(result));
        ++done_passes;
        // Give the old server up to six passes to release the port, then wait
        // for the server to answer, at least five seconds.
        if (port_in_use(self) && done_passes < passes) return Step::await(asyncio_sleep(pass_seconds));
        waiting = true;
        double remaining = std::max(timeout - (now() - started), floor_seconds);
        return Step::await(self.attr("wait_until_ready")(nb::arg("timeout") = remaining,
                                                         nb::arg("poll_interval") = pass_seconds));
    }
};

nb::object is_http_ready(nb::handle self) { return make_coroutine(std::make_unique<HttpProbe>(self)); }

nb::object is_ready(nb::handle self) { return make_coroutine(std::make_unique<ReadyCheck>(self)); }

nb::object wait_until_ready(nb::handle self, nb::handle timeout, nb::handle poll_interval) {
    double t = seconds(timeout, "timeout", true);
    double p = seconds(poll_interval, "poll_interval", false);
    if (p < 0) raise_error(PyExc_ValueError, "poll_interval must not be negative, not %S.", poll_interval.ptr());
    return make_coroutine(std::make_unique<ReadyWait>(self, t, p));
}

nb::object wait_for_switch(nb::handle self, nb::handle timeout) {
    return make_coroutine(std::make_unique<SwitchWait>(self, seconds(timeout, "timeout", true)));
}

// Lets inspect.iscoroutinefunction and asyncio.iscoroutinefunction know that
// calling the function returns a coroutine.
nb::object mark_coroutine_function(nb::object f, const char* name) {
    nb::object inspect = import_module("inspect");
    if (nb::hasattr(inspect, "markcoroutinefunction")) return inspect.attr("markcoroutinefunction")(f);
    nb::object asyncio_coroutines = import_module("asyncio.coroutines");
    if (nb::hasattr(asyncio_coroutines, "_is_coroutine"))
        f.attr("_is_coroutine") = asyncio_coroutines.attr("_is_coroutine");
    // Before 3.12, inspect reads the coroutine flag of a function-like object's code.
    nb::object code = steal_or_throw((PyObject*)PyCode_NewEmpty(module_name, name, 0));
    nb::object flags = nb::int_(nb::cast<long>(code.attr("co_flags")) | CO_COROUTINE);
    f.attr("__code__") = code.attr("replace")(nb::arg("co_flags") = flags);
    f.attr("__defaults__") = nb::none();
    f.attr("__kwdefaults__") = nb::none();
    return f;
}

}  // namespace

void register_probes(nb::module_& m, nb::dict& ns) {
    nb::object name = m.attr("__name__");
    ns["_is_http_ready"] = mark_coroutine_function(
        make_function(name, "_is_http_ready", is_http_ready, {{"self"}}, "bool",
                      "Coroutine: True when GET /api/main on 127.0.0.1 answers 200 within 2 seconds; "
                      "transport failures count as not ready.",
                      "KedroVizServer._is_http_ready"),
        "_is_http_ready");
    ns["is_ready"] = mark_coroutine_function(
        make_function(name, "is_ready", is_ready, {{"self"}}, "bool",
                      "Coroutine: True when the server was seen ready and a fresh probe succeeds.",
                      "KedroVizServer.is_ready"),
        "is_ready");
    ns["wait_until_ready"] = mark_coroutine_function(
        make_function(name, "wait_until_ready", wait_until_ready,
                      {{"self"}, {"timeout", "float", 30.0}, {"poll_interval", "float", 0.5}}, "bool",
                      "Coroutine: poll the port and /api/main until the server answers (True) or the time "
                      "runs out (False).",
                      "KedroVizServer.wait_until_ready"),
        "wait_until_ready");
    ns["wait_for_switch"] = mark_coroutine_function(
        make_function(name, "wait_for_switch", wait_for_switch, {{"self"}, {"timeout", "float", 20.0}}, "bool",
                      "Coroutine: after a switch, wait up to six 0.3 s passes for the port to be released, "
                      "then for readiness (at least 5 seconds).",
                      "KedroVizServer.wait_for_switch"),
        "wait_for_switch");
}

}  // namespace vantorel::viz
