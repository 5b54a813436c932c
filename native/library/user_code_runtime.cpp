// The run-time checks of user code. The syntax check sees names as written;
// these see the objects: a module reached under another name, a method name
// built at run time and handed to pandas, a function that would stay behind in
// global state and run after the text has returned.
#include "user_code_runtime.hpp"

#include "user_code_guard.hpp"
#include "user_code_lists.hpp"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vantorel::library {
namespace {

// The interpreter's own __import__ and __build_class__, which the guarded replacements call after
// their checks pass.
LazyAttr real_import{"builtins", "__import__"};
LazyAttr real_build_class{"builtins", "__build_class__"};
// numpy's ufunc class, used to tell numpy's element-wise functions apart by name, and pandas'
// function that turns an option name pattern into one full key.
LazyAttr np_ufunc{"numpy", "ufunc"};
LazyAttr option_key{"pandas._config.config", "_get_single_key"};
// Attribute names used in look-ups: keys marks a mapping for check_function_spec, __module__ is
// read by defining_module, and __func__ unwraps staticmethod and classmethod.
LazyStr key_keys{"keys"};
LazyStr key_module{"__module__"};
LazyStr key_func{"__func__"};

// ---------------------------------------------------------------------------
// Objects looked up once (prepare_runtime), kept for the life of the process.

enum class Rule : unsigned char { never, options, errcall, errstate, printoptions, own_class, no_module };

// How a listed library object is treated. never refuses any use. The other rules allow a direct
// call whose arguments pass check_refused_call. name is the attribute name it was fetched under
// and is used only in messages.
struct Refused {
    Rule rule;
    const char* name;
};

// Keyed by object identity, so the same function matches under any module path or alias the text
// reaches it by.
std::unordered_map<PyObject*, Refused> refused_objects;
// Types and the numpy module, each held with a reference that is never released.
PyObject* named_agg_type = nullptr;
PyObject* options_type = nullptr;
PyObject* dataframe_type = nullptr;
PyObject* series_type_object = nullptr;
PyObject* numpy_module = nullptr;
PyObject* helpers[5] = {};  // get, call, method, target, enter
// The guarded __import__ and __build_class__ that bind_runtime puts in a namespace's builtins.
PyObject* import_helper = nullptr;
PyObject* build_class_helper = nullptr;
// Resolved folder paths, each ending in '/', that an import made while user code runs may come
// from.
std::vector<std::string> install_roots;

// Returns a pointer into the map. Entries are added only in prepare_runtime, so a pointer found
// while user code runs stays valid.
const Refused* refused_object(PyObject* value) {
    auto found = refused_objects.find(value);
    return found == refused_objects.end() ? nullptr : &found->second;
}

// ---------------------------------------------------------------------------
// What an object is.

[[noreturn]] void refuse_outside() {
    raise_error(PyExc_PermissionError, "User code cannot run outside execute_code");
}

// Each helper starts with this test. A function of the text that was kept and is called again
// while guard_active is false stops at its first guarded step.
void check_context() {
    if (!guard_active()) refuse_outside();
}

// A bound method is unwrapped to its function. Only Python functions whose code object
// is_user_code accepts count; C functions never do.
bool is_user_function(PyObject* f) {
    if (PyMethod_Check(f)) f = PyMethod_GET_FUNCTION(f);
    return PyFunction_Check(f) && is_user_code((PyCodeObject*)PyFunction_GET_CODE(f));
}

// A class defined by a user-code text: the guarded __build_class__ marked it
// with an object of its own, under a name the text cannot write. (Its
// __module__ says "<user code>" too, but library code can set a __module__.)
PyObject* text_class_mark = nullptr;
LazyStr key_text_class{"__vantorel_class__"};

// Only heap types can carry the mark. The type's own dict is read, not its bases', so a library
// subclass of a text class is not taken for one. The mark is compared by identity, so another
// object stored under the name does not count.
bool is_text_class(PyObject* t) {
    if (!PyType_Check(t) || !PyType_HasFeature((PyTypeObject*)t, Py_TPFLAGS_HEAPTYPE)) return false;
    PyObject* dict = ((PyTypeObject*)t)->tp_dict;
    if (!dict) return false;
    PyObject* mark = PyDict_GetItemWithError(dict, key_text_class.get().ptr());
    // A look-up error is cleared and counts as no mark.
    if (!mark) PyErr_Clear();
    return mark == text_class_mark;
}

// The name a function or method was defined under.
bool defined_name(PyObject* f, std::string_view& out) {
    // Python functions give their __name__, and C functions and method descriptors give their
    // ml_name. Classes and callable instances give false.
    if (PyMethod_Check(f)) f = PyMethod_GET_FUNCTION(f);
    if (PyFunction_Check(f)) return text_of(((PyFunctionObject*)f)->func_name, out);
    if (PyCFunction_Check(f)) {
        out = ((PyCFunctionObject*)f)->m_ml->ml_name;
        return true;
    }
    if (PyObject_TypeCheck(f, &PyMethodDescr_Type)) {
        out = ((PyMethodDescrObject*)f)->d_method->ml_name;
        return true;
    }
    return false;
}

// A method called through its class (pd.DataFrame.agg(df, ...)): its first argument is the object.
bool is_unbound_method(PyObject* f) {
    // A method descriptor of a C type always counts. A Python function counts when its qualified
    // name has a dot but no '<locals>': 'DataFrame.agg' counts, 'f' and 'outer.<locals>.f' do not.
    if (PyObject_TypeCheck(f, &PyMethodDescr_Type)) return true;
    if (!PyFunction_Check(f)) return false;
    std::string_view qualname;
    return text_of(((PyFunctionObject*)f)->func_qualname, qualname) && qualname.find('.') != std::string_view::npos &&
           qualname.find("<locals>") == std::string_view::npos;
}

// The object a method is bound to, or null.
PyObject* bound_self(PyObject* f) {
    // A C function whose self is a module is a module-level function, not a method, so it gives
    // null.
    if (PyMethod_Check(f)) return PyMethod_GET_SELF(f);
    if (PyCFunction_Check(f)) {
        PyObject* self = PyCFunction_GET_SELF(f);
        if (self && !PyModule_Check(self)) return self;
    }
    return nullptr;
}

// True for a C method bound to an exact str, such as '{:.2f}'.format. holds_function lets these
// pass as plain formatting values.
bool str_method(PyObject* value) {
    if (!PyCFunction_Check(value)) return false;
    PyObject* self = PyCFunction_GET_SELF(value);
    return self && PyUnicode_CheckExact(self);
}

// The module a function, class or callable object was defined in (its __module__).
bool defining_module(PyObject* value, std::string& out) {
    // The sources, in order: a C function bound to a module gives that module's name. One bound to
    // another object is judged by that object's type. An unbound one gives its m_module, and a
    // Python function its func_module. Anything left unset falls back to the object's own
    // __module__ if that is a str, otherwise to its type's __module__.
    PyObject* target = value;
    if (PyMethod_Check(target)) target = PyMethod_GET_FUNCTION(target);
    nb::object module;
    if (PyCFunction_Check(target)) {
        PyObject* self = PyCFunction_GET_SELF(target);
        if (self && PyModule_Check(self)) {
            PyObject* name = PyModule_GetNameObject(self);
            if (!name) {
                PyErr_Clear();  // a module without a name: not known to be allowed
                return false;
            }
            module = nb::steal(name);
        } else if (self) {
            // For example, a method bound to a DataFrame is judged by the __module__ of the
            // DataFrame type.
            target = (PyObject*)Py_TYPE(self);
        } else if (((PyCFunctionObject*)target)->m_module) {
            module = nb::borrow(((PyCFunctionObject*)target)->m_module);
        }
    } else if (PyFunction_Check(target)) {
        module = nb::borrow(((PyFunctionObject*)target)->func_module);
    }
    // The value found must then pass text_of, or the module counts as unknown and false is
    // returned.
    if (!module.is_valid()) {
        // Classes, and callables of other kinds (Cython functions, numpy's
        // dispatchers) that carry their own __module__; else their type's.
        PyObject* found = PyObject_GetAttr(target, key_module.get().ptr());
        if (!found || !PyUnicode_Check(found)) {
            Py_XDECREF(found);
            PyErr_Clear();
            found = PyObject_GetAttr((PyObject*)Py_TYPE(target), key_module.get().ptr());
            if (!found) {
                PyErr_Clear();
                return false;
            }
        }
        module = nb::steal(found);
    }
    std::string_view text;
    if (!text_of(module, text)) return false;
    out.assign(text);
    return true;
}

// A module's name; a module without one (its __name__ deleted) is refused.
nb::object module_name(PyObject* module) {
    // Raises PermissionError instead of returning null, so callers can use the name without
    // testing it.
    PyObject* name = PyModule_GetNameObject(module);
    if (!name) {
        PyErr_Clear();
        raise_error(PyExc_PermissionError, "Access to a module without a name is not allowed");
    }
    return nb::steal(name);
}

// A look-up on the type alone (no __getattr__ of the object runs). Borrowed or null.
PyObject* type_attribute(PyTypeObject* type, PyObject* name) { return _PyType_Lookup(type, name); }

// A method, or something that becomes one when read from an instance.
bool method_like(PyObject* descriptor) {
    // Data descriptors (a __set__ slot, such as property) are excluded. Functions, other callables
    // and non-data descriptors such as classmethod count.
    PyTypeObject* t = Py_TYPE(descriptor);
    return !t->tp_descr_set && (PyCallable_Check(descriptor) || t->tp_descr_get);
}

// ---------------------------------------------------------------------------
// Values read from an object.

void check_value(PyObject* owner, PyObject* name, PyObject* value, bool called) {
    // called is true only in the method helper, where check_call goes on to judge the call itself.
    // A plain read of a refused object or of a writer, dispatcher or expression method raises, so
    // the value cannot be stored and handed on.
    if (PyModule_Check(value)) {
        nb::object module = module_name(value);
        // A module read as an attribute (such as os reached through another module) passes only if
        // module_allowed accepts its name.
        if (!module_allowed(module)) raise_error(PyExc_PermissionError, "Access to module '%U' is not allowed", module.ptr());
        return;
    }
    if (const Refused* refused = refused_object(value)) {
        if (refused->rule == Rule::never)
            raise_error(PyExc_PermissionError, "Use of '%s' is not allowed in user code", refused->name);
        if (!called)
            raise_error(PyExc_PermissionError, "'%s' can only be called directly in user code", refused->name);
    }
    // The text's own functions return before the module test below.
    if (is_user_function(value)) return;
    std::string_view defined;
    if (!called && defined_name(value, defined) &&
        (is_writer_method(defined) || is_dispatcher_method(defined) || is_expression_method(defined)))
        raise_error(PyExc_PermissionError, "Access to '%s' is not allowed", std::string(defined).c_str());
    // Only callables read directly from a module are judged by where they were defined. A function
    // defined elsewhere but reachable as an attribute of an allowed module is refused unless
    // is_allowed_package accepts its defining module. Classes of the text are exempt.
    if (owner && PyModule_Check(owner) && PyCallable_Check(value) && !is_text_class(value)) {
        std::string module;
        if (!defining_module(value, module) || !is_allowed_package(module))
            raise_error(PyExc_PermissionError, "Access to '%U' of module '%s' is not allowed", name,
                        module.empty() ? "?" : module.c_str());
    }
}

// ---------------------------------------------------------------------------
// Calls.

PyObject* keyword_value(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* key) {
    // In vectorcall, the keyword values follow the nargs positional ones in args, in kwnames
    // order. Returns the first value named key, borrowed, or null.
    if (!kwnames) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i)
        if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, i), key) == 0) return args[nargs + i];
    return nullptr;
}

// numpy's attribute of that name, or an invalid object.
nb::object numpy_attribute(PyObject* name) {
    // A missing attribute clears the error and gives an invalid object, not an exception.
    PyObject* found = PyObject_GetAttr(numpy_module, name);
    if (!found) PyErr_Clear();
    return nb::steal(found);
}

// True when the name is an attribute of numpy whose value is a ufunc. An error from the isinstance
// test is rethrown.
bool is_numpy_ufunc(PyObject* name) {
    nb::object found = numpy_attribute(name);
    if (!found.is_valid()) return false;
    int r = PyObject_IsInstance(found.ptr(), np_ufunc.get().ptr());
    if (r < 0) throw_error_already_set();
    return r == 1;
}

// Looks only at the type and its MRO, so no __getattr__ runs. A null or non-type argument gives
// false.
bool callable_on_type(PyObject* type, PyObject* name) {
    if (!type || !PyType_Check(type)) return false;
    PyObject* found = type_attribute((PyTypeObject*)type, name);
    return found && method_like(found);
}

bool callable_in_numpy(PyObject* name) {
    nb::object found = numpy_attribute(name);
    return found.is_valid() && PyCallable_Check(found.ptr());
}

// A method name that pandas would call on `owner` (or on a frame, a series, or
// numpy): allowed if it names a reduction or transform; refused if it names
// anything else that pandas could call; a label (a new column name) passes.
void check_method_name(PyObject* name, PyObject* owner) {
    std::string_view text;
    if (!text_of(name, text)) raise_error(PyExc_PermissionError, "Calling %R by name is not allowed in user code", name);
    // Allowed names and numpy ufunc names pass before any refusal test runs.
    if (is_allowed_method_name(text) || is_numpy_ufunc(name)) return;
    // Refused: an empty name, one starting with '_', any listed name, and any name that is a
    // method on the owner's type, on DataFrame or on Series, or is callable in numpy. A string
    // matching none of these is taken as a label and passes.
    bool refused = text.empty() || text[0] == '_' || is_writer_method(text) || is_dispatcher_method(text) ||
                   is_expression_method(text) || is_file_attribute(name) || is_dispatch_name(name) ||
                   is_denied_attribute(name) || (owner && callable_on_type((PyObject*)Py_TYPE(owner), name)) ||
                   callable_on_type(dataframe_type, name) || callable_on_type(series_type_object, name) ||
                   callable_in_numpy(name);
    if (refused) raise_error(PyExc_PermissionError, "Calling '%U' by name is not allowed in user code", name);
}

// What a dispatching method receives as its function: a function, a method
// name, or a list, tuple or dict of them (named aggregations included).
void check_function_spec(PyObject* spec, PyObject* owner, const char* dispatcher, int depth) {
    // Depth counts nested lists, tuples and dicts. The limit also ends the walk of a list that
    // contains itself.
    if (depth > 16) raise_error(PyExc_PermissionError, "Functions given to '%s' are nested too deeply", dispatcher);
    if (spec == Py_None) return;
    if (PyUnicode_CheckExact(spec)) return check_method_name(spec, owner);
    // Only exact lists and tuples and NamedAgg are walked. A subclass of list or tuple falls to
    // the final test and is refused there, since it is iterable.
    if (PyList_CheckExact(spec) || PyTuple_CheckExact(spec) || (PyObject*)Py_TYPE(spec) == named_agg_type) {
        nb::object items = steal_or_throw(PySequence_Tuple(spec));
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.ptr()); ++i)
            check_function_spec(PyTuple_GET_ITEM(items.ptr(), i), owner, dispatcher, depth + 1);
        return;
    }
    if (PyDict_CheckExact(spec)) {
        // Only the dict's values are checked. Its keys are column labels or output names.
        nb::object values = steal_or_throw(PyDict_Values(spec));
        nb::object items = steal_or_throw(PySequence_Tuple(values.ptr()));
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.ptr()); ++i)
            check_function_spec(PyTuple_GET_ITEM(items.ptr(), i), owner, dispatcher, depth + 1);
        return;
    }
    // A callable that pandas would not take for a list or a dict of names.
    if (PyCallable_Check(spec) && !Py_TYPE(spec)->tp_iter && !type_attribute(Py_TYPE(spec), key_keys.get().ptr()))
        return;
    // Anything else, such as a dict subclass or a callable object that has keys, is refused.
    raise_error(PyExc_PermissionError,
                "'%s' takes functions, method names, or lists, tuples and dicts of them in user code, not %s",
                dispatcher, Py_TYPE(spec)->tp_name);
}

// Collects the function arguments of a dispatching call and checks each one: the positional
// argument at the computed position, and the keywords func, arg and aggfunc.
void check_dispatch(PyObject* f, std::string_view name, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
    std::string dispatcher(name);
    PyObject* owner = bound_self(f);
    Py_ssize_t shift = 0;
    // A call through the class, such as pd.DataFrame.agg(df, 'sum'), passes the object as args[0],
    // so every position moves up by one.
    if (!owner && is_unbound_method(f) && nargs > 0) {
        owner = args[0];
        shift = 1;
    }
    Py_ssize_t position = shift;
    // df.pivot_table(values, index, columns, aggfunc) puts aggfunc at index 3.
    // pd.pivot_table(data, ...) and DataFrame.pivot_table(df, ...) put it at 4. For
    // pd.crosstab(index, columns, values, rownames, colnames, aggfunc), aggfunc is at 5.
    if (name == "pivot_table") position = (owner && shift == 0) ? 3 : 4;  // pd.pivot_table(data, values, index, columns, aggfunc)
    else if (name == "crosstab") position = 5;
    std::vector<PyObject*> specs;
    bool given = false;  // a function other than None
    if (nargs > position) specs.push_back(args[position]);
    for (const char* key : {"func", "arg", "aggfunc"})
        if (PyObject* value = keyword_value(args, nargs, kwnames, key)) specs.push_back(value);
    // given becomes true once any spec found is not None.
    for (PyObject* spec : specs) given = given || spec != Py_None;
    // agg without a function: each keyword is a named aggregation, ("column", "sum").
    if (!given && (name == "agg" || name == "aggregate") && kwnames)
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) specs.push_back(args[nargs + i]);
    // Each spec starts at depth 0, and the owner is the bound or leading object, or null.
    for (PyObject* spec : specs) check_function_spec(spec, owner, dispatcher.c_str(), 0);
}

// Looks through nested dicts down to depth 4; anything deeper counts as no function. A callable
// counts unless it is a bound str method or a class. For example, {'float': repr} holds one, while
// {'float': '{:.2f}'.format} does not.
bool holds_function(PyObject* value, int depth) {
    if (depth > 4) return false;
    if (PyDict_CheckExact(value)) {
        nb::object values = steal_or_throw(PyDict_Values(value));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.ptr()); ++i)
            if (holds_function(PyList_GET_ITEM(values.ptr(), i), depth + 1)) return true;
        return false;
    }
    return PyCallable_Check(value) && !str_method(value) && !PyType_Check(value);
}

void check_refused_call(const Refused& refused, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // total counts positional and keyword values, which lie next to each other in args.
    Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    switch (refused.rule) {
        case Rule::never:
            raise_error(PyExc_PermissionError, "Use of '%s' is not allowed in user code", refused.name);
        case Rule::options:
            // Pairs of option name and value; pandas matches a name as a pattern.
            for (Py_ssize_t i = 0; i < nargs; i += 2) {
                // The positional arguments alternate name and value, as in
                // set_option('display.max_rows', 10, 'display.width', 80).
                if (!PyUnicode_CheckExact(args[i]))
                    raise_error(PyExc_PermissionError, "Option names given to '%s' must be plain text in user code",
                                refused.name);
                // Comparing the resolved key, not the text as written, also catches a shortened
                // form of plotting.backend.
                nb::object key = option_key(nb::handle(args[i]), true);
                if (nb::str("plotting.backend").equal(key))
                    raise_error(PyExc_PermissionError, "Setting the option 'plotting.backend' is not allowed in user code");
                // A name at the end without a value has nothing to test.
                if (i + 1 < nargs && holds_function(args[i + 1], 0))
                    raise_error(PyExc_PermissionError, "Setting the option '%U' to a function is not allowed in user code",
                                key.ptr());
            }
            return;
        case Rule::errcall:
            // Each argument, positional or keyword, must be None: seterrcall(None) passes, and any
            // function or object raises.
            for (Py_ssize_t i = 0; i < total; ++i)
                if (args[i] != Py_None)
                    raise_error(PyExc_PermissionError, "Use of '%s' is not allowed in user code", refused.name);
            return;
        case Rule::errstate:
            // Only the call keyword is tested. Other errstate settings such as divide='ignore'
            // pass.
            if (PyObject* call = keyword_value(args, nargs, kwnames, "call"); call && call != Py_None)
                raise_error(PyExc_PermissionError, "'%s' with a call= function is not allowed in user code",
                            refused.name);
            return;
        case Rule::printoptions:
            // Each argument is scanned, so a formatter dict holding a function, such as
            // formatter={'float': f}, raises.
            for (Py_ssize_t i = 0; i < total; ++i)
                if (holds_function(args[i], 0))
                    raise_error(PyExc_PermissionError, "Functions given to '%s' are not allowed in user code",
                                refused.name);
            return;
        case Rule::own_class:  // functools.total_ordering sets methods on the class it is given
            // Exactly one positional argument, no keywords, and the class must carry the text's
            // mark.
            if (nargs != 1 || kwnames || !is_text_class(args[0]))
                raise_error(PyExc_PermissionError, "'%s' takes only classes of the code itself in user code",
                            refused.name);
            return;
        case Rule::no_module:  // warnings.catch_warnings(module=x) sets attributes of x
            // At most one positional argument, and no module keyword.
            if (nargs > 1 || keyword_value(args, nargs, kwnames, "module"))
                raise_error(PyExc_PermissionError, "'%s' with a module is not allowed in user code", refused.name);
            return;
    }
}

// written_name is the attribute name from the method helper; it is null when the call comes from
// the call helper.
void check_call(PyObject* f, PyObject* written_name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (is_user_function(f)) return;  // its own calls are checked as it runs
    // A refused object either raises here or returns once its rule passes; the general checks
    // below still run.
    if (const Refused* refused = refused_object(f)) check_refused_call(*refused, args, nargs, kwnames);
    Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < keywords; ++i) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, i);
        // Listed code keywords may only be given as None.
        if (is_code_keyword(key) && args[nargs + i] != Py_None)
            raise_error(PyExc_PermissionError, "Use of '%U' is not allowed in user code", key);
        // ndarray.resize(refcheck=False) frees memory that other arrays still point to.
        if (PyUnicode_CompareWithASCIIString(key, "refcheck") == 0 && args[nargs + i] != Py_True)
            raise_error(PyExc_PermissionError, "Use of 'refcheck' is not allowed in user code");
    }
    std::string_view defined, written;
    bool has_defined = defined_name(f, defined);
    bool has_written = written_name && text_of(written_name, written);
    // A writer is caught by the name it was defined under or by the name written, so the same
    // method reached under another name still counts.
    if ((has_defined && is_writer_method(defined)) || (has_written && is_writer_method(written))) {
        // A path is any positional argument past the object (which comes first for an unbound
        // method) or a keyword that is_path_keyword accepts. A writer called with no arguments
        // passes, while one positional argument raises.
        bool path = nargs > (is_unbound_method(f) ? 1 : 0);
        for (Py_ssize_t i = 0; i < keywords && !path; ++i) path = is_path_keyword(PyTuple_GET_ITEM(kwnames, i));
        if (path)
            raise_error(PyExc_PermissionError, "Writing files with '%s' is not allowed",
                        std::string(has_defined && is_writer_method(defined) ? defined : written).c_str());
    }
    // An expression method must be reached under its own written name. Called through the call
    // helper on a stored reference, it has no written name and raises.
    if (has_defined && is_expression_method(defined) && !(has_written && is_expression_method(written)))
        raise_error(PyExc_PermissionError, "'%s' can only be called by its name in user code",
                    std::string(defined).c_str());
    // The defined name is tried first. The written name is tried only when the defined one is not
    // a dispatcher.
    if (has_defined && is_dispatcher_method(defined)) check_dispatch(f, defined, args, nargs, kwnames);
    else if (has_written && is_dispatcher_method(written)) check_dispatch(f, written, args, nargs, kwnames);
}

// ---------------------------------------------------------------------------
// Attribute targets and classes.

void check_target(PyObject* obj, PyObject* name) {
    // Modules, classes and pandas' options object refuse any attribute store. On other objects, a
    // store is refused when the name finds a method-like attribute on the type, such as obj.method
    // = f. A plain data attribute passes.
    if (PyModule_Check(obj)) {
        nb::object module = module_name(obj);
        raise_error(PyExc_PermissionError, "Setting attributes of module '%U' is not allowed in user code",
                    module.ptr());
    }
    if (PyType_Check(obj))
        raise_error(PyExc_PermissionError, "Setting attributes of class '%s' is not allowed in user code",
                    ((PyTypeObject*)obj)->tp_name);
    if ((PyObject*)Py_TYPE(obj) == options_type)
        raise_error(PyExc_PermissionError, "Setting pandas options by attribute is not allowed in user code; "
                                           "use pd.set_option");
    // Only str names are looked up on the type.
    if (!PyUnicode_Check(name)) return;
    // The look-up is on the type alone, so an instance attribute of the same name does not hide a
    // method.
    PyObject* descriptor = type_attribute(Py_TYPE(obj), name);
    if (descriptor && method_like(descriptor))
        raise_error(PyExc_PermissionError, "Setting '%U' of a '%s' object would replace a method; not allowed in user code",
                    name, Py_TYPE(obj)->tp_name);
}

// A member of a class that derives from a library class must be the text's own
// code or plain data: a library function stored there would be called by
// whoever later calls the method of that name, outside the guard.
bool own_code(PyObject* value) {
    // The text's functions and classes count as its own code. staticmethod and classmethod are
    // judged by the function they wrap, and property by each accessor that is not None. Anything
    // else passes only if it is neither callable nor method-like, such as a number or a string.
    if (is_user_function(value) || is_text_class(value)) return true;
    if (PyObject_TypeCheck(value, &PyStaticMethod_Type) || PyObject_TypeCheck(value, &PyClassMethod_Type)) {
        PyObject* inner = PyObject_GetAttr(value, key_func.get().ptr());
        if (!inner) throw_error_already_set();
        nb::object held = nb::steal(inner);
        return own_code(inner);
    }
    if (PyObject_TypeCheck(value, &PyProperty_Type)) {
        for (const char* part : {"fget", "fset", "fdel"}) {
            PyObject* inner = PyObject_GetAttrString(value, part);
            if (!inner) throw_error_already_set();
            nb::object held = nb::steal(inner);
            if (inner != Py_None && !own_code(inner)) return false;
        }
        return true;
    }
    return !PyCallable_Check(value) && !method_like(value);
}

// pandas and numpy hand what a subclass's methods return (window bounds, an
// indexer, an index) to C code that trusts it to lie within bounds. A class of
// the text derives only from its own classes, the interpreter's built-in types
// (int, str, dict, the exceptions, ...) and a few plain library bases.
std::unordered_map<PyObject*, bool> plain_bases;

// A static type whose name has no dot (int, dict, ValueError) passes. One named with a module
// prefix, such as numpy.ndarray, must be in plain_bases, as must any heap type not of the text.
bool plain_base(PyObject* base) {
    if (base == (PyObject*)&PyBaseObject_Type || is_text_class(base)) return true;
    PyTypeObject* type = (PyTypeObject*)base;
    if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) && !std::strchr(type->tp_name, '.')) return true;
    return plain_bases.count(base) > 0;
}

// Values that are not types are left for the class machinery to reject.
void check_base(PyObject* base) {
    if (PyType_Check(base) && !plain_base(base))
        raise_error(PyExc_PermissionError, "Classes of user code cannot derive from '%s'", ((PyTypeObject*)base)->tp_name);
}

// Index 0 of the MRO is the class itself and is skipped. Each ancestor must pass check_base.
void check_class(PyObject* cls) {
    PyTypeObject* type = (PyTypeObject*)cls;
    PyObject* mro = type->tp_mro;
    bool library_base = false;
    for (Py_ssize_t i = 1; mro && i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);
        check_base(base);
        // Any ancestor other than object and the text's classes sets this, built-in ones such as
        // Exception included, so the members of such a class are then checked.
        if (base != (PyObject*)&PyBaseObject_Type && !is_text_class(base)) library_base = true;
    }
    if (!library_base || !type->tp_dict) return;
    nb::object items = steal_or_throw(PyDict_Items(type->tp_dict));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
        // Names with an underscore come from the class machinery (__module__,
        // namedtuple's _make): the text itself can only define them with def.
        PyObject* key = PyTuple_GET_ITEM(pair, 0);
        if (PyUnicode_Check(key) && PyUnicode_GET_LENGTH(key) > 0 && PyUnicode_READ_CHAR(key, 0) == '_') continue;
        // Each member whose name does not start with '_' must pass own_code, or the class is
        // refused after it has been built.
        if (!own_code(PyTuple_GET_ITEM(pair, 1)))
            raise_error(PyExc_PermissionError, "Class attribute '%U' of '%s' must be defined by the code itself",
                        PyTuple_GET_ITEM(pair, 0), type->tp_name);
    }
}

// ---------------------------------------------------------------------------
// The helpers, called by the rewritten text (vectorcall, no argument tuples).

template <typename F>
PyObject* guarded(F&& body) noexcept {
    // Any C++ exception is handed to restore_current_exception and null is returned, which the
    // interpreter reads as a raised exception. No C++ exception leaves the helper.
    try {
        return body();
    } catch (...) {
        restore_current_exception();
        return nullptr;
    }
}

// get(obj, name) reads the attribute the usual way, so __getattr__ and descriptors run, then
// checks the value before it reaches the text.
PyObject* helper_get(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&]() -> PyObject* {
        check_context();
        if (nargs != 2) raise_error(PyExc_TypeError, "expected 2 arguments");
        nb::object value = steal_or_throw(PyObject_GetAttr(args[0], args[1]));
        check_value(args[0], args[1], value.ptr(), false);
        return value.release().ptr();
    });
}

// call(f, *args, **kw) has the function in args[0]. PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee
// use the slot before args + 1, which holds f, as vectorcall allows.
PyObject* helper_call(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        check_context();
        Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        if (nargs < 1) raise_error(PyExc_TypeError, "expected a callable");
        check_call(args[0], nullptr, args + 1, nargs - 1, kwnames);
        return PyObject_Vectorcall(args[0], args + 1, (size_t)(nargs - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
    });
}

// method(obj, 'name', *args) reads and checks the attribute as a value about to be called, then
// checks the call with the written name, then makes it.
PyObject* helper_method(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        check_context();
        Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        if (nargs < 2) raise_error(PyExc_TypeError, "expected an object and a name");
        nb::object f = steal_or_throw(PyObject_GetAttr(args[0], args[1]));
        check_value(args[0], args[1], f.ptr(), true);
        check_call(f.ptr(), args[1], args + 2, nargs - 2, kwnames);
        return PyObject_Vectorcall(f.ptr(), args + 2, (size_t)(nargs - 2) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
    });
}

// target(obj, name) returns obj with a new reference, so the assignment in the text still lands on
// it.
PyObject* helper_target(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&]() -> PyObject* {
        check_context();
        if (nargs != 2) raise_error(PyExc_TypeError, "expected 2 arguments");
        check_target(args[0], args[1]);
        return Py_NewRef(args[0]);
    });
}

// METH_NOARGS: the interpreter passes null as the second argument.
PyObject* helper_enter(PyObject*, PyObject*) {
    return guarded([&]() -> PyObject* {
        check_context();
        Py_RETURN_NONE;
    });
}

PyObject* helper_build_class(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        check_context();
        // Refused before the class body runs: __build_class__(body, name, *bases).
        Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        // Bases start at args[2]. The whole MRO of each base, the base included, is checked before
        // the class body runs.
        for (Py_ssize_t i = 2; i < nargs; ++i) {
            if (!PyType_Check(args[i])) continue;
            PyObject* mro = ((PyTypeObject*)args[i])->tp_mro;
            for (Py_ssize_t j = 0; mro && j < PyTuple_GET_SIZE(mro); ++j) check_base(PyTuple_GET_ITEM(mro, j));
        }
        // A result that is not a type, such as one from a metaclass, is neither checked nor
        // marked.
        nb::object cls = steal_or_throw(PyObject_Vectorcall(real_build_class.get().ptr(), args, nargsf, kwnames));
        if (PyType_Check(cls.ptr())) {
            check_class(cls.ptr());
            // The mark is set after check_class, so a refused class is never marked.
            if (PyObject_SetAttr(cls.ptr(), key_text_class.get().ptr(), text_class_mark) < 0) throw_error_already_set();
        }
        return cls.release().ptr();
    });
}

// The import statement of the text.
PyObject* helper_import(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        // Imports made from C code (PyImport_Import) pass a list as fromlist and
        // reach the builtins of the running frame: they are pandas' and numpy's
        // own, and go straight through (the import guard still sees where
        // the module comes from).
        if (!kwnames && nargs > 3 && PyList_CheckExact(args[3]))
            return PyObject_Vectorcall(real_import.get().ptr(), args, nargs, nullptr);
        // From here on the call is an import statement of the text, which works only inside
        // execute_code.
        check_context();
        // Keyword arguments and a missing or non-str module name are refused.
        if (kwnames || nargs < 1 || !PyUnicode_Check(args[0])) raise_error(PyExc_ImportError, "Import is not allowed here");
        PyObject* name = args[0];
        // The level is argument 4: import x passes 0, and from . import x passes 1.
        if (nargs > 4) {
            long level = PyLong_AsLong(args[4]);
            if (level == -1 && PyErr_Occurred()) throw_error_already_set();
            if (level != 0) raise_error(PyExc_ImportError, "Relative imports are not allowed in user code");
        }
        if (!module_allowed(name)) raise_error(PyExc_ImportError, "Import of '%U' is not allowed", name);
        nb::object fromlist;
        // from pandas import DataFrame, Series gives the fromlist ('DataFrame', 'Series'). Each
        // name is checked by name before the import and by value after it.
        if (nargs > 3 && args[3] != Py_None) {
            fromlist = steal_or_throw(PySequence_Tuple(args[3]));
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fromlist.ptr()); ++i) {
                PyObject* item = PyTuple_GET_ITEM(fromlist.ptr(), i);
                // Besides the denied names, any name starting with '_' is refused.
                if (!PyUnicode_CheckExact(item) || is_extra_denied_module(item) || is_denied_attribute(item) ||
                    is_file_attribute(item) || (PyUnicode_GET_LENGTH(item) > 0 && PyUnicode_READ_CHAR(item, 0) == '_'))
                    raise_error(PyExc_ImportError, "Import of '%S' is not allowed", item);
            }
        }
        nb::object module = steal_or_throw(PyObject_Vectorcall(real_import.get().ptr(), args, nargs, nullptr));
        if (fromlist.is_valid()) {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fromlist.ptr()); ++i) {
                PyObject* item = PyTuple_GET_ITEM(fromlist.ptr(), i);
                // The value of each fromlist name is checked with the module as its owner, so a
                // callable in it is judged by its defining module.
                PyObject* value = PyObject_GetAttr(module.ptr(), item);
                if (!value) {
                    PyErr_Clear();  // the statement raises its own ImportError
                    continue;
                }
                nb::object held = nb::steal(value);
                check_value(module.ptr(), item, value, false);
            }
        }
        return module.release().ptr();
    });
}

// The order must match the helpers array: bind_runtime and prepare_runtime pair helper_defs[i]
// with helpers[i]. The casts through void(*)() fit the fastcall signatures into PyCFunction.
PyMethodDef helper_defs[] = {
    {helper_names::get, (PyCFunction)(void (*)())helper_get, METH_FASTCALL, nullptr},
    {helper_names::call, (PyCFunction)(void (*)())helper_call, METH_FASTCALL | METH_KEYWORDS, nullptr},
    {helper_names::method, (PyCFunction)(void (*)())helper_method, METH_FASTCALL | METH_KEYWORDS, nullptr},
    {helper_names::target, (PyCFunction)(void (*)())helper_target, METH_FASTCALL, nullptr},
    {helper_names::enter, (PyCFunction)helper_enter, METH_NOARGS, nullptr},
};
// Both definitions carry the builtin names, so they stand in for the real functions in a
// namespace's builtins.
PyMethodDef import_def = {"__import__", (PyCFunction)(void (*)())helper_import, METH_FASTCALL | METH_KEYWORDS,
                          nullptr};
PyMethodDef build_class_def = {"__build_class__", (PyCFunction)(void (*)())helper_build_class,
                               METH_FASTCALL | METH_KEYWORDS, nullptr};

// ---------------------------------------------------------------------------
// The import guard: while user code runs on a thread, a module that is not
// loaded yet may come only from the interpreter's own library folders and its
// site-packages, never from a folder on sys.path that the text or a received
// workspace could have filled.

bool under_install_roots(PyObject* path) {
    // realpath resolves links and '..', so the resolved file, not the path as written, is
    // compared. A path that does not exist fails.
    std::string_view text;
    if (!text_of(path, text)) return false;
    std::string copy(text);
    char* resolved = realpath(copy.c_str(), nullptr);
    if (!resolved) return false;
    std::string real(resolved);
    std::free(resolved);
    // A prefix match: since roots end in '/', the root '/opt/py/lib/' matches
    // '/opt/py/lib/json/__init__.py' but not '/opt/py/lib2/x.py'.
    for (const std::string& root : install_roots)
        if (real.compare(0, root.size(), root) == 0) return true;
    return false;
}

// Built-in and frozen modules pass, and a file origin must lie under a root. A package with no str
// origin passes only if each of its search locations does. A None location list fails.
bool spec_allowed(nb::handle spec) {
    nb::object origin = spec.attr("origin");
    if (PyUnicode_Check(origin.ptr())) {
        if (nb::str("built-in").equal(origin) || nb::str("frozen").equal(origin)) return true;
        return under_install_roots(origin.ptr());
    }
    nb::object locations = spec.attr("submodule_search_locations");
    if (locations.is_none()) return false;
    nb::object items = steal_or_throw(PySequence_Tuple(locations.ptr()));
    for (nb::handle location : items)
        if (!under_install_roots(location.ptr())) return false;
    return true;
}

// While no user code runs it returns None, leaving the import to the other finders. Otherwise it
// asks the other finders on sys.meta_path in order and judges the first spec found. Returning that
// spec means the later finders are not asked again.
nb::object find_spec(nb::handle self, nb::handle fullname, nb::handle path, nb::handle target) {
    if (!guard_active()) return nb::none();
    nb::object meta_path = import_name("sys", "meta_path");
    nb::object finders = steal_or_throw(PySequence_Tuple(meta_path.ptr()));
    for (nb::handle finder : finders) {
        // Skips itself, so the search does not call back into this method.
        if (finder.is(self)) continue;
        PyObject* method = PyObject_GetAttrString(finder.ptr(), "find_spec");
        if (!method) {
            PyErr_Clear();
            continue;
        }
        nb::object found = steal_or_throw(PyObject_CallFunctionObjArgs(method, fullname.ptr(), path.ptr(),
                                                                       target.ptr(), nullptr));
        Py_DECREF(method);
        if (found.is_none()) continue;
        if (!spec_allowed(found)) {
            nb::object origin = found.attr("origin");
            raise_error(PyExc_ImportError, "Import of '%U' from %R is not allowed in user code: only modules "
                        "installed with the interpreter can be imported", fullname.ptr(), origin.ptr());
        }
        return found;
    }
    return nb::none();
}

void add_root(nb::handle path) {
    std::string_view text;
    if (!text_of(path, text)) return;
    std::string copy(text);
    char* resolved = realpath(copy.c_str(), nullptr);
    if (!resolved) return;
    std::string root(resolved);
    std::free(resolved);
    // The trailing '/' keeps the prefix match in under_install_roots to whole folder names.
    if (root.empty() || root.back() != '/') root += '/';
    install_roots.push_back(root);
}

// Roots come from sysconfig's library paths and from the site package getters. A getter that is
// missing or fails is skipped.
void collect_install_roots() {
    nb::object paths = import_name("sysconfig", "get_paths")();
    for (const char* key : {"stdlib", "platstdlib", "purelib", "platlib"}) {
        PyObject* value = PyDict_GetItemString(paths.ptr(), key);
        if (value) add_root(value);
    }
    nb::object site = import_module("site");
    for (const char* getter : {"getsitepackages", "getusersitepackages"}) {
        PyObject* function = PyObject_GetAttrString(site.ptr(), getter);
        if (!function) {
            PyErr_Clear();
            continue;
        }
        nb::object held = nb::steal(function);
        PyObject* result = PyObject_CallNoArgs(function);
        if (!result) {
            PyErr_Clear();
            continue;
        }
        nb::object value = nb::steal(result);
        // getusersitepackages gives one str and getsitepackages gives a list; both forms are
        // taken.
        if (PyUnicode_Check(result)) add_root(result);
        else if (PyList_Check(result))
            for (nb::handle item : nb::borrow<nb::list>(value)) add_root(item);
    }
}

// The one finder instance, created in prepare_runtime. Whether it is null tells prepare_runtime if
// setup has run.
PyObject* import_finder = nullptr;

// Puts the finder first on sys.meta_path (again, if something was put before it).
void place_import_finder() {
    nb::object meta_path = import_name("sys", "meta_path");
    if (!PyList_Check(meta_path.ptr())) return;
    // Already first: nothing changes.
    if (PyList_GET_SIZE(meta_path.ptr()) > 0 && PyList_GET_ITEM(meta_path.ptr(), 0) == import_finder) return;
    // Every occurrence is removed before the insert, so the finder appears once, at index 0.
    while (true) {
        int found = PySequence_Contains(meta_path.ptr(), import_finder);
        if (found < 0) throw_error_already_set();
        if (!found) break;
        meta_path.attr("remove")(nb::handle(import_finder));
    }
    if (PyList_Insert(meta_path.ptr(), 0, import_finder) < 0) throw_error_already_set();
}

// Moves ownership into a global slot, where the reference is never dropped.
void keep(PyObject*& slot, nb::object value) { slot = value.release().ptr(); }

// A missing module or attribute is skipped, so the table holds only the objects that exist in the
// installed libraries.
void add_refused(const char* module, const char* name, Rule rule) {
    PyObject* mod = PyImport_ImportModule(module);
    if (!mod) {
        PyErr_Clear();
        return;
    }
    PyObject* value = PyObject_GetAttrString(mod, name);
    Py_DECREF(mod);
    if (!value) {
        PyErr_Clear();  // not in every version
        return;
    }
    refused_objects.emplace(value, Refused{rule, name});  // the reference is kept for the life of the process
}

}  // namespace

// The whole dotted name must pass is_allowed_module. Then each part between dots must be
// non-empty, not start with '_' and not be a denied name. 'pandas._libs' fails at '_libs', and
// 'pandas.' fails on the empty part after the dot.
bool module_allowed(nb::handle dotted) {
    std::string_view text;
    if (!text_of(dotted, text) || !is_allowed_module(text)) return false;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('.', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view part = text.substr(start, end - start);
        if (part.empty() || part[0] == '_') return false;
        nb::str piece(part.data(), part.size());
        if (is_extra_denied_module(piece) || is_denied_attribute(piece)) return false;
        start = end + 1;
    }
    return true;
}

// The first call, made while import_finder is null, fills the process-wide tables and builds the
// helpers. import_finder is set last, so a call that throws partway leaves it null and a later
// call runs the setup again.
void prepare_runtime() {
    if (!import_finder) {
        // These builtins are refused wherever the text reaches them, since the table is keyed by
        // object identity.
        for (const char* name : {"exec", "eval", "compile", "open", "getattr", "setattr", "delattr", "globals",
                                 "locals", "vars", "dir", "breakpoint", "input", "help", "exit", "quit",
                                 "__import__", "__build_class__", "memoryview", "type"})
            add_refused("builtins", name, Rule::never);
        add_refused("pandas", "test", Rule::never);
        add_refused("numpy.lib.stride_tricks", "as_strided", Rule::never);  // views of any memory
        add_refused("typing", "get_type_hints", Rule::never);              // evaluates annotation texts
        // set attributes, by names the caller chooses, on what the caller gives
        add_refused("functools", "update_wrapper", Rule::never);
        add_refused("functools", "wraps", Rule::never);
        add_refused("functools", "total_ordering", Rule::own_class);
        add_refused("warnings", "catch_warnings", Rule::no_module);
        // A fresh object() whose identity alone is the mark that is_text_class looks for.
        keep(text_class_mark, steal_or_throw(PyObject_CallNoArgs((PyObject*)&PyBaseObject_Type)));
        for (auto [module, name] : {std::pair{"collections", "OrderedDict"}, {"collections", "defaultdict"},
                                    {"collections", "deque"}, {"collections", "Counter"},
                                    {"collections", "UserDict"}, {"collections", "UserList"},
                                    {"collections", "UserString"}, {"typing", "Generic"}, {"typing", "Protocol"},
                                    {"decimal", "Decimal"}, {"fractions", "Fraction"}, {"datetime", "date"},
                                    {"datetime", "datetime"}, {"datetime", "time"}, {"datetime", "timedelta"},
                                    {"datetime", "tzinfo"}, {"json", "JSONEncoder"}, {"json", "JSONDecoder"},
                                    {"numbers", "Number"}, {"numbers", "Complex"}, {"numbers", "Real"},
                                    {"numbers", "Rational"}, {"numbers", "Integral"}})
            plain_bases.emplace(import_name(module, name).release().ptr(), true);  // kept for the process
        // numpy.test is refused in the same way as pandas.test.
        add_refused("numpy", "test", Rule::never);
        for (const char* name : {"register_dataframe_accessor", "register_series_accessor", "register_index_accessor",
                                 "register_extension_dtype"})
            add_refused("pandas.api.extensions", name, Rule::never);
        add_refused("pandas", "set_option", Rule::options);
        add_refused("pandas", "option_context", Rule::options);
        add_refused("numpy", "seterrcall", Rule::errcall);
        add_refused("numpy", "errstate", Rule::errstate);
        add_refused("numpy", "set_printoptions", Rule::printoptions);
        add_refused("numpy", "printoptions", Rule::printoptions);
        // Types and the module used by check_function_spec, check_target and check_method_name.
        keep(named_agg_type, import_name("pandas", "NamedAgg"));
        keep(options_type, nb::borrow((PyObject*)Py_TYPE(import_name("pandas", "options").ptr())));
        keep(dataframe_type, import_name("pandas", "DataFrame"));
        keep(series_type_object, import_name("pandas", "Series"));
        keep(numpy_module, import_module("numpy"));
        // Fetched now, during setup, instead of during a check while user code runs.
        option_key.get();
        np_ufunc.get();
        real_import.get();
        real_build_class.get();
        // Each helper is a C function with no self, made once and shared by every namespace.
        for (std::size_t i = 0; i < std::size(helper_defs); ++i)
            keep(helpers[i], steal_or_throw(PyCFunction_New(&helper_defs[i], nullptr)));
        keep(import_helper, steal_or_throw(PyCFunction_New(&import_def, nullptr)));
        keep(build_class_helper, steal_or_throw(PyCFunction_New(&build_class_def, nullptr)));
        collect_install_roots();
        nb::object library = import_module("vantorel.library");
        nb::dict body;
        // find_spec becomes a method of a class built here, so the finder can be an ordinary
        // instance on sys.meta_path.
        body["find_spec"] = make_function(library.attr("__name__"), "find_spec", find_spec,
                                          {{"self"}, {"fullname", "str"}, {"path", nullptr, nullptr},
                                           {"target", nullptr, nullptr}},
                                          nullptr, "The spec of a module user code may import, refusing others.",
                                          "UserCodeImportGuard.find_spec");
        nb::object cls = make_class(library.attr("__name__"), "UserCodeImportGuard",
                                    "Lets user code import only modules installed with the interpreter.", body);
        keep(import_finder, cls());
    }
    // Runs on every call, so the finder is moved back to the front if something has been put
    // before it.
    place_import_finder();
}

// Gives a user-code namespace its own __builtins__ holding only allowed_builtins, with the guarded
// __import__ and __build_class__ in place of the real ones. It also binds each helper under its
// helper_names name, so the rewritten calls find them.
void bind_runtime(nb::dict ns) {
    nb::object builtins = import_module("builtins");
    nb::dict curated;
    for (const char* name : allowed_builtins()) {
        PyObject* value = PyObject_GetAttrString(builtins.ptr(), name);
        if (!value) {
            PyErr_Clear();  // not in every Python version
            continue;
        }
        curated[name] = nb::steal(value);
    }
    curated["__import__"] = nb::handle(import_helper);
    curated["__build_class__"] = nb::handle(build_class_helper);
    curated["__name__"] = user_code_filename;  // class bodies read __name__ for __module__
    ns["__builtins__"] = curated;
    // The helpers go into the namespace itself, not its builtins, under the names the rewriter
    // writes.
    for (std::size_t i = 0; i < std::size(helper_defs); ++i) ns[helper_defs[i].ml_name] = nb::handle(helpers[i]);
}

}  // namespace vantorel::library
