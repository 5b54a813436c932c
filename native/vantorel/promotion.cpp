// Turning results into inputs: the lookup of an output's file, the promotion
// of one output or of every leaf (single files and partitioned folders), and
// the clean-up of inputs that are of no further use afterwards.
#include "core.hpp"

#include <string>
#include <vector>

namespace vantorel::core {
namespace {

nb::object file_name(nb::handle name, nb::handle ext) {
    return steal_or_throw(PyUnicode_FromFormat("%S.%S", name.ptr(), ext.ptr()));
}

// --- output lookup and clean-up --------------------------------------------------------

// os.path.exists: a name no file can have (too long for the file system) names
// nothing, rather than failing with the system's error.
LazyAttr os_exists{"os.path", "exists"};

nb::object find_output_file(nb::handle self, nb::handle name, nb::handle ext) {
    if (!truthy(get(self, names::workspace_path))) return nb::none();
    nb::object file = file_name(name, ext);
    nb::object data_dir = self.attr("_data_dir");
    for (nb::object folder : {nb::object(self.attr("_inputs_dir")), data_dir}) {
        nb::object candidate = folder / file;
        if (truthy(os_exists(candidate))) return candidate;
    }
    if (truthy(data_dir.attr("exists")()))
        for (nb::handle entry : snapshot(data_dir.attr("glob")("*_partitioned"))) {
            if (!truthy(entry.attr("is_dir")())) continue;
            nb::object candidate = entry / file;
            if (truthy(os_exists(candidate))) return candidate;
        }
    return nb::none();
}

nb::object source_refs(nb::handle node) {
    nb::set refs;
    for (nb::handle port : snapshot(get(node, names::input_ports))) {
        nb::object ref = get(port, names::source_ref);
        if (!ref.is_none()) refs.add(str_of(ref));
    }
    return refs;
}

nb::object remove_orphaned_sources(nb::handle self, nb::handle node) {
    nb::object consumed = source_refs(node);
    nb::object node_key = str_of(get(node, names::id));
    nb::object spec = get(self, names::spec);
    nb::set other_refs;
    for (nb::handle other : snapshot(get(spec, names::nodes))) {
        if (same_text(str_of(get(other, names::id)), node_key)) continue;
        for (nb::handle ref : snapshot(source_refs(other))) other_refs.add(ref);
    }
    nb::object orphaned = steal_or_throw(PyNumber_Subtract(consumed.ptr(), other_refs.ptr()));
    for (nb::handle input_id : snapshot(orphaned)) {
        for (nb::handle input : snapshot(get(get(self, names::spec), names::inputs))) {
            nb::object id_text = str_of(get(input, names::id));
            if (!same_text(id_text, input_id)) continue;
            if (!truthy(get(input, names::visibility))) {
                self.attr("remove_input")(id_text);
                logger().info("Removed orphaned source input '%s' (ID: %s)", get(input, names::label),
                              get(input, names::id));
            }
            break;
        }
    }
    return nb::none();
}

nb::object remove_non_processable_inputs(nb::handle self) {
    nb::object formats = self.attr("_NON_PROCESSABLE_FORMATS");
    std::vector<nb::object> to_remove;
    for (nb::handle input : snapshot(get(get(self, names::spec), names::inputs))) {
        int member = PySequence_Contains(formats.ptr(), get(input, names::format).attr("upper")().ptr());
        if (member < 0) throw_error_already_set();
        if (member) to_remove.push_back(nb::borrow(input));
    }
    for (const nb::object& input : to_remove) {
        nb::object id = get(input, names::id);
        self.attr("remove_input")(str_of(id));
        logger().info("Removed non-processable input '%s' (format=%s, ID: %s)", get(input, names::label),
                      get(input, names::format), id);
    }
    return nb::none();
}

// --- promotion ---------------------------------------------------------------------------
//
// Every promotion is planned before anything moves: names resolved, sources
// checked (inside the workspace, none of its own files, regular files reached
// without a link), targets chosen. Files then move from the folders held open
// below the workspace (renameat, never over an entry, never through a link),
// and only then are inputs registered. promote_leaves plans every leaf before
// it moves one, and moves back what it moved when a move fails.

LazyAttr os_lexists{"os.path", "lexists"};

// A file name in `folder` that nothing holds yet, not even a link, nor a file
// planned by the same promotion: the name itself, else <stem>_<n><suffix>. A
// promoted file never replaces an input's file.
nb::object free_target(nb::handle folder, nb::handle source, nb::set& planned) {
    nb::object name = source.attr("name"), stem = source.attr("stem"), suffix = source.attr("suffix");
    for (long n = 0;; ++n) {
        if (n > 0) name = steal_or_throw(PyUnicode_FromFormat("%S_%ld%S", stem.ptr(), n, suffix.ptr()));
        nb::object target = folder / name;
        nb::object text = str_of(target);
        if (!contains(planned, text) && !truthy(os_lexists(target))) {
            planned.add(text);
            return target;
        }
    }
}

// The inputs folder, created as a real folder of the workspace: a link on the
// way is refused, never followed.
nb::object real_inputs_dir(nb::handle self) {
    nb::object inputs_dir = self.attr("_inputs_dir");
    checked_folder(inputs_dir, get(self, names::workspace_path));
    return inputs_dir;
}

// Only files inside the workspace are moved, and none of its own (the spec
// file, the VisuSpec file, the generated project, the statistics store): a
// location names a file that the project owns, never one elsewhere. It must be
// a regular file reached from the workspace without a link.
void require_movable(nb::handle self, nb::handle source) {
    nb::object safe_path = module_attr(module_name, "safe_path");
    nb::object resolved = safe_path(source);
    nb::object workspace = safe_path(get(self, names::workspace_path));
    if (!is_inside(resolved, workspace))
        raise_error(PyExc_ValueError, "Location '%S' is outside the workspace.", source.ptr());
    if (is_workspace_own(source, workspace))
        raise_error(PyExc_ValueError, "Location '%S' is one of the workspace's own files.", source.ptr());
    require_file(source, get(self, names::workspace_path));
}

// One file of a promotion: where it is, and where it goes (none when it lies in
// the inputs folder already).
struct Move {
    nb::object source, target;
};

// Moves the files in order; when one fails, the ones moved go back and the error propagates.
void move_all(nb::handle self, const std::vector<Move>& moves) {
    nb::object workspace = get(self, names::workspace_path);
    std::size_t done = 0;
    try {
        for (; done < moves.size(); ++done) {
            const Move& move = moves[done];
            if (!move.target.is_valid()) continue;
            move_beneath(move.source, move.target, workspace);
            logger().info("Moved %s to inputs folder", move.source.attr("name"));
        }
    } catch (nb::python_error& e) {
        nb::error_scope scope;  // the move's error is what the caller gets
        while (done-- > 0) {
            const Move& move = moves[done];
            if (!move.target.is_valid()) continue;
            try {
                move_beneath(move.target, move.source, workspace);
            } catch (nb::python_error& undo) {
                logger().warning("Could not move %s back to %s: %s", move.target, move.source, undo.value());
            }
        }
        throw;
    }
}

struct OutputPlan {
    nb::object resolved_name;
    Move file;
};

nb::object resolve_output_name(nb::handle spec, nb::handle output_port_id, nb::handle dataset_name) {
    nb::object get_name = get(spec, names::get_name);
    if (!output_port_id.is_none()) {
        nb::object port_key = str_of(output_port_id);
        for (nb::handle node : snapshot(get(spec, names::nodes)))
            for (nb::handle port : snapshot(get(node, names::output_ports)))
                if (same_text(str_of(get(port, names::id)), port_key)) return get_name(port_key);
        raise_error(PyExc_ValueError, "Output port ID '%S' not found in spec nodes.", output_port_id.ptr());
    }
    if (!dataset_name.is_none()) {
        for (nb::handle node : snapshot(get(spec, names::nodes)))
            for (nb::handle port : snapshot(get(node, names::output_ports)))
                if (equal(get_name(get(port, names::id)), dataset_name)) return nb::borrow(dataset_name);
        raise_error(PyExc_ValueError, "Dataset '%S' not found in spec outputs.", dataset_name.ptr());
    }
    raise_error(PyExc_ValueError, "Either output_port_id or dataset_name must be provided.");
}

OutputPlan plan_output(nb::handle self, nb::handle output_port_id, nb::handle dataset_name, nb::handle location,
                       nb::handle format, nb::dict options, nb::set& planned) {
    nb::object ext = format.attr("lower")();
    nb::object resolved_name = resolve_output_name(get(self, names::spec), output_port_id, dataset_name);
    nb::object source = location.is_none() ? self.attr("_find_output_file")(resolved_name, ext)
                                           : module_attr(module_name, "Path")(location);
    if (source.is_none())
        raise_error(PyExc_ValueError, "Could not auto-detect location for dataset '%S'.", resolved_name.ptr());
    // A keyword given twice would fail only after the file moved.
    for (const char* keyword : {"id", "location", "format", "label", "visibility"})
        if (options.contains(keyword))
            raise_error(PyExc_TypeError, "add_input() got multiple values for keyword argument '%s'", keyword);
    OutputPlan plan{resolved_name, {source, nb::object()}};
    if (truthy(get(self, names::workspace_path))) {
        require_movable(self, source);
        nb::object inputs_dir = real_inputs_dir(self);
        nb::object safe_path = module_attr(module_name, "safe_path");
        if (!equal(safe_path(source).attr("parent"), safe_path(inputs_dir)))
            plan.file.target = free_target(inputs_dir, source, planned);
    }
    return plan;
}

nb::object register_output(nb::handle self, const OutputPlan& plan, nb::handle format, nb::handle visibility,
                           nb::dict options) {
    nb::object final_location;
    if (plan.file.target.is_valid()) final_location = str_of(plan.file.target.attr("absolute")());
    else if (truthy(get(self, names::workspace_path))) final_location = str_of(plan.file.source.attr("absolute")());
    else final_location = str_of(plan.file.source);
    nb::object new_id = self.attr("give_id")();
    nb::dict kwargs;
    kwargs["id"] = new_id;
    kwargs["location"] = final_location;
    kwargs["format"] = format;
    kwargs["label"] = plan.resolved_name;
    kwargs["visibility"] = visibility;
    for (nb::handle item : snapshot(options.attr("items")())) kwargs[item[0]] = item[1];
    steal_or_throw(PyObject_Call(self.attr("add_input").ptr(), nb::tuple().ptr(), kwargs.ptr()));
    return new_id;
}

nb::object promote_output(nb::handle self, nb::handle output_port_id, nb::handle dataset_name, nb::handle location,
                          nb::handle format, nb::handle visibility, nb::dict options) {
    import_module("shutil");
    nb::set planned;
    OutputPlan plan = plan_output(self, output_port_id, dataset_name, location, format, options, planned);
    move_all(self, {plan.file});
    return register_output(self, plan, format, visibility, options);
}

struct PartsPlan {
    nb::object folder;  // the partitioned folder
    std::vector<Move> parts;
};

// The parts of a partitioned output that become inputs: the regular *.parquet
// files of its folder, in listing order, but for those an input reads already.
PartsPlan plan_partitioned(nb::handle self, nb::handle resolved_name, nb::set& planned) {
    PartsPlan plan;
    nb::object workspace = get(self, names::workspace_path);
    if (!truthy(workspace)) return plan;
    nb::object data_dir = self.attr("_data_dir");
    nb::object path_type = module_attr(module_name, "Path");
    nb::object partitioned_dir = data_dir / steal_or_throw(PyUnicode_FromFormat("%S_partitioned", resolved_name.ptr()));
    // A name, not a path: the folder lies in the data folder itself.
    if (!is_inside(partitioned_dir, data_dir) || contains(str_of(resolved_name), nb::str("/")))
        raise_error(PyExc_ValueError, "Dataset name '%S' does not name a folder of the data folder.",
                    resolved_name.ptr());
    // Its parts are moved out of it: a link in its place would move files from elsewhere.
    nb::object folder;
    try {
        folder = hold_folder(partitioned_dir, workspace);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_FileNotFoundError) || e.matches(PyExc_NotADirectoryError)) return plan;
        throw;
    }
    std::vector<nb::object> names_found;
    closing(folder, [&] {
        nb::object listing = folder.attr("scandir")();
        closing(listing, [&] {
            for (nb::handle entry : snapshot(listing)) {
                nb::object name = entry.attr("name");
                std::string text = utf8_of(name);
                if (text.empty() || text[0] == '.' || text.size() < 8 ||
                    text.compare(text.size() - 8, 8, ".parquet") != 0)
                    continue;
                if (truthy(entry.attr("is_file")(nb::arg("follow_symlinks") = false))) names_found.push_back(name);
            }
        });
    });
    if (names_found.empty()) return plan;
    plan.folder = partitioned_dir;
    nb::object safe_path = module_attr(module_name, "safe_path");
    nb::object inputs_dir = real_inputs_dir(self);
    for (const nb::object& name : names_found) {
        nb::object part = partitioned_dir / name;
        // A part is an input already when an input reads that very file; a
        // part of the same name elsewhere is another file.
        nb::object part_path = safe_path(part);
        bool already_input = false;
        for (nb::handle input : snapshot(get(get(self, names::spec), names::inputs))) {
            nb::object location = get(input, names::location);
            if (!truthy(location)) continue;
            nb::object path = path_type(location);
            if (!truthy(path.attr("is_absolute")())) path = workspace / path;
            if (equal(safe_path(path), part_path)) {
                already_input = true;
                break;
            }
        }
        if (!already_input) plan.parts.push_back({part, free_target(inputs_dir, part, planned)});
    }
    return plan;
}

nb::list register_parts(nb::handle self, nb::handle output_port_id, const PartsPlan& plan) {
    nb::list promoted;
    for (const Move& part : plan.parts) {
        nb::object label = part.target.attr("stem");
        nb::object new_id = self.attr("give_id")();
        self.attr("add_input")(nb::arg("id") = new_id, nb::arg("location") = str_of(part.target.attr("absolute")()),
                               nb::arg("format") = "PARQUET", nb::arg("label") = label,
                               nb::arg("visibility") = true);
        promoted.append(nb::make_tuple(new_id, label));
        logger().info("Promoted partitioned output '%s' (ID: %s) as input", label, new_id);
    }
    if (plan.folder.is_valid()) remove_empty_folder(plan.folder, get(self, names::workspace_path));
    if (PyList_GET_SIZE(promoted.ptr()) > 0) {
        nb::object source_node = self.attr("find_node_for_output_port")(output_port_id);
        if (!source_node.is_none()) self.attr("_remove_orphaned_sources")(source_node);
    }
    return promoted;
}

nb::object promote_partitioned(nb::handle self, nb::handle output_port_id, nb::handle resolved_name) {
    import_module("shutil");
    nb::set planned;
    PartsPlan plan = plan_partitioned(self, resolved_name, planned);
    move_all(self, plan.parts);
    return register_parts(self, output_port_id, plan);
}

// One leaf's promotion: its single file, or else the parts of its partitioned folder.
struct LeafPlan {
    nb::object leaf_id, leaf_name, source_node_id;
    bool single = false;
    OutputPlan output;
    PartsPlan parts;
};

nb::object promote_leaves(nb::handle self, nb::handle remove_source_nodes) {
    import_module("shutil");
    nb::object leaves = self.attr("get_leaves")();
    nb::set nodes_to_remove, nodes_with_failures, planned;
    std::vector<LeafPlan> plans;
    std::vector<Move> moves;
    for (nb::handle leaf : snapshot(leaves)) {
        LeafPlan plan;
        plan.leaf_id = leaf[0];
        plan.leaf_name = leaf[1];
        nb::object source_node = self.attr("find_node_for_output_port")(plan.leaf_id);
        plan.source_node_id =
            source_node.is_none() ? nb::object(nb::none()) : nb::object(str_of(get(source_node, names::id)));
        bool success = false;
        try {
            plan.output = plan_output(self, plan.leaf_id, nb::none(), nb::none(), nb::str("PARQUET"), nb::dict(),
                                      planned);
            plan.single = success = true;
            moves.push_back(plan.output.file);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ValueError)) throw;
        }
        if (!success) {
            plan.parts = plan_partitioned(self, plan.leaf_name, planned);
            if (!plan.parts.parts.empty()) {
                success = true;
                moves.insert(moves.end(), plan.parts.parts.begin(), plan.parts.parts.end());
            } else {
                logger().warning("Could not promote leaf '%s' (ID: %s): no files found", plan.leaf_name,
                                 plan.leaf_id);
            }
        }
        if (truthy(plan.source_node_id)) (success ? nodes_to_remove : nodes_with_failures).add(plan.source_node_id);
        if (success) plans.push_back(std::move(plan));
    }
    move_all(self, moves);
    nb::list promoted;
    for (const LeafPlan& plan : plans) {
        if (plan.single) {
            register_output(self, plan.output, nb::str("PARQUET"), nb::bool_(true), nb::dict());
            promoted.append(nb::make_tuple(plan.leaf_id, plan.leaf_name));
        } else {
            for (nb::handle pair : snapshot(register_parts(self, plan.leaf_id, plan.parts))) promoted.append(pair);
        }
    }
    if (truthy(remove_source_nodes)) {
        nb::object removable = steal_or_throw(PyNumber_Subtract(nodes_to_remove.ptr(), nodes_with_failures.ptr()));
        for (nb::handle node_id : snapshot(removable)) {
            try {
                self.attr("remove_node")(node_id);
                logger().info("Removed transformation node ID: %s", node_id);
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_Exception)) throw;
                logger().warning("Could not remove node %s: %s", node_id, e.value());
            }
        }
    }
    if (PyList_GET_SIZE(promoted.ptr()) > 0) self.attr("_remove_non_processable_inputs")();
    return promoted;
}

}  // namespace

void add_cleanup_members(nb::dict& ns) {
    method(ns, "_find_output_file", "Vantorel._find_output_file", find_output_file,
           {{"self"}, {"name", "str"}, {"ext", "str"}}, "Optional[Path]",
           "The first existing <name>.<ext> in the inputs folder, the data folder or a partitioned folder.");
    method(ns, "_remove_orphaned_sources", "Vantorel._remove_orphaned_sources", remove_orphaned_sources,
           {{"self"}, {"node", "NodeSpec"}}, nullptr, "Removes the hidden inputs that only this node consumed.");
}

void add_non_processable_cleanup(nb::dict& ns) {
    method(ns, "_remove_non_processable_inputs", "Vantorel._remove_non_processable_inputs",
           remove_non_processable_inputs, {{"self"}}, nullptr, "Removes every spreadsheet input.");
}

void add_promotion_members(nb::dict& ns) {
    ns["convert_dataset_into_input"] =
        method(ns, "_promote_output", "Vantorel._promote_output", promote_output,
               {{"self"},
                {"output_port_id", "str", nullptr},
                {"dataset_name", "str", nullptr},
                {"location", "str", nullptr},
                {"format", "str", "PARQUET"},
                {"visibility", "bool", true},
                Param::var_keyword("options")},
               "str",
               "Moves one output's file (<name>.<format in lower case>) into the inputs folder and registers "
               "it as an input. The edit is made in memory and in the generated project; export_to_xml saves "
               "the spec.");
    method(ns, "_promote_partitioned", "Vantorel._promote_partitioned", promote_partitioned,
           {{"self"}, {"output_port_id", "str"}, {"resolved_name", "str"}}, "List[Tuple[str, str]]",
           "Promotes each Parquet part of a partitioned output as an input of its own.");
    ns["promote_leaves_as_inputs"] =
        method(ns, "promote_leaves", "Vantorel.promote_leaves", promote_leaves,
               {{"self"}, {"remove_source_nodes", "bool", true}}, "List[Tuple[str, str]]",
               "Promotes every leaf, removes source nodes whose leaves all went, and clears spreadsheet inputs. "
               "Only tables are promoted: a leaf's <name>.parquet, or the parts of its partitioned folder; a "
               "number saved as JSON stays a result, with the warning that no files were found. Every leaf is "
               "checked before the first file moves, and a move that fails puts back the files moved before it; "
               "inputs are added once every file has moved. The edits are made in memory and in the generated "
               "project; export_to_xml saves the spec.");
}

}  // namespace vantorel::core
