// Node functions: C++ functions exposed as Python callables that behave like
// functions written in Python. Each carries __name__, __qualname__, __module__,
// __doc__, __annotations__ (as texts) and an inspect.Signature, binds its
// arguments by its parameter table with the interpreter's own TypeError texts,
// and binds as a method when it is put in a class body.
//
//     nb::object filter_rows(nb::handle df, nb::handle column, nb::handle mask);
//     def(m, "filter_rows", filter_rows,
//         {{"df", "pd.DataFrame"}, {"column", "str"}, {"mask", "bool", false}},
//         "pd.DataFrame");
//
// Every parameter arrives as nb::handle; a *args parameter as nb::tuple and a
// **kwargs parameter as nb::dict.
#pragma once

#include "vantorel/py.hpp"

#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vantorel {

// A default value, turned into a Python object when the function is created.
struct Default {
    enum class Kind : unsigned char { required, none, boolean, integer, real, text };

    constexpr Default() = default;
    constexpr Default(std::nullptr_t) : kind(Kind::none) {}
    constexpr Default(bool value) : kind(Kind::boolean), integer(value) {}
    constexpr Default(int value) : kind(Kind::integer), integer(value) {}
    constexpr Default(long long value) : kind(Kind::integer), integer(value) {}
    constexpr Default(double value) : kind(Kind::real), real(value) {}
    constexpr Default(const char* value) : kind(Kind::text), text(value) {}

    Kind kind = Kind::required;
    long long integer = 0;
    double real = 0.0;
    const char* text = nullptr;
};

enum class ParamKind : unsigned char { positional_or_keyword, var_positional, keyword_only, var_keyword };

struct Param {
    const char* name;
    const char* annotation = nullptr;  // stored as text; nullptr for none
    Default default_value{};
    ParamKind kind = ParamKind::positional_or_keyword;

    static Param var_positional(const char* name, const char* annotation = nullptr) {
        return {name, annotation, Default{}, ParamKind::var_positional};
    }
    static Param var_keyword(const char* name, const char* annotation = nullptr) {
        return {name, annotation, Default{}, ParamKind::var_keyword};
    }
    static Param keyword_only(const char* name, const char* annotation = nullptr, Default value = {}) {
        return {name, annotation, value, ParamKind::keyword_only};
    }
};

// What a node function is, independent of any Python object. Owned by its
// function object; holds no Python references.
struct FunctionSpec {
    std::string name;
    std::string qualname;
    std::string doc;
    std::vector<Param> params;
    const char* returns = nullptr;

    virtual ~FunctionSpec() = default;
    // Calls the C++ function with the bound arguments, one per parameter;
    // returns a new reference, or throws.
    virtual nb::object invoke(PyObject* const* bound) const = 0;
};

// The one type of every node function, shared by all modules of the package.
nb::handle node_function_type();

namespace detail {

template <typename T>
T cast_argument(PyObject* value) {
    using U = std::decay_t<T>;
    if constexpr (std::is_same_v<U, nb::handle>) return nb::handle(value);
    else return nb::borrow<U>(value);
}

template <typename... A>
struct BoundSpec final : FunctionSpec {
    nb::object (*fn)(A...);

    nb::object invoke(PyObject* const* bound) const override {
        return call(bound, std::index_sequence_for<A...>{});
    }

    template <std::size_t... I>
    nb::object call(PyObject* const* bound, std::index_sequence<I...>) const {
        return fn(cast_argument<A>(bound[I])...);
    }
};

nb::object make_function(nb::handle module_name, std::unique_ptr<FunctionSpec> spec,
                         std::size_t arity);

}  // namespace detail

// Creates a node function without binding it anywhere (e.g. a method for a
// class built with type()); `qualname` defaults to `name`.
template <typename... A>
nb::object make_function(nb::handle module_name, const char* name, nb::object (*fn)(A...),
                         std::initializer_list<Param> params, const char* returns = nullptr,
                         const char* doc = nullptr, const char* qualname = nullptr) {
    auto spec = std::make_unique<detail::BoundSpec<A...>>();
    spec->fn = fn;
    spec->name = name;
    spec->qualname = qualname ? qualname : name;
    spec->doc = doc ? doc : "";
    spec->params.assign(params.begin(), params.end());
    spec->returns = returns;
    return detail::make_function(module_name, std::move(spec), sizeof...(A));
}

// A class made as a class statement makes it: type(name, (base,), namespace)
// whose namespace holds __module__, __qualname__ and __doc__ first, then the
// members of `body` in their order (node functions bind as methods). The base
// is object unless given.
nb::object make_class(nb::handle module_name, const char* name, const char* doc, nb::handle body,
                      nb::handle base = nb::handle());

// Creates a node function and binds it in the module under its name.
template <typename... A>
nb::object def(nb::module_& module, const char* name, nb::object (*fn)(A...),
               std::initializer_list<Param> params, const char* returns = nullptr,
               const char* doc = nullptr) {
    nb::object f = make_function(module.attr("__name__"), name, fn, params, returns, doc);
    module.attr(name) = f;
    return f;
}

}  // namespace vantorel
