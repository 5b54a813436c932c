#include "node_helpers.hpp"

namespace vantorel::library {

nb::list missing_columns(nb::handle df, nb::handle names) {
    nb::object columns = df.attr("columns");
    nb::list missing;
    // The names may be any iterable a caller passes; a name's hash or
    // comparison runs Python code, which could shorten a list under the loop.
    for (nb::handle name : snapshot(names)) {
        if (!contains(columns, name)) missing.append(name);
    }
    return missing;
}

void require_columns(nb::handle df, nb::handle names, const char* what) {
    nb::list missing = missing_columns(df, names);
    if (length(missing))
        raise_error(PyExc_ValueError, "%s not found: %S. Available: %S", what, missing.ptr(),
                    column_labels(df).ptr());
}

nb::list column_labels(nb::handle df) {
    return new_list(df.attr("columns"));
}

nb::dict mask_result(nb::handle result, nb::handle mask_frame) {
    nb::dict out;
    out["result"] = result;
    out["mask"] = mask_frame;
    return out;
}

nb::object copy_of(nb::handle obj) { return obj.attr("copy")(); }

nb::list one_element(nb::handle value) {
    nb::list out;
    out.append(value);
    return out;
}

nb::object text_plus(nb::handle label, nb::handle suffix) {
    return steal_or_throw(PyNumber_Add(str_of(label).ptr(), suffix.ptr()));
}

}  // namespace vantorel::library
