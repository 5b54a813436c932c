// The Python type behind node functions (see function.hpp).
//
// Argument binding follows CPython's own order of checks for Python functions,
// so a wrong call fails with the same TypeError text: unknown keyword, then a
// value given twice, then too many positional arguments, then missing
// positional and keyword-only arguments.
#include "vantorel/function.hpp"

#include "vantorel/errors.hpp"
#include "vantorel/recursion.hpp"

#include <structmember.h>

#include <cstddef>

namespace vantorel {
namespace {

// Size of the bound array in bind_and_call; check_table refuses longer tables, so every parameter
// index fits.
constexpr std::size_t max_params = 32;

// Instance layout of the node-function type; vectorcall, dict and weakrefs are published through
// the offset members below so CPython finds them.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;           // __name__, __qualname__, __doc__, __signature__, ...
    PyObject* weakrefs;
    PyObject* names;          // tuple of interned parameter names
    PyObject** defaults;      // one slot per parameter, null when required
    FunctionSpec* spec;       // owned: freed with the function
    Py_ssize_t n_positional;  // positional-or-keyword parameters
    Py_ssize_t n_defaults;    // how many of those have defaults (always the trailing ones)
    Py_ssize_t var_positional;  // index of *args or -1
    Py_ssize_t var_keyword;     // index of **kwargs or -1
};

// Type cached by shared_function_type for this module; null until its first call.
PyTypeObject* function_type = nullptr;

FunctionObject* as_function(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }

// Prefers a string __qualname__ in the attribute dict, so a reassigned qualname shows in errors
// and repr, else the spec's; always returns a new reference or null on error.
PyObject* qualname_of(FunctionObject* f) {
    PyObject* q = f->dict ? PyDict_GetItemString(f->dict, "__qualname__") : nullptr;
    if (q && PyUnicode_Check(q)) {
        Py_INCREF(q);
        return q;
    }
    return PyUnicode_FromString(f->spec->qualname.c_str());
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as CPython lists missing arguments.
void raise_missing(FunctionObject* f, const char* kind, const std::vector<Py_ssize_t>& missing) {
    nb::object qualname = steal_or_throw(qualname_of(f));
    nb::list reprs;
    for (Py_ssize_t i : missing) reprs.append(nb::repr(nb::handle(PyTuple_GET_ITEM(f->names, i))));
    std::size_t n = missing.size();
    nb::object listed;
    if (n == 1) {
        listed = reprs[0];
    } else if (n == 2) {
        listed = steal_or_throw(PyUnicode_FromFormat("%U and %U", reprs[0].ptr(), reprs[1].ptr()));
    } else {
        nb::object tail = steal_or_throw(
            PyUnicode_FromFormat(", %U, and %U", reprs[n - 2].ptr(), reprs[n - 1].ptr()));
        nb::list head;
        // head holds all but the last two reprs: for 'a','b','c','d' it joins to "'a', 'b'" and
        // the tail ", 'c', and 'd'" completes the list.
        for (std::size_t i = 0; i + 2 < n; ++i) head.append(reprs[i]);
        nb::object joined = steal_or_throw(PyUnicode_Join(nb::str(", ").ptr(), head.ptr()));
        listed = steal_or_throw(PyUnicode_Concat(joined.ptr(), tail.ptr()));
    }
    raise_error(PyExc_TypeError, "%U() missing %zd required %s argument%s: %U", qualname.ptr(),
                (Py_ssize_t)n, kind, n == 1 ? "" : "s", listed.ptr());
}

void raise_too_many_positional(FunctionObject* f, Py_ssize_t given, Py_ssize_t kwonly_given) {
    nb::object qualname = steal_or_throw(qualname_of(f));
    Py_ssize_t argcount = f->n_positional;
    nb::object sig;
    bool plural;
    // With defaults the count is a range, e.g. three parameters with one default give "from 2 to
    // 3", always plural.
    if (f->n_defaults) {
        plural = true;
        sig = steal_or_throw(
            PyUnicode_FromFormat("from %zd to %zd", argcount - f->n_defaults, argcount));
    } else {
        plural = argcount != 1;
        sig = steal_or_throw(PyUnicode_FromFormat("%zd", argcount));
    }
    nb::object kwonly_sig;
    // Bound keyword-only arguments join the message, e.g. "f() takes 1 positional argument but 2
    // positional arguments (and 1 keyword-only argument) were given".
    if (kwonly_given) {
        kwonly_sig = steal_or_throw(PyUnicode_FromFormat(
            " positional argument%s (and %zd keyword-only argument%s)", given != 1 ? "s" : "",
            kwonly_given, kwonly_given != 1 ? "s" : ""));
    } else {
        kwonly_sig = nb::str("");
    }
    raise_error(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given",
                qualname.ptr(), sig.ptr(), plural ? "s" : "", given, kwonly_sig.ptr(),
                given == 1 && !kwonly_given ? "was" : "were");
}

Py_ssize_t find_keyword(FunctionObject* f, PyObject* keyword) {
    Py_ssize_t n = PyTuple_GET_SIZE(f->names);
    for (Py_ssize_t i = 0; i < n; ++i)  // interned names: identity usually decides
        if (PyTuple_GET_ITEM(f->names, i) == keyword) return i;
    // Falls back to comparing by value for an equal but distinct string; PyUnicode_Compare returns
    // -1 both for less-than and on error, so PyErr_Occurred tells them apart.
    for (Py_ssize_t i = 0; i < n; ++i) {
        int eq = PyUnicode_Compare(PyTuple_GET_ITEM(f->names, i), keyword);
        if (eq == 0) return i;
        if (eq == -1 && PyErr_Occurred()) throw_error_already_set();
    }
    return -1;
}

// Fills bound with one borrowed pointer per parameter in table order (positionals, surplus into
// *args, keywords, then defaults) and passes it to spec->invoke, raising errors in CPython's
// order.
nb::object bind_and_call(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
    const std::vector<Param>& params = f->spec->params;
    const Py_ssize_t n_params = (Py_ssize_t)params.size();
    // Zeroed so a null slot means not yet bound.
    PyObject* bound[max_params] = {};
    nb::object var_args, var_kwargs;

    // check_table keeps positional-or-keyword parameters first, so they occupy slots
    // 0..n_positional-1; with two of them and nargs 5, n_copy is 2 and *args gets args[2..4].
    const Py_ssize_t n_copy = nargs < f->n_positional ? nargs : f->n_positional;
    for (Py_ssize_t i = 0; i < n_copy; ++i) bound[i] = args[i];
    if (f->var_positional >= 0) {
        var_args = steal_or_throw(
            nargs > n_copy ? PyTuple_New(nargs - n_copy) : PyTuple_New(0));
        // PyTuple_SET_ITEM steals a reference, hence the INCREF of each borrowed argument.
        for (Py_ssize_t i = n_copy; i < nargs; ++i) {
            Py_INCREF(args[i]);
            PyTuple_SET_ITEM(var_args.ptr(), i - n_copy, args[i]);
        }
        bound[f->var_positional] = var_args.ptr();
    }
    // Created even when no extra keyword arrives, so **kwargs is always bound to a dict.
    if (f->var_keyword >= 0) {
        var_kwargs = nb::dict();
        bound[f->var_keyword] = var_kwargs.ptr();
    }

    const Py_ssize_t n_kw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < n_kw; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        // Vectorcall stores keyword values right after the nargs positional ones, in kwnames
        // order.
        PyObject* value = args[nargs + k];
        Py_ssize_t j = find_keyword(f, keyword);
        // A keyword naming *args or **kwargs itself is not bindable and is treated like an unknown
        // name.
        bool bindable = j >= 0 && (params[j].kind == ParamKind::positional_or_keyword ||
                                   params[j].kind == ParamKind::keyword_only);
        if (!bindable) {
            if (f->var_keyword < 0) {
                nb::object qualname = steal_or_throw(qualname_of(f));
                raise_error(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                            qualname.ptr(), keyword);
            }
            if (PyDict_SetItem(var_kwargs.ptr(), keyword, value) < 0) throw_error_already_set();
            continue;
        }
        // A slot already filled by a positional argument or an earlier keyword makes this a
        // duplicate.
        if (bound[j]) {
            nb::object qualname = steal_or_throw(qualname_of(f));
            raise_error(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                        qualname.ptr(), keyword);
        }
        bound[j] = value;
    }

    // Checked only after all keyword errors; the number of bound keyword-only arguments goes into
    // the message.
    if (nargs > f->n_positional && f->var_positional < 0) {
        Py_ssize_t kwonly_given = 0;
        for (Py_ssize_t i = 0; i < n_params; ++i)
            if (params[i].kind == ParamKind::keyword_only && bound[i]) ++kwonly_given;
        raise_too_many_positional(f, nargs, kwonly_given);
    }

    std::vector<Py_ssize_t> missing;
    // Defaults are always the trailing positional parameters, so three parameters with one default
    // give first_default 2 and only slots 0 and 1 are required.
    const Py_ssize_t first_default = f->n_positional - f->n_defaults;
    for (Py_ssize_t i = 0; i < first_default; ++i)
        if (!bound[i]) missing.push_back(i);
    if (!missing.empty()) raise_missing(f, "positional", missing);
    for (Py_ssize_t i = first_default; i < f->n_positional; ++i)
        if (!bound[i]) bound[i] = f->defaults[i];

    // missing is still empty here because raise_missing throws, so it now collects keyword-only
    // names.
    for (Py_ssize_t i = 0; i < n_params; ++i) {
        if (params[i].kind != ParamKind::keyword_only || bound[i]) continue;
        if (f->defaults[i]) bound[i] = f->defaults[i];
        else missing.push_back(i);
    }
    if (!missing.empty()) raise_missing(f, "keyword-only", missing);

    // invoke gets borrowed slots; var_args and var_kwargs keep the *args tuple and **kwargs dict
    // alive until it returns.
    return f->spec->invoke(bound);
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    // On a negative result the call is refused and Py_LeaveRecursiveCall is skipped.
    if (enter_recursive_call() < 0) return nullptr;
    PyObject* result = nullptr;
    try {
        // release hands the new reference to the caller; after a C++ exception it becomes the
        // pending Python error and result stays null.
        result = bind_and_call(as_function(self), args, PyVectorcall_NARGS(nargsf), kwnames)
                     .release()
                     .ptr();
    } catch (...) {
        restore_current_exception();
    }
    Py_LeaveRecursiveCall();
    return result;
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    // Looked up on the class, the function comes back unchanged; on an instance it binds as a
    // method, as Python functions do.
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    FunctionObject* f = as_function(self);
    PyObject* module = f->dict ? PyDict_GetItemString(f->dict, "__module__") : nullptr;
    // A null qualname means an error is already set, so null is returned.
    nb::object qualname = nb::steal(qualname_of(f));
    if (!qualname.is_valid()) return nullptr;
    if (module && PyUnicode_Check(module))
        return PyUnicode_FromFormat("<function %U.%U>", module, qualname.ptr());
    return PyUnicode_FromFormat("<function %U>", qualname.ptr());
}

// Functions pickle and copy by reference, like Python functions do.
PyObject* function_reduce(PyObject* self, PyObject*) { return qualname_of(as_function(self)); }

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_function(self);
    // A heap type's instances hold a reference to it, so it is visited too.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->dict);
    Py_VISIT(f->names);
    // Both may still be null while make_function fills a freshly zeroed object.
    if (f->defaults && f->spec)
        for (std::size_t i = 0; i < f->spec->params.size(); ++i) Py_VISIT(f->defaults[i]);
    return 0;
}

int function_clear(PyObject* self) {
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->names);
    if (f->defaults && f->spec)
        for (std::size_t i = 0; i < f->spec->params.size(); ++i) Py_CLEAR(f->defaults[i]);
    return 0;
}

void function_dealloc(PyObject* self) {
    FunctionObject* f = as_function(self);
    PyTypeObject* type = Py_TYPE(self);
    // Untracked first so the collector never visits an object being torn down.
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    delete[] f->defaults;
    delete f->spec;
    type->tp_free(self);
    // The instance's reference to its heap type is dropped last, after the memory is freed.
    Py_DECREF(type);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// These offsets tell CPython where each instance keeps its vectorcall pointer, attribute dict and
// weakref list.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Exposes the attribute dict that make_function fills as a readable, replaceable __dict__.
PyGetSetDef function_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_call, (void*)PyVectorcall_Call},
    {Py_tp_descr_get, (void*)function_descr_get},
    {Py_tp_repr, (void*)function_repr},
    {Py_tp_traverse, (void*)function_traverse},
    {Py_tp_clear, (void*)function_clear},
    {Py_tp_dealloc, (void*)function_dealloc},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {0, nullptr},
};

// Only make_function fills a function's description, so Python code may not
// create one (`type(f)()`).
PyType_Spec function_spec = {
    "vantorel.node_function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    function_slots,
};

// Every extension module compiles this file, but all of them must share one
// type, so the first module to load creates it and leaves it in the
// interpreter's own dict; the key names the object layout it was made for.
PyTypeObject* shared_function_type() {
    if (function_type) return function_type;
    // The sizes in the key make a module built with another layout of FunctionObject, FunctionSpec
    // or Param create its own type rather than share an incompatible one.
    static const std::string key = "vantorel.node_function/" + std::to_string(sizeof(FunctionObject)) +
                                   "/" + std::to_string(sizeof(FunctionSpec)) + "/" +
                                   std::to_string(sizeof(Param));
    PyObject* registry = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!registry) raise_error(PyExc_SystemError, "no interpreter dict for the node-function type");
    // The dict lookup gives a borrowed reference, so it is INCREFed before caching; a newly
    // created type keeps its own reference.
    PyObject* existing = PyDict_GetItemString(registry, key.c_str());
    if (existing) {
        Py_INCREF(existing);
    } else {
        existing = PyType_FromSpec(&function_spec);
        if (!existing) throw_error_already_set();
        if (PyDict_SetItemString(registry, key.c_str(), existing) < 0) {
            Py_DECREF(existing);
            throw_error_already_set();
        }
    }
    function_type = reinterpret_cast<PyTypeObject*>(existing);
    return function_type;
}

// A required parameter yields a null object, which make_function stores as a null default slot.
nb::object default_object(const Default& d) {
    switch (d.kind) {
        case Default::Kind::none: return nb::none();
        case Default::Kind::boolean: return nb::bool_(d.integer != 0);
        case Default::Kind::integer: return nb::int_(d.integer);
        case Default::Kind::real: return nb::float_(d.real);
        case Default::Kind::text: return nb::str(d.text);
        case Default::Kind::required: break;
    }
    return nb::object();
}

nb::object annotation_object(const char* text, nb::handle empty) {
    return text ? nb::object(nb::str(text)) : nb::borrow(empty);
}

// inspect.Signature for the parameter table, annotations kept as texts.
nb::object build_signature(const FunctionSpec& spec, FunctionObject* f) {
    nb::object inspect = import_module("inspect");
    nb::object parameter = inspect.attr("Parameter");
    nb::object empty = parameter.attr("empty");
    nb::list parameters;
    for (std::size_t i = 0; i < spec.params.size(); ++i) {
        const Param& p = spec.params[i];
        const char* kind = "POSITIONAL_OR_KEYWORD";
        if (p.kind == ParamKind::var_positional) kind = "VAR_POSITIONAL";
        if (p.kind == ParamKind::keyword_only) kind = "KEYWORD_ONLY";
        if (p.kind == ParamKind::var_keyword) kind = "VAR_KEYWORD";
        nb::object default_value = f->defaults[i] ? nb::borrow(f->defaults[i]) : empty;
        parameters.append(parameter(p.name, parameter.attr(kind), nb::arg("default") = default_value,
                                    nb::arg("annotation") = annotation_object(p.annotation, empty)));
    }
    return inspect.attr("Signature")(
        parameters, nb::arg("return_annotation") =
                        annotation_object(spec.returns, inspect.attr("Signature").attr("empty")));
}

// Rejects a table before any object exists unless it matches the C++ arity, has at most max_params
// entries, keeps kinds in non-decreasing order with positional-or-keyword ranked first, and puts
// no required positional after a defaulted one.
void check_table(const FunctionSpec& spec, std::size_t arity) {
    auto fail = [&](const char* why) {
        raise_error(PyExc_SystemError, "node function %s: %s", spec.name.c_str(), why);
    };
    if (spec.params.size() != arity) fail("parameter table and C++ arity differ");
    if (spec.params.size() > max_params) fail("too many parameters");
    bool seen_default = false;
    int rank = 0;
    for (const Param& p : spec.params) {
        int r = static_cast<int>(p.kind);
        if (p.kind == ParamKind::positional_or_keyword) r = 0;
        if (r < rank) fail("parameters out of order");
        rank = r;
        // Only positional-or-keyword parameters follow the default rule; keyword-only ones may mix
        // required and defaulted, as in Python.
        if (p.kind != ParamKind::positional_or_keyword) continue;
        bool has_default = p.default_value.kind != Default::Kind::required;
        if (seen_default && !has_default) fail("required parameter after a default");
        seen_default = seen_default || has_default;
    }
}

}  // namespace

nb::handle node_function_type() { return reinterpret_cast<PyObject*>(shared_function_type()); }

// Calls type(name, (base,), ns) with base defaulting to object; body is merged after __module__,
// __qualname__ and __doc__, so its entries override them.
nb::object make_class(nb::handle module_name, const char* name, const char* doc, nb::handle body,
                      nb::handle base) {
    nb::dict ns;
    ns["__module__"] = module_name;
    ns["__qualname__"] = nb::str(name);
    if (doc) ns["__doc__"] = nb::str(doc);
    if (PyDict_Update(ns.ptr(), body.ptr()) < 0) throw_error_already_set();
    nb::handle bases = base.is_valid() ? base : nb::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    return nb::handle(reinterpret_cast<PyObject*>(&PyType_Type))(nb::str(name), nb::make_tuple(bases), ns);
}

namespace detail {

nb::object make_function(nb::handle module_name, std::unique_ptr<FunctionSpec> owned,
                         std::size_t arity) {
    check_table(*owned, arity);
    // PyType_GenericAlloc zeroes the object, so the counts start at 0 and every pointer at null.
    nb::object self = steal_or_throw(PyType_GenericAlloc(shared_function_type(), 0));
    FunctionObject* f = as_function(self.ptr());
    f->vectorcall = function_vectorcall;
    // From here the object owns the spec, so if a later step throws, releasing self deletes it in
    // dealloc.
    f->spec = owned.release();
    const FunctionSpec* spec = f->spec;
    f->var_positional = f->var_keyword = -1;
    const std::size_t n = spec->params.size();
    // At least one slot, so a parameterless function still gets an array; every slot starts null.
    f->defaults = new PyObject*[n ? n : 1]();
    f->names = steal_or_throw(PyTuple_New((Py_ssize_t)n)).release().ptr();
    for (std::size_t i = 0; i < n; ++i) {
        const Param& p = spec->params[i];
        // Interned names let find_keyword match most keywords by identity.
        PyObject* name = PyUnicode_InternFromString(p.name);
        if (!name) throw_error_already_set();
        PyTuple_SET_ITEM(f->names, i, name);
        f->defaults[i] = default_object(p.default_value).release().ptr();
        switch (p.kind) {
            case ParamKind::positional_or_keyword:
                // These counts rely on check_table's ordering, which keeps the defaulted
                // positionals trailing.
                ++f->n_positional;
                if (f->defaults[i]) ++f->n_defaults;
                break;
            case ParamKind::var_positional: f->var_positional = (Py_ssize_t)i; break;
            case ParamKind::var_keyword: f->var_keyword = (Py_ssize_t)i; break;
            case ParamKind::keyword_only: break;
        }
    }

    nb::dict annotations;
    for (const Param& p : spec->params)
        if (p.annotation) annotations[p.name] = nb::str(p.annotation);
    if (spec->returns) annotations["return"] = nb::str(spec->returns);

    nb::dict attrs;
    attrs["__name__"] = nb::str(spec->name.c_str());
    attrs["__qualname__"] = nb::str(spec->qualname.c_str());
    attrs["__module__"] = module_name;
    attrs["__doc__"] = spec->doc.empty() ? nb::object(nb::none()) : nb::object(nb::str(spec->doc.c_str()));
    attrs["__annotations__"] = annotations;
    // Runs after the loop because build_signature reads the filled default slots.
    attrs["__signature__"] = build_signature(*spec, f);
    // Stored last; until then qualname_of and repr fall back to the spec.
    f->dict = attrs.release().ptr();
    return self;
}

}  // namespace detail
}  // namespace vantorel
