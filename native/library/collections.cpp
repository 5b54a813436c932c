// What the library takes from other modules: the standard names it binds, and
// the node functions of the collection modules.
#include "library.hpp"

#include <initializer_list>

namespace vantorel::library {
namespace {

nb::object excel_unavailable(nb::tuple, nb::dict) {
    raise_error(PyExc_ImportError,
                "Excel processing requires openpyxl. This feature is only available in server "
                "installs of vantorel.");
}

}  // namespace

void bind_standard_names(nb::module_& m) {
    // The names a Python module of this kind would hold as globals.
    m.attr("ast") = import_module("ast");
    m.attr("pd") = import_module("pandas");
    m.attr("np") = import_module("numpy");
    nb::object typing = import_module("typing");
    for (const char* name : {"Any", "Dict", "Union", "Optional"}) m.attr(name) = typing.attr(name);
    m.attr("json") = import_module("json");
    m.attr("deque") = import_module("collections").attr("deque");
}

void bind_outside_collections(nb::module_& m) {
    // `from ... import tidy_excel_data`: a missing module or name falls back.
    nb::object tidy;
    try {
        tidy = import_name("vantorel.collection.excel.main", "tidy_excel_data");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    if (tidy.is_valid()) {
        m.attr("tidy_excel_data") = tidy;
    } else {
        def(m, "tidy_excel_data", excel_unavailable,
            {Param::var_positional("args"), Param::var_keyword("kwargs")}, nullptr,
            "Stands in for the Excel tidy node when its module cannot be imported.");
    }
    // The analysis nodes, then the image nodes: all required, so a module
    // that cannot be imported ends the load.
    struct Source {
        const char* module;
        std::initializer_list<const char*> names;
    };
    const Source sources[] = {
        {"vantorel.collection.geo", {"geocode_location", "get_country_contours"}},
        {"vantorel.collection.nlp", {"nlp_binarize_labels_auto", "nlp_binarize_labels_hinted"}},
        {"vantorel.collection.chronokit",
         {"extract_date_part", "rolling_statistics", "lag_lead", "offset_datetime", "forecast_time_series"}},
        {"vantorel.collection.image", {"image_to_dataframe", "extract_channel", "image_metadata"}},
    };
    for (const Source& source : sources)
        for (const char* name : source.names) m.attr(name) = import_name(source.module, name);
}

}  // namespace vantorel::library
