// The schema classes of the model's structured answer, made with
// pydantic.create_model: direct subclasses of BaseModel, fields in order.
#include "gridkit.hpp"

#include "vantorel/models.hpp"

namespace vantorel::gridkit {

void register_models(nb::module_& m) {
    using namespace vantorel::models;
    nb::object module_name = m.attr("__name__");
    nb::object text = nb::borrow(builtin(&PyUnicode_Type));

    nb::object new_table_structure = make_model(
        module_name, "NewTableStructure",
        {required("column_name", text), required("data_range", text),
         defaults_to("transpose", nb::borrow(builtin(&PyBool_Type)), nb::bool_(false), nullptr)});

    nb::object melt_parameters = make_model(
        module_name, "MeltParameters",
        {required("id_vars", list_of(text)), required("value_vars", list_of(text)),
         required("var_name", text), required("value_name", text)});

    // An empty dict says that no melt is proposed; pydantic copies it per instance.
    nb::object llm_table_structure = make_model(
        module_name, "LLMTableStructure",
        {required("table_structures", list_of(new_table_structure)), required("column_names_index", text),
         defaults_to("melt_parameters", melt_parameters, nb::dict(), nullptr)});

    m.attr("NewTableStructure") = new_table_structure;
    m.attr("MeltParameters") = melt_parameters;
    m.attr("LLMTableStructure") = llm_table_structure;
}

}  // namespace vantorel::gridkit
