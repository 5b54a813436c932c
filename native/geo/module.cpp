// vantorel.collection.geo: geocoding of place names and country contours.
#include "vantorel/unlocked.hpp"
#include "geo.hpp"

NB_MODULE(geo, m) {
    vantorel::watch_exit();  // first: see unlocked.hpp
    using namespace vantorel::geo;
    m.doc() = "Geographic node functions: geocoding of place names and country contours.";
    register_geocode(m);
    register_contours(m);
}
