// Building pydantic models and typing annotations through the Python API, for
// the modules whose schemas a language model fills.
#pragma once

#include "vantorel/py.hpp"

#include <initializer_list>
#include <vector>

namespace vantorel::models {

// Builds pydantic model classes and the typing annotations their fields use. The small helpers
// compose annotations such as Optional[T], List[T] and Literal[...]. The four FieldDef makers
// decide how each field gets its default. make_model turns every FieldDef into a pydantic Field
// call, then hands all the fields to pydantic.create_model. typing and pydantic are fetched
// through import on every call rather than kept.
inline nb::object typing(const char* name) { return nb::module_::import_("typing").attr(name); }

inline nb::object subscript(const char* generic, nb::handle arg) { return typing(generic)[arg]; }

inline nb::object optional(nb::handle t) { return subscript("Optional", t); }
inline nb::object list_of(nb::handle t) { return subscript("List", t); }

// Literal takes its choices as one subscript tuple, so literal({"a", "b"}) gives Literal['a', 'b']
// with each word as a str.
inline nb::object literal(std::initializer_list<const char*> words) {
    nb::list items;
    for (const char* w : words) items.append(nb::str(w));
    return typing("Literal")[nb::tuple(items)];
}

inline nb::handle builtin(PyTypeObject* t) { return nb::handle((PyObject*)t); }

// kind picks the positional default given to Field: required gives Ellipsis, none gives None,
// value gives `value`, and empty_list gives no positional default but a list factory. `value` is
// read only for Kind::value.
struct FieldDef {
    enum class Kind { required, none, value, empty_list };
    const char* name;
    nb::object annotation;
    Kind kind = Kind::required;
    const char* description = nullptr;  // nullptr: no description in the schema
    nb::object value{};                 // the default for Kind::value
};

inline FieldDef required(const char* name, nb::object t, const char* description = nullptr) {
    return {name, std::move(t), FieldDef::Kind::required, description, {}};
}
inline FieldDef defaults_none(const char* name, nb::object t, const char* description) {
    return {name, std::move(t), FieldDef::Kind::none, description, {}};
}
inline FieldDef defaults_to(const char* name, nb::object t, nb::object value, const char* description) {
    return {name, std::move(t), FieldDef::Kind::value, description, std::move(value)};
}
inline FieldDef empty_list(const char* name, nb::object t, const char* description) {
    return {name, std::move(t), FieldDef::Kind::empty_list, description, {}};
}

// pydantic.create_model(name, __module__=module, field=(annotation, Field(...)), ...)
inline nb::object make_model(nb::handle module_name, const char* name, const std::vector<FieldDef>& fields) {
    nb::module_ pydantic = nb::module_::import_("pydantic");
    nb::object field = pydantic.attr("Field");
    nb::dict kwargs;
    kwargs["__module__"] = module_name;
    for (const FieldDef& f : fields) {
        nb::dict options;
        if (f.description) options["description"] = f.description;
        nb::tuple positional;
        switch (f.kind) {
            case FieldDef::Kind::required: positional = nb::make_tuple(nb::ellipsis()); break;
            case FieldDef::Kind::none: positional = nb::make_tuple(nb::none()); break;
            case FieldDef::Kind::value: positional = nb::make_tuple(f.value); break;
            // A factory rather than one shared [] default, so every model instance gets a list of
            // its own.
            case FieldDef::Kind::empty_list:
                options["default_factory"] = builtin(&PyList_Type);
                positional = nb::tuple();
                break;
        }
        // A failing Field call leaves a pending Python error, which steal_or_throw turns into a
        // C++ exception.
        nb::object info = steal_or_throw(PyObject_Call(field.ptr(), positional.ptr(), options.ptr()));
        // Each field reaches create_model as name=(annotation, FieldInfo); a repeated name
        // overwrites the earlier entry, so only the last definition stays.
        kwargs[f.name] = nb::make_tuple(f.annotation, info);
    }
    // The model name is create_model's only positional argument; __module__ and the fields all
    // travel in kwargs.
    nb::tuple args = nb::make_tuple(nb::str(name));
    return steal_or_throw(PyObject_Call(pydantic.attr("create_model").ptr(), args.ptr(), kwargs.ptr()));
}

// The names every schema module binds from typing and pydantic.
inline void bind_schema_names(nb::module_& m) {
    for (const char* name : {"List", "Optional", "Dict", "Any", "Literal", "Union"}) m.attr(name) = typing(name);
    nb::module_ pydantic = nb::module_::import_("pydantic");
    m.attr("BaseModel") = pydantic.attr("BaseModel");
    m.attr("Field") = pydantic.attr("Field");
}

}  // namespace vantorel::models
