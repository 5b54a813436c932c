// vantorel.fetcher: downloads the URL inputs of a spec into the workspace.
#include "vantorel/unlocked.hpp"
#include "fetcher.hpp"

NB_MODULE(fetcher, m) {
    vantorel::watch_exit();  // first: see unlocked.hpp
    using namespace vantorel;
    using namespace vantorel::fetcher;
    m.doc() = "Downloads of URL inputs into the workspace folder: file name, format word, size cap.";

    // 500 MiB, 524288000 bytes; the download code reads this attribute on each call, so setting it
    // on the module changes the cap.
    m.attr("MAX_DOWNLOAD_SIZE") = 500LL * 1024 * 1024;
    nb::dict types;
    // Keys are lower-case media types without parameters, as infer_extension looks them up;
    // unlisted types also fall back to .csv there.
    types["text/csv"] = ".csv";
    types["application/csv"] = ".csv";
    types["application/json"] = ".json";
    types["application/geo+json"] = ".json";
    types["application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"] = ".xlsx";
    types["application/vnd.ms-excel"] = ".xls";
    types["text/plain"] = ".csv";
    m.attr("_CONTENT_TYPE_MAP") = types;

    register_naming(m);
    register_download(m);
}
