// remove_vantorel_inputs and count_vantorel_inputs over a workspace's vantorel.xml.
#include "inputforge.hpp"

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vantorel::inputforge {
namespace {

LazyAttr path_basename{"os.path", "basename"};
LazyAttr syntax_error{"lxml.etree", "XMLSyntaxError"};


}  // namespace

nb::object remove_vantorel_inputs(nb::handle workspace_path, nb::handle filenames) {
    nb::object vantorel = import_module("vantorel.vantorel").attr("Vantorel");
    nb::object path = spec_file(workspace_path);
    nb::list removed;
    // os.path.lexists is true for a link whose target is gone, so only a name with nothing at all
    // behind it returns the empty list without loading the project.
    if (!truthy(import_module("os.path").attr("lexists")(path))) return removed;
    nb::object project = vantorel(nb::arg("xml_spec") = path, nb::arg("workspace_path") = workspace_path);
    closing(project, [&] {
        // Any iterable of names works here; duplicates collapse, and an unhashable name raises
        // before any input is looked at.
        nb::object wanted = steal_or_throw(PySet_New(filenames.ptr()));
        // Every match is collected before the first removal changes the list.
        std::vector<std::pair<nb::object, nb::object>> matches;
        // Inputs with no location, or an empty one, can never match and are skipped.
        for (nb::handle input : project.attr("spec").attr("inputs")) {
            nb::object location = input.attr("location");
            if (location.is_none() || !truthy(location)) continue;
            nb::object name = path_basename(location);
            // The match is exact equality between the location's basename and a given name; -1
            // means the lookup itself raised.
            int found = PySet_Contains(wanted.ptr(), name.ptr());
            if (found < 0) throw_error_already_set();
            if (!found) continue;
            // A missing or empty label falls back to the basename, e.g. location "data/a.csv" with
            // label "" reports "a.csv".
            nb::object label = getattr_or(input, "label", nb::none());
            if (label.is_none() || !truthy(label)) label = name;
            matches.emplace_back(str_of(input.attr("id")), label);
        }
        for (auto& [id, label] : matches) {
            // Removal goes by the id as a str, in the spec's own input order, so the returned
            // labels follow that order.
            project.attr("remove_input")(id);
            removed.append(label);
            log.info("remove_vantorel_inputs: Removed '%s' (id=%s)", label, id);
        }
        // The spec file is written back only when at least one input went; with no match it is
        // left untouched.
        if (!matches.empty()) project.attr("export_to_xml")(path);
    });
    return removed;
}

// Only a missing file and a document that is not well-formed give 0; any other read or parse error
// propagates.
nb::object count_vantorel_inputs(nb::handle workspace_path) {
    nb::object path = spec_file(workspace_path);
    nb::object data;
    try {
        data = read_workspace_file(path, nb::none(), "Spec file");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        return nb::int_(0);
    }
    nb::object tree;
    try {
        tree = module_attr(module_name, "etree").attr("fromstring")(data, safe_xml_parser()).attr("getroottree")();
    } catch (nb::python_error& e) {
        if (!e.matches(syntax_error.get())) throw;
        return nb::int_(0);
    }
    // ".//input" finds input elements at any depth below the root, but never the root itself.
    nb::object found = tree.attr("getroot")().attr("findall")(".//input");
    return nb::int_(length(found));
}

void register_removal(nb::module_& m) {
    def(m, "remove_vantorel_inputs", remove_vantorel_inputs,
        {{"workspace_path", "str"}, {"filenames", "List[str]"}}, "List[str]",
        "Remove the inputs whose location ends in one of the given file names from the "
        "workspace's vantorel.xml; return their labels.");
    def(m, "count_vantorel_inputs", count_vantorel_inputs, {{"workspace_path", "str"}}, "int",
        "Number of input elements in the workspace's vantorel.xml; 0 when it is missing or "
        "not well-formed. A link, a FIFO or a folder in its place is a ValueError naming it.");
}

}  // namespace vantorel::inputforge
