// Country contours: the outline of the country whose three-letter code a row
// holds, as GeoJSON text, from the Natural Earth archive in the package assets.
#include "geo.hpp"

#include "vantorel/optional_import.hpp"

namespace vantorel::geo {
namespace {

LazyAttr json_dumps{"json", "dumps"};
LazyAttr path_type{"pathlib", "Path"};

nb::object get_country_contours(nb::handle df, nb::handle column) {
    nb::object gpd = with_optional_dep([] { return import_module("geopandas"); });
    nb::object mapping = import_name("shapely.geometry", "mapping");
    if (!has_column(df, column))
        raise_error(PyExc_ValueError, "Column '%S' not found in DataFrame.", column.ptr());
    nb::object codes = df[column].attr("dropna")().attr("unique")().attr("tolist")();

    // The archive sits in assets/ of the package root, beside collection/.
    nb::object module_file = import_module("vantorel.collection.geo").attr("__file__");
    nb::object assets_dir = path_type(module_file).attr("parent").attr("parent") / nb::str("assets");
    nb::object filepath = assets_dir / nb::str("ne_10m_admin_0_countries.zip");
    if (!truthy(filepath.attr("exists")()))
        raise_error(PyExc_FileNotFoundError,
                    "Natural Earth data not found at %S. Please ensure the assets directory "
                    "contains ne_10m_admin_0_countries.zip",
                    filepath.ptr());
    nb::object world = gpd.attr("read_file")(filepath);

    nb::object matched = world["ADM0_A3"].attr("isin")(codes);
    nb::list fields;
    fields.append("ADM0_A3");
    fields.append("geometry");
    // A plain frame: the outlines become text, which a GeoDataFrame's geometry
    // column would warn about.
    nb::object contours = dataframe_type()(world[matched][fields]).attr("copy")();
    nb::object to_text = nb::cpp_function([mapping](nb::handle geometry) -> nb::object {
        if (geometry.is_none()) return nb::none();
        return json_dumps(mapping(geometry));
    }, nb::arg("g").none(), nb::call_guard<RecursionGuard>());
    assign_column(contours, nb::str("geometry"), contours["geometry"].attr("apply")(to_text));
    nb::object result = df.attr("merge")(contours, nb::arg("left_on") = column,
                                         nb::arg("right_on") = "ADM0_A3", nb::arg("how") = "left");
    nb::list dropped;
    dropped.append("ADM0_A3");
    result = result.attr("drop")(nb::arg("columns") = dropped);
    return dataframe_type()(result);
}

}  // namespace

void register_contours(nb::module_& m) {
    def(m, "get_country_contours", get_country_contours, {{"df", "pd.DataFrame"}, {"column", "str"}},
        "pd.DataFrame",
        "Appends the column geometry: the GeoJSON outline of the country whose three-letter code "
        "(Natural Earth ADM0_A3) a row holds.");
}

}  // namespace vantorel::geo
