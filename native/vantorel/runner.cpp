// The runner of Vantorel.run: Kedro's SequentialRunner, but keeping what it
// scanned. After each node, Kedro's runner releases the datasets no later node
// reads; to know which of them the pipeline takes from outside, it works the
// pipeline's free inputs out afresh over every node, once per input of the node
// that finished (and its outputs once per output nobody reads): for a chain of
// n nodes that is n scans of n nodes. This runner works them out once per
// pipeline and releases the same datasets.
#include "core.hpp"

namespace vantorel::core {
namespace {

LazyStr scanned_name("_vantorel_scanned");
LazyAttr logging_get_logger{"logging", "getLogger"};

// (pipeline, its free inputs, its free outputs), worked out at the first call
// for a pipeline and kept on the runner.
nb::object scanned_sets(nb::handle self, nb::handle pipeline) {
    nb::object scanned = getattr_or(self, scanned_name.get(), nb::none());
    if (PyTuple_Check(scanned.ptr()) && PyTuple_GET_SIZE(scanned.ptr()) == 3 &&
        PyTuple_GET_ITEM(scanned.ptr(), 0) == pipeline.ptr())
        return scanned;
    scanned = nb::make_tuple(pipeline, pipeline.attr("inputs")(), pipeline.attr("outputs")());
    if (PyObject_SetAttr(self.ptr(), scanned_name.get().ptr(), scanned.ptr()) < 0) throw_error_already_set();
    return scanned;
}

bool below_one(nb::handle count) {
    nb::object one = nb::int_(1);
    int less = PyObject_RichCompareBool(count.ptr(), one.ptr(), Py_LT);
    if (less < 0) throw_error_already_set();
    return less;
}

bool is_free(nb::handle free, nb::handle dataset) {
    int found = PySequence_Contains(free.ptr(), dataset.ptr());
    if (found < 0) throw_error_already_set();
    return found;
}

// AbstractRunner._release_datasets, with the pipeline's free inputs and outputs
// worked out once.
nb::object release_datasets(nb::handle self, nb::handle node, nb::handle catalog, nb::handle load_counts,
                            nb::handle pipeline) {
    nb::object scanned = scanned_sets(self, pipeline);
    nb::object free_inputs = nb::borrow(PyTuple_GET_ITEM(scanned.ptr(), 1));
    nb::object free_outputs = nb::borrow(PyTuple_GET_ITEM(scanned.ptr(), 2));
    nb::object one = nb::int_(1);
    for (nb::handle dataset : snapshot(node.attr("inputs"))) {
        nb::object count = steal_or_throw(PyObject_GetItem(load_counts.ptr(), dataset.ptr()));
        count = steal_or_throw(PyNumber_Subtract(count.ptr(), one.ptr()));
        if (PyObject_SetItem(load_counts.ptr(), dataset.ptr(), count.ptr()) < 0) throw_error_already_set();
        if (below_one(count) && !is_free(free_inputs, dataset)) catalog.attr("release")(dataset);
    }
    for (nb::handle dataset : snapshot(node.attr("outputs"))) {
        nb::object count = steal_or_throw(PyObject_GetItem(load_counts.ptr(), dataset.ptr()));
        if (below_one(count) && !is_free(free_outputs, dataset)) catalog.attr("release")(dataset);
    }
    return nb::none();
}

// The runner's progress lines stay Kedro's, under the logger Kedro's
// sequential runner writes to (quiet unless the host asks for them).
nb::object runner_logger(nb::handle) {
    return logging_get_logger(getattr_or(module_attr(module_name, "SequentialRunner"), "__module__",
                                         nb::str("kedro.runner")));
}

// Kedro-Viz's run hooks follow only runs of Kedro's sequential runner, which
// they know by the text of the runner in the run's parameters: the text of
// this one says which sequential runner it is.
nb::object runner_repr(nb::handle self) {
    nb::handle type = nb::handle((PyObject*)Py_TYPE(self.ptr()));
    nb::object base = module_attr(module_name, "SequentialRunner");
    return steal_or_throw(PyUnicode_FromFormat("<%U.%U: a %U.%U object at %p>", str_of(type.attr("__module__")).ptr(),
                                               str_of(type.attr("__qualname__")).ptr(),
                                               str_of(base.attr("__module__")).ptr(),
                                               str_of(base.attr("__qualname__")).ptr(), self.ptr()));
}

}  // namespace

nb::object project_runner_class(nb::handle base) {
    nb::dict ns;
    ns["_release_datasets"] = make_function(
        nb::str(module_name), "_release_datasets", release_datasets,
        {{"self"}, {"node"}, {"catalog"}, {"load_counts"}, {"pipeline"}}, "None",
        "Releases the datasets no later node reads; the pipeline's free inputs and outputs are worked out "
        "once per pipeline.",
        "ProjectRunner._release_datasets");
    nb::object fget = make_function(nb::str(module_name), "_logger", runner_logger, {{"self"}}, "logging.Logger",
                                    "The logger of Kedro's sequential runner.", "ProjectRunner._logger");
    ns["_logger"] = nb::module_::import_("builtins").attr("property")(fget);
    ns["__repr__"] = make_function(nb::str(module_name), "__repr__", runner_repr, {{"self"}}, "str",
                                   "Names the runner and the Kedro runner it is.", "ProjectRunner.__repr__");
    return make_class(
        nb::str(module_name), "ProjectRunner",
        "Kedro's SequentialRunner that works the pipeline's free inputs and outputs out once per pipeline, "
        "instead of once per input of every node that finishes. Vantorel.run runs with it, and so does "
        "kedro run in the generated project unless --runner names another.",
        ns, base);
}

nb::object project_runner(bool is_async) {
    return module_attr(module_name, "ProjectRunner")(nb::arg("is_async") = is_async);
}

}  // namespace vantorel::core
