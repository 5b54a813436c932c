// concat_partitions: a partitioned dataset (key -> loader or frame) as one frame.
#include "node_helpers.hpp"

namespace vantorel::library {
namespace {

LazyStr partition_column{"__partition__"};

nb::object concat_partitions(nb::handle partitioned) {
    nb::object keys = steal_or_throw(PySequence_List(partitioned.attr("keys")().ptr()));
    if (PyList_Sort(keys.ptr()) < 0) throw_error_already_set();
    nb::list frames;
    std::size_t position = 0;
    // A tuple of the keys: the mapping's code could reach the list and shorten it.
    nb::tuple sorted_keys = snapshot(keys);
    for (nb::handle key : sorted_keys) {
        nb::object value = partitioned[key];
        if (PyCallable_Check(value.ptr())) value = value();
        nb::object frame = copy_of(value);
        assign_column(frame, partition_column.get(), nb::float_((double)position++));
        frames.append(frame);
    }
    if (!length(frames)) return empty_frame();
    return pd::concat(frames, nb::arg("ignore_index") = true);
}

}  // namespace

void register_partitions(nb::module_& m) {
    def(m, "concat_partitions", concat_partitions, {{"partitioned", "dict"}}, "pd.DataFrame",
        "Every partition in sorted key order, one under the other, with its position in "
        "`__partition__`.");
}

}  // namespace vantorel::library
