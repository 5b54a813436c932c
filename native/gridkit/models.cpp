// The schema classes of the model's structured answer, made with
// pydantic.create_model: direct subclasses of BaseModel, fields in order.
#include "gridkit.hpp"

namespace vantorel::gridkit {
namespace {

nb::object subscript(nb::handle generic, nb::handle arg) {
    return steal_or_throw(PyObject_GetItem(generic.ptr(), arg.ptr()));
}

nb::object required() { return nb::borrow(Py_Ellipsis); }

}  // namespace

void register_models(nb::module_& m) {
    nb::object create_model = import_module("pydantic").attr("create_model");
    nb::object typing = import_module("typing");
    nb::handle str_type = reinterpret_cast<PyObject*>(&PyUnicode_Type);
    nb::handle bool_type = reinterpret_cast<PyObject*>(&PyBool_Type);
    nb::object list_of_str = subscript(typing.attr("List"), str_type);
    nb::object module_name = m.attr("__name__");

    nb::dict fields;
    fields["column_name"] = nb::make_tuple(str_type, required());
    fields["data_range"] = nb::make_tuple(str_type, required());
    fields["transpose"] = nb::make_tuple(bool_type, false);
    fields["__module__"] = module_name;
    nb::object new_table_structure = create_model("NewTableStructure", **fields);

    fields = nb::dict();
    for (const char* name : {"id_vars", "value_vars"})
        fields[name] = nb::make_tuple(list_of_str, required());
    for (const char* name : {"var_name", "value_name"})
        fields[name] = nb::make_tuple(str_type, required());
    fields["__module__"] = module_name;
    nb::object melt_parameters = create_model("MeltParameters", **fields);

    fields = nb::dict();
    fields["table_structures"] =
        nb::make_tuple(subscript(typing.attr("List"), new_table_structure), required());
    fields["column_names_index"] = nb::make_tuple(str_type, required());
    // An empty dict says that no melt is proposed; pydantic copies it per instance.
    fields["melt_parameters"] = nb::make_tuple(melt_parameters, nb::dict());
    fields["__module__"] = module_name;
    nb::object llm_table_structure = create_model("LLMTableStructure", **fields);

    m.attr("NewTableStructure") = new_table_structure;
    m.attr("MeltParameters") = melt_parameters;
    m.attr("LLMTableStructure") = llm_table_structure;
}

}  // namespace vantorel::gridkit
