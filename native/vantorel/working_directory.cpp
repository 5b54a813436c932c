// The working-directory guard pushd: `with pushd(folder):` runs the block in
// the checked folder and returns to the previous one afterwards.
#include "core.hpp"

namespace vantorel::core {
namespace {

// Holds the folder to enter and the directory to return to; previous stays invalid until __enter__
// has changed directory.
struct WorkingDirectory {
    nb::object target;
    nb::object previous;
};

// Only builds the guard; the directory changes when the with block enters, not here.
nb::object pushd(nb::handle new_dir) {
    return nb::cast(WorkingDirectory{nb::borrow(new_dir), nb::object()});
}

}  // namespace

void bind_working_directory_guard(nb::module_& m) {
    nb::class_<WorkingDirectory>(m, "_WorkingDirectory",
                                 "Restores the previous working directory when the block ends.")
        .def("__enter__",
             [](WorkingDirectory& self) {
                 nb::object os = import_module("os");
                 nb::object previous = os.attr("getcwd")();
                 // The target goes through the module's safe_path before chdir, so an unchecked
                 // folder raises before the directory changes.
                 os.attr("chdir")(module_attr(module_name, "safe_path")(self.target));
                 // Stored only after chdir succeeds, so a failed enter leaves nothing to restore.
                 self.previous = previous;
             },
             nb::call_guard<RecursionGuard>())
        .def("__exit__",
             [](WorkingDirectory& self, nb::handle, nb::handle, nb::handle) {
                 if (self.previous.is_valid()) {
                     // Moving the saved directory out empties the guard, so a second __exit__ does
                     // nothing.
                     nb::object previous = std::move(self.previous);
                     import_module("os").attr("chdir")(previous);
                 }
                 // False lets any exception raised in the block propagate.
                 return false;
             },
             nb::arg("exc_type").none(), nb::arg("exc_val").none(), nb::arg("exc_tb").none(), nb::call_guard<RecursionGuard>());
    def(m, "pushd", pushd, {{"new_dir"}}, nullptr,
        "Changes the working directory to the checked path for the duration of a with block.");
}

}  // namespace vantorel::core
