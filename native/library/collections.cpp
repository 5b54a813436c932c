// Node functions that the library takes from other package modules.
#include "library.hpp"

namespace vantorel::library {
namespace {

nb::object excel_unavailable(nb::tuple, nb::dict) {
    raise_error(PyExc_ImportError,
                "Excel processing requires openpyxl. This feature is only available in server "
                "installs of vantorel.");
}

}  // namespace

void bind_outside_collections(nb::module_& m) {
    // `from ... import tidy_excel_data`: a missing module or name falls back.
    nb::object excel;
    try {
        excel = import_module("vantorel.collection.excel.main");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    if (excel.is_valid() && nb::hasattr(excel, "tidy_excel_data")) {
        m.attr("tidy_excel_data") = excel.attr("tidy_excel_data");
    } else {
        def(m, "tidy_excel_data", excel_unavailable,
            {Param::var_positional("args"), Param::var_keyword("kwargs")}, nullptr,
            "Stands in for the Excel tidy node when its module cannot be imported.");
    }
    // The image nodes are required: the library does not load without them.
    nb::object image = import_module("vantorel.collection.image");
    for (const char* name : {"image_to_dataframe", "extract_channel", "image_metadata"})
        m.attr(name) = image.attr(name);
}

}  // namespace vantorel::library
