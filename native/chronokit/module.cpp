// vantorel.collection.chronokit: time-series node functions.
#include "vantorel/unlocked.hpp"
#include "chronokit.hpp"

// Module initialiser: it starts exit watching, sets the module docstring, then adds the calendar
// and forecast functions to m.
NB_MODULE(chronokit, m) {
    vantorel::watch_exit();  // first: see unlocked.hpp
    using namespace vantorel::chronokit;
    m.doc() = "Time-series node functions: calendar parts, moving windows, lags, date offsets "
              "and a random-forest forecaster.";
    register_calendar(m);
    register_forecast(m);
}
