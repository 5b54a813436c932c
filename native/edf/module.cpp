// vantorel.datasets.edf: EDF recordings as a Kedro dataset. pyedflib is imported
// only when a recording is loaded, so the module loads without it.
#include "vantorel/unlocked.hpp"
#include "edf.hpp"

NB_MODULE(edf, m) {
    vantorel::watch_exit();  // first: see unlocked.hpp
    using namespace vantorel;
    m.doc() = "Read-only Kedro dataset for recordings in the European Data Format (EDF).";
    m.attr("Path") = import_module("pathlib").attr("Path");
    m.attr("Any") = import_module("typing").attr("Any");
    m.attr("AbstractDataset") = import_module("kedro.io").attr("AbstractDataset");
    m.attr("DatasetError") = import_module("kedro.io.core").attr("DatasetError");
    edf::register_dataset(m);
}
