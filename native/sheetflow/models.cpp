// TransformationStep and TransformationPipeline: a compiled pipeline as data.
#include "sheetflow.hpp"

namespace vantorel::sheetflow {

// Builds both models under the module's name. The step model is made first because the pipeline's
// steps field is a list of it, so a pipeline checks each of its steps with that same model.
void define_models(nb::module_& m) {
    using namespace models;
    nb::object name = m.attr("__name__");
    // The type of a step's arguments: a dict keyed by str, with any values.
    nb::object dict_any = typing("Dict")[nb::make_tuple(builtin(&PyUnicode_Type), typing("Any"))];
    nb::object step = make_model(name, "TransformationStep", {
        required("function_name", nb::borrow(builtin(&PyUnicode_Type)), "Name of the TidyEngine method (e.g., 'unpivot_data')"),
        required("arguments", dict_any, "Arguments to pass to the method"),
    });
    m.attr("TransformationStep") = step;
    m.attr("TransformationPipeline") = make_model(name, "TransformationPipeline", {
        required("steps", list_of(step), "Ordered list of transformation steps"),
    });
}

}  // namespace vantorel::sheetflow
