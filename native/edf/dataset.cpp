// EDFDataset: a read-only Kedro dataset that opens EDF recordings with pyedflib.
// The class is a real subclass of Kedro's AbstractDataset, made with type() so
// that Kedro's subclass hook aliases _load/_save and records the init arguments.
#include "edf.hpp"

namespace vantorel::edf {
namespace {

constexpr const char* module_name = "vantorel.datasets.edf";

LazyAttr path_type{"pathlib", "Path"};
LazyAttr edf_reader{"pyedflib", "EdfReader"};
LazyAttr dataset_error{"kedro.io.core", "DatasetError"};

nb::object init(nb::handle self, nb::handle filepath, nb::handle metadata, nb::handle root) {
    self.attr("_filepath") = path_type(filepath);
    // The workspace a recording named relative to it is read beneath; None for an absolute location.
    self.attr("_root") = nb::borrow(root);
    // An empty or missing mapping becomes a fresh dict, never a shared default.
    bool keep = !metadata.is_none() && truthy(metadata);
    self.attr("_metadata") = keep ? nb::borrow(metadata) : nb::object(nb::dict());
    return nb::none();
}

// The recording is opened through the one door (only a regular file, never
// waited on; beneath the workspace when named relative to it) and the reader
// opens that very file again through the descriptor.
nb::object load(nb::handle self) {
    nb::handle reader = edf_reader.get();  // without pyedflib, an ImportError before anything is opened
    nb::object file = open_file(self.attr("_filepath"), self.attr("_root"), "Recording");
    return closing(file, [&] {
        nb::object fd = file.attr("fileno")();
        return nb::object(reader(steal_or_throw(PyUnicode_FromFormat("/dev/fd/%S", fd.ptr()))));
    });
}

nb::object save(nb::handle, nb::handle) {
    nb::object error = dataset_error("EDFDataset is read-only");
    PyErr_SetObject((PyObject*)Py_TYPE(error.ptr()), error.ptr());
    throw nb::python_error();
}

nb::object describe(nb::handle self) {
    nb::dict out;
    out["filepath"] = str_of(self.attr("_filepath"));
    return out;
}

}  // namespace

void register_dataset(nb::module_& m) {
    nb::object name = m.attr("__name__");
    nb::object base = import_module("kedro.io").attr("AbstractDataset");
    nb::dict ns;
    ns["__init__"] = make_function(name, "__init__", init,
                                   {{"self"}, {"filepath", "str"}, {"metadata", "dict[str, Any] | None", nullptr},
                                    {"root", "str | None", nullptr}},
                                   "None",
                                   "Remember the recording's path (and the workspace it is read beneath, when named "
                                   "relative to it); the file is not opened here.",
                                   "EDFDataset.__init__");
    ns["_load"] = make_function(name, "_load", load, {{"self"}}, "Any",
                                "Open the recording with pyedflib.EdfReader and return the open reader.",
                                "EDFDataset._load");
    ns["_save"] = make_function(name, "_save", save, {{"self"}, {"data", "Any"}}, "None",
                                "Refuse: the dataset is read-only.", "EDFDataset._save");
    ns["_describe"] = make_function(name, "_describe", describe, {{"self"}}, "dict[str, Any]",
                                    "{'filepath': the recording's path as text}.", "EDFDataset._describe");
    m.attr("EDFDataset") = make_class(nb::str(module_name), "EDFDataset",
        "Read-only Kedro dataset of an EDF recording.\n\n"
        "Loading returns an open ``pyedflib.EdfReader`` that the caller closes; "
        "saving raises DatasetError. Catalog entry::\n\n"
        "    recording:\n"
        "      type: vantorel.datasets.edf.EDFDataset\n"
        "      filepath: data/recording.edf\n", ns, base);
}

}  // namespace vantorel::edf
