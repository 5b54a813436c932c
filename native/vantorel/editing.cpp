// Graph edits under one ID namespace shared by inputs, nodes and output ports.
// Every edit that goes through regenerates the project once (with a
// workspace), clears the run hash and the caches read from the old project,
// and sends a "graph" event (add_node two: a removal, then an addition); an
// edit that raises leaves the project as it was and sends none.
#include "core.hpp"

#include <memory>
#include <vector>

namespace vantorel::core {
namespace {

nb::object id_text(nb::handle id) { return str_of(id); }

bool has_entry_with_id(nb::handle outputs, nb::handle id) {
    for (nb::handle entry : snapshot(outputs)) {
        int eq = PyObject_RichCompareBool(get(entry, names::id).ptr(), id.ptr(), Py_EQ);
        if (eq < 0) throw_error_already_set();
        if (eq) return true;
    }
    return false;
}

void add_output_entry(nb::handle spec, nb::handle id) {
    nb::object outputs = get(spec, names::outputs);
    if (!has_entry_with_id(outputs, id)) outputs.attr("append")(module_attr(module_name, "OutputSpec")(nb::arg("id") = id));
}

// Regenerates the project after an edit: the builder may then write only what
// the edit changed, trusting what it wrote itself in this process.
void rebuild_after_edit(nb::handle self) {
    nb::object scope = import_module("vantorel.wrapper").attr("after_edit")();
    scope.attr("__enter__")();
    try {
        ensure_wrapper(self);
    } catch (nb::python_error& e) {
        scope.attr("__exit__")(e.type(), e.value(), e.traceback());
        throw;
    }
    scope.attr("__exit__")(nb::none(), nb::none(), nb::none());
}

// What an edit may change, taken before it and put back when it raises: the
// spec's three lists (the list objects and their items), the in-memory value
// of one input, and the generated project, which is built again from the
// restored spec. A refused edit thus leaves the project as it was.
class EditRollback {
public:
    // `known_nodes`, when given, are the items the node list `known_list` holds
    // now (the edit's index read them and keeps them alive for the edit): they
    // are put back from there, rather than copied before every edit.
    explicit EditRollback(nb::handle self, nb::handle known_list = nb::handle(),
                          const std::vector<PyObject*>* known_nodes = nullptr)
        : self_(nb::borrow(self)), spec_(get(self, names::spec)) {
        for (LazyStr* name : {&names::inputs, &names::nodes, &names::outputs}) {
            nb::object list = get(spec_, *name);
            if (name == &names::nodes && known_nodes && list.is(known_list)) {
                saved_.push_back({name, list, nb::tuple(), known_nodes});
                continue;
            }
            saved_.push_back({name, list, snapshot(list), nullptr});
        }
    }

    // Keeps external_inputs[key] as it is now.
    void keep_external(nb::handle key) {
        external_ = get(self_, names::external_inputs);
        external_key_ = nb::borrow(key);
        had_external_ = contains(external_, key);
        if (had_external_) external_value_ = steal_or_throw(PyObject_GetItem(external_.ptr(), key.ptr()));
    }

    // The project regenerated from the edited spec; undone by a build of the old one.
    void regenerate() {
        if (!truthy(get(self_, names::workspace_path))) return;
        regenerated_ = true;
        rebuild_after_edit(self_);
    }

    // Called while the edit's error is being handled: the error that reaches
    // the caller is the edit's, whatever putting things back raises.
    void undo() noexcept {
        for (Saved& saved : saved_) attempt([&] {
            set(spec_, *saved.name, saved.list);
            if (saved.known) saved.items = known_items(*saved.known);
            if (PyList_CheckExact(saved.list.ptr()) &&
                PySequence_SetSlice(saved.list.ptr(), 0, PY_SSIZE_T_MAX, saved.items.ptr()) < 0)
                throw_error_already_set();
        });
        if (external_.is_valid()) attempt([&] {
            if (had_external_) {
                if (PyObject_SetItem(external_.ptr(), external_key_.ptr(), external_value_.ptr()) < 0)
                    throw_error_already_set();
            } else if (contains(external_, external_key_) &&
                       PyObject_DelItem(external_.ptr(), external_key_.ptr()) < 0) {
                throw_error_already_set();
            }
        });
        if (regenerated_) attempt([&] { rebuild_after_edit(self_); });
    }

private:
    struct Saved {
        LazyStr* name;
        nb::object list;
        nb::tuple items;
        const std::vector<PyObject*>* known;
    };

    static nb::tuple known_items(const std::vector<PyObject*>& items) {
        nb::tuple copy = steal_as<nb::tuple>(PyTuple_New((Py_ssize_t)items.size()));
        for (size_t i = 0; i < items.size(); ++i) {
            Py_INCREF(items[i]);
            PyTuple_SET_ITEM(copy.ptr(), (Py_ssize_t)i, items[i]);
        }
        return copy;
    }

    template <typename F>
    static void attempt(F&& step) noexcept {
        try {
            step();
        } catch (...) {
        }
    }

    nb::object self_, spec_;
    std::vector<Saved> saved_;
    nb::object external_, external_key_, external_value_;
    bool had_external_ = false;
    bool regenerated_ = false;
};

// Runs `change` (which edits the spec and regenerates the project through
// `rollback`) and puts everything back if it raises.
template <typename Change>
void transact(EditRollback& rollback, Change&& change) {
    try {
        change();
    } catch (...) {
        rollback.undo();
        throw;
    }
}

// Removes the cached data of datasets an edit gave other contents: the entry
// of each name, and its time slices ("<name>:t<time>").
void drop_cached(nb::handle self, const std::vector<nb::object>& dataset_names) {
    if (dataset_names.empty()) return;
    nb::object cache = get(self, names::data_cache);
    for (nb::handle key : snapshot(cache)) {
        bool stale = false;
        for (const nb::object& name : dataset_names) {
            if (equal(key, name)) stale = true;
            else if (PyUnicode_Check(key.ptr()) && PyUnicode_Check(name.ptr())) {
                nb::object prefix = steal_or_throw(PyUnicode_FromFormat("%U:t", name.ptr()));
                int starts = static_cast<int>(PyUnicode_Tailmatch(key.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1));
                if (starts < 0) throw_error_already_set();
                stale = starts != 0;
            }
            if (stale) break;
        }
        if (stale && PyObject_DelItem(cache.ptr(), key.ptr()) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_error_already_set();
            PyErr_Clear();
        }
    }
}

// What an edit that went through leaves to its closing steps.
struct EditOutcome {
    std::vector<nb::object> stale_names;  // datasets whose cached data is void
    nb::object memory_name, memory_data;  // a MEMORY input's new value, to be cached
    int graph_events = 1;
};

// The closing steps of an edit that went through: the next lazy run executes,
// the catalog, the ID-to-name map and the data cache hold nothing read from
// the old project, and then the listeners hear of it.
void finish_edit(nb::handle self, const EditOutcome& outcome = {}) {
    set(self, names::last_run_hash, nb::none());
    forget_dataset_names(self);
    set(self, names::catalog_instance, nb::none());
    drop_cached(self, outcome.stale_names);
    // The value a run would hand out for a MEMORY input, so that no earlier one is read.
    if (outcome.memory_name.is_valid()) get(self, names::data_cache)[outcome.memory_name] = outcome.memory_data;
    for (int i = 0; i < outcome.graph_events; ++i) emit(self, "graph", nb::dict());
}

nb::object name_of(nb::handle spec, nb::handle id) { return get(spec, names::get_name)(id); }

// The largest integer among the IDs, kept in `best`.
void consider(nb::object& best, nb::handle id) {
    nb::object number = int_or_skip(id);
    if (!number.is_valid()) return;
    if (best.is_valid()) {
        int greater = PyObject_RichCompareBool(number.ptr(), best.ptr(), Py_GT);
        if (greater < 0) throw_error_already_set();
        if (!greater) return;
    }
    best = number;
}

nb::object next_number(const nb::object& best) {
    if (!best.is_valid()) return nb::int_(1);
    return steal_or_throw(PyNumber_Add(best.ptr(), nb::int_(1).ptr()));
}

// --- the ID index of edits ---------------------------------------------------
// Edits look IDs up in an index of the spec kept on the project, brought up to
// date by the edits that append records, rather than reading every record: an
// edit costs the same on a graph of any size. The index holds the records it was
// made from and is used only while the spec is the same object, its two lists
// the same lists holding the same records, each node's port list the same
// ports, and no record was written to since (vantorel.parser counts writes to
// records made): whatever the host changed itself, the next edit makes the
// index again. Specs of other record types, or IDs that are neither str nor
// int, are read record by record as before.

LazyStr edit_index_name{"_edit_index"};
constexpr const char* edit_index_capsule = "vantorel.vantorel.edit_index";

struct EditIndex {
    nb::object spec, inputs, nodes, edits;
    // What the index read, in the order of the lists: the records, and of each
    // node its port list when it is a list (else null) and the end of its ports
    // in port_items. Held in `held`, so that an address is never another object's.
    std::vector<PyObject*> input_items, node_items, port_lists, port_items;
    std::vector<size_t> port_ends;
    std::vector<nb::object> held;
    nb::set input_ids;
    // ID text -> where it is first met reading the nodes in order, each node's
    // ID before its ports' (2 * node's position, plus 1 for a port).
    nb::dict node_ids, port_ids;
    nb::object best_port;    // the largest integer among input and port IDs (invalid: none)
    nb::object best_any;     // the same, node IDs included

    void hold(nb::handle object) { held.push_back(nb::borrow(object)); }
};

nb::object record_edits() { return import_module("vantorel.parser").attr("_edits"); }

// Whether the list holds exactly the objects items[begin, end), in order.
bool same_items(PyObject* list, const std::vector<PyObject*>& items, size_t begin, size_t end) {
    if (!PyList_CheckExact(list) || PyList_GET_SIZE(list) != (Py_ssize_t)(end - begin)) return false;
    for (size_t i = begin; i < end; ++i)
        if (PyList_GET_ITEM(list, (Py_ssize_t)(i - begin)) != items[i]) return false;
    return true;
}

bool index_matches(const EditIndex& index, nb::handle spec) {
    if (!index.spec.is(spec)) return false;
    if (!get(spec, names::inputs).is(index.inputs) || !get(spec, names::nodes).is(index.nodes)) return false;
    nb::object edits = record_edits();
    if (!edits.is(index.edits) && !equal(edits, index.edits)) return false;
    if (!same_items(index.inputs.ptr(), index.input_items, 0, index.input_items.size())) return false;
    if (!same_items(index.nodes.ptr(), index.node_items, 0, index.node_items.size())) return false;
    size_t begin = 0;
    for (size_t i = 0; i < index.port_lists.size(); ++i) {
        size_t end = index.port_ends[i];
        if (index.port_lists[i] && !same_items(index.port_lists[i], index.port_items, begin, end)) return false;
        begin = end;
    }
    return true;
}

// The text of an ID the index can keep (a str or an int), or an invalid object.
nb::object indexable_text(nb::handle id) {
    if (PyUnicode_CheckExact(id.ptr()) || PyLong_CheckExact(id.ptr())) return str_of(id);
    return nb::object();
}

bool less_than(nb::handle a, nb::handle b) {
    int less = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (less < 0) throw_error_already_set();
    return less;
}

bool exact_type(nb::handle object, const char* name) {
    return Py_IS_TYPE(object.ptr(), (PyTypeObject*)module_attr(module_name, name).ptr());
}

// Takes a node into the index; false when it cannot be kept (the index is then
// left half-made, and dropped).
bool note_node(EditIndex& index, nb::handle node) {
    if (!exact_type(node, "NodeSpec")) return false;
    nb::object id = get(node, names::id);
    nb::object text = indexable_text(id);
    if (!text.is_valid()) return false;
    nb::object ports = get(node, names::output_ports);
    bool is_list = PyList_CheckExact(ports.ptr());
    if (!ports.is_none() && !is_list && !PyTuple_CheckExact(ports.ptr())) return false;
    std::vector<PyObject*> items;
    std::vector<nb::object> texts, ids;
    if (!ports.is_none()) {
        for (nb::handle port : snapshot(ports)) {
            if (!exact_type(port, "OutputPortSpec")) return false;
            nb::object port_id = get(port, names::id);
            nb::object port_text = indexable_text(port_id);
            if (!port_text.is_valid()) return false;
            items.push_back(port.ptr());
            index.hold(port);
            ids.push_back(std::move(port_id));
            texts.push_back(std::move(port_text));
        }
    }
    nb::object rank = nb::int_(2 * index.node_items.size());
    nb::object port_rank = nb::int_(2 * index.node_items.size() + 1);
    for (size_t i = 0; i < texts.size(); ++i) {
        index.port_ids.attr("setdefault")(texts[i], port_rank);
        consider(index.best_port, ids[i]);
        consider(index.best_any, ids[i]);
    }
    index.node_ids.attr("setdefault")(text, rank);
    consider(index.best_any, id);
    index.hold(node);
    index.hold(ports);
    index.node_items.push_back(node.ptr());
    index.port_lists.push_back(is_list ? ports.ptr() : nullptr);
    if (is_list) index.port_items.insert(index.port_items.end(), items.begin(), items.end());
    index.port_ends.push_back(index.port_items.size());
    return true;
}

bool note_input(EditIndex& index, nb::handle input) {
    if (!exact_type(input, "InputSpec")) return false;
    nb::object id = get(input, names::id);
    nb::object text = indexable_text(id);
    if (!text.is_valid()) return false;
    index.input_ids.add(text);
    consider(index.best_port, id);
    consider(index.best_any, id);
    index.hold(input);
    index.input_items.push_back(input.ptr());
    return true;
}

void drop_index(nb::handle self) {
    if (PyObject_SetAttr(self.ptr(), edit_index_name.get().ptr(), Py_None) < 0) throw_error_already_set();
}

// The index an edit uses, held by the edit while it runs whatever the project's
// attribute becomes meanwhile.
struct HeldIndex {
    nb::object capsule;
    EditIndex* index = nullptr;
    EditIndex* operator->() const { return index; }
    explicit operator bool() const { return index != nullptr; }
};

// The project's index of the spec, made afresh when it no longer matches; none
// when the spec holds what the index cannot keep.
HeldIndex edit_index(nb::handle self, nb::handle spec) {
    nb::object held = getattr_or(self, edit_index_name.get(), nb::none());
    if (PyCapsule_IsValid(held.ptr(), edit_index_capsule)) {
        auto* index = static_cast<EditIndex*>(PyCapsule_GetPointer(held.ptr(), edit_index_capsule));
        if (!index) throw_error_already_set();
        if (index_matches(*index, spec)) return {held, index};
    }
    drop_index(self);
    auto fresh = std::make_unique<EditIndex>();
    fresh->spec = nb::borrow(spec);
    fresh->edits = record_edits();
    fresh->inputs = get(spec, names::inputs);
    fresh->nodes = get(spec, names::nodes);
    if (!PyList_CheckExact(fresh->inputs.ptr()) || !PyList_CheckExact(fresh->nodes.ptr())) return {};
    for (nb::handle input : snapshot(fresh->inputs))
        if (!note_input(*fresh, input)) return {};
    for (nb::handle node : snapshot(fresh->nodes))
        if (!note_node(*fresh, node)) return {};
    // Reading the records ran no code of theirs, but check that nothing moved meanwhile.
    if (!index_matches(*fresh, spec)) return {};
    EditIndex* index = fresh.get();
    PyObject* capsule = PyCapsule_New(index, edit_index_capsule, [](PyObject* c) {
        delete static_cast<EditIndex*>(PyCapsule_GetPointer(c, edit_index_capsule));
    });
    if (!capsule) throw_error_already_set();
    fresh.release();
    nb::object owned = nb::steal(capsule);
    if (PyObject_SetAttr(self.ptr(), edit_index_name.get().ptr(), owned.ptr()) < 0) throw_error_already_set();
    return {owned, index};
}

// The first input whose ID text is `key`, or an invalid object.
nb::object input_with_id(nb::handle spec, nb::handle key) {
    for (nb::handle input : snapshot(get(spec, names::inputs)))
        if (same_text(id_text(get(input, names::id)), key)) return nb::borrow(input);
    return nb::object();
}

nb::object add_input(nb::handle self, nb::handle id, nb::handle location, nb::handle format, nb::handle label,
                     nb::handle visibility, nb::handle url, nb::handle data, nb::dict options) {
    nb::object key = id_text(id);
    nb::object spec = get(self, names::spec);
    HeldIndex index = edit_index(self, spec);
    if (index) {
        // Reported as a scan of the nodes in order meets it first.
        nb::object node_rank = get_or(index->node_ids, key, nb::none());
        nb::object port_rank = get_or(index->port_ids, key, nb::none());
        if (!node_rank.is_none() && (port_rank.is_none() || less_than(node_rank, port_rank)))
            raise_error(PyExc_ValueError,
                        "ID %U is already used by a Node. IDs must be unique across all entities.", key.ptr());
        if (!port_rank.is_none())
            raise_error(PyExc_ValueError,
                        "ID %U is already used by an output port. IDs must be unique across all entities.",
                        key.ptr());
    } else {
        for (nb::handle node : snapshot(get(spec, names::nodes))) {
            if (same_text(id_text(get(node, names::id)), key))
                raise_error(PyExc_ValueError,
                            "ID %U is already used by a Node. IDs must be unique across all entities.", key.ptr());
            for (nb::handle port : snapshot(get(node, names::output_ports)))
                if (same_text(id_text(get(port, names::id)), key))
                    raise_error(PyExc_ValueError,
                                "ID %U is already used by an output port. IDs must be unique across all entities.",
                                key.ptr());
        }
    }
    nb::object format_word = data.is_none() ? nb::borrow(format) : nb::object(nb::str("MEMORY"));
    nb::object label_text = nb::borrow(label);
    if (label.is_none())
        label_text = truthy(location) ? module_attr(module_name, "Path")(location).attr("stem")
                                      : steal_or_throw(PyUnicode_FromFormat("Input %U", key.ptr()));
    // The new record is made before anything changes: one it refuses replaces nothing.
    nb::object record = module_attr(module_name, "InputSpec")(
        nb::arg("id") = key, nb::arg("label") = label_text, nb::arg("location") = location,
        nb::arg("format") = format_word, nb::arg("visibility") = visibility, nb::arg("url") = url,
        nb::arg("options") = options);
    nb::object replaced = index && !contains(index->input_ids, key) ? nb::object() : input_with_id(spec, key);
    EditOutcome outcome;
    if (replaced.is_valid()) outcome.stale_names.push_back(name_of(spec, get(replaced, names::id)));

    EditRollback rollback(self);
    if (!data.is_none()) rollback.keep_external(key);
    transact(rollback, [&] {
        if (!data.is_none()) {
            nb::object external = get(self, names::external_inputs);
            if (PyObject_SetItem(external.ptr(), key.ptr(), data.ptr()) < 0) throw_error_already_set();
        }
        nb::object inputs = get(spec, names::inputs);
        if (replaced.is_valid()) {
            Py_ssize_t position = 0;
            for (nb::handle input : snapshot(inputs)) {
                if (input.is(replaced)) {
                    if (PySequence_DelItem(inputs.ptr(), position) < 0) throw_error_already_set();
                    break;
                }
                ++position;
            }
        }
        inputs.attr("append")(record);
        if (truthy(visibility)) add_output_entry(spec, key);
        outcome.stale_names.push_back(name_of(spec, key));
        rollback.regenerate();
    });
    // An input appended: the index takes it; one replaced leaves the index to be made again.
    if (index && !replaced.is_valid() && !note_input(*index.index, record)) drop_index(self);
    if (!data.is_none()) {
        outcome.memory_name = outcome.stale_names.back();
        outcome.memory_data = nb::borrow(data);
    }
    finish_edit(self, outcome);
    return nb::none();
}

// Keeps the records of `list_name` whose ID text differs from `key`, in a new list.
void drop_by_id(nb::handle spec, LazyStr& list_name, nb::handle key) {
    nb::list kept;
    for (nb::handle record : snapshot(get(spec, list_name)))
        if (!same_text(id_text(get(record, names::id)), key)) kept.append(record);
    set(spec, list_name, kept);
}

nb::object add_node(nb::handle self, nb::handle id, nb::handle type, nb::handle input_ports,
                    nb::handle output_ports, nb::handle label) {
    nb::object key = id_text(id);
    nb::object spec = get(self, names::spec);
    HeldIndex index = edit_index(self, spec);
    bool used = false;
    if (index) {
        used = contains(index->input_ids, key);
    } else {
        for (nb::handle input : snapshot(get(spec, names::inputs)))
            if (same_text(id_text(get(input, names::id)), key)) used = true;
    }
    if (used)
        raise_error(PyExc_ValueError,
                    "ID %U is already used by an Input. IDs must be unique across all entities.", key.ptr());
    nb::object label_text = nb::borrow(label);
    if (label.is_none())
        label_text = steal_or_throw(PyUnicode_FromFormat("%U_(%U)", id_text(type).ptr(), key.ptr()));

    nb::object ports = nb::borrow(output_ports);
    if (output_ports.is_none()) {
        // Node IDs take no part: the port may share its number with a node.
        nb::object best;
        if (index) {
            best = index->best_port;
        } else {
            for (nb::handle input : snapshot(get(spec, names::inputs))) consider(best, get(input, names::id));
            for (nb::handle node : snapshot(get(spec, names::nodes)))
                for (nb::handle port : snapshot(get(node, names::output_ports))) consider(best, get(port, names::id));
        }
        nb::object port = module_attr(module_name, "OutputPortSpec")(nb::arg("id") = next_number(best), nb::arg("name") = "result",
                                                      nb::arg("type") = "DATAFRAME", nb::arg("visibility") = false);
        nb::list fresh;
        fresh.append(port);
        ports = fresh;
    }
    nb::object record = module_attr(module_name, "NodeSpec")(nb::arg("id") = key, nb::arg("label") = label_text,
                                              nb::arg("type") = type, nb::arg("input_ports") = input_ports,
                                              nb::arg("output_ports") = ports);

    // Nodes of the same ID go in the same edit, with one regeneration. Listeners
    // hear of it as of a removal followed by an addition: two "graph" events,
    // both once the edit went through.
    // Without a node of that ID, the node list stays the same list, appended to.
    bool replacing = !index || contains(index->node_ids, key);
    EditRollback rollback(self, index ? index->nodes : nb::handle(), index ? &index->node_items : nullptr);
    transact(rollback, [&] {
        if (replacing) drop_by_id(spec, names::nodes, key);
        get(spec, names::nodes).attr("append")(record);
        for (nb::handle port : snapshot(ports))
            if (truthy(get(port, names::visibility))) add_output_entry(spec, id_text(get(port, names::id)));
        rollback.regenerate();
    });
    // A node appended: the index takes it; a replacement made a new node list,
    // which the next edit indexes again.
    if (index && !replacing && !note_node(*index.index, record)) drop_index(self);
    EditOutcome outcome;
    outcome.graph_events = 2;
    finish_edit(self, outcome);
    return nb::none();
}

nb::object remove_node(nb::handle self, nb::handle id) {
    nb::object spec = get(self, names::spec);
    EditRollback rollback(self);
    transact(rollback, [&] {
        drop_by_id(spec, names::nodes, id_text(id));
        rollback.regenerate();
    });
    finish_edit(self);
    return nb::none();
}

nb::object remove_input(nb::handle self, nb::handle id) {
    nb::object key = id_text(id);
    nb::object spec = get(self, names::spec);
    EditOutcome outcome;
    if (input_with_id(spec, key).is_valid()) outcome.stale_names.push_back(name_of(spec, key));
    EditRollback rollback(self);
    transact(rollback, [&] {
        drop_by_id(spec, names::inputs, key);
        drop_by_id(spec, names::outputs, key);
        rollback.regenerate();
    });
    finish_edit(self, outcome);
    return nb::none();
}

nb::object give_id(nb::handle self) {
    nb::object spec = get(self, names::spec);
    if (HeldIndex index = edit_index(self, spec)) return str_of(next_number(index->best_any));
    nb::object best;
    for (nb::handle input : snapshot(get(spec, names::inputs))) consider(best, get(input, names::id));
    for (nb::handle node : snapshot(get(spec, names::nodes))) {
        consider(best, get(node, names::id));
        for (nb::handle port : snapshot(get(node, names::output_ports))) consider(best, get(port, names::id));
    }
    return str_of(next_number(best));
}

}  // namespace

void add_edit_members(nb::dict& ns) {
    method(ns, "add_input", "Vantorel.add_input", add_input,
           {{"self"},
            {"id", "str"},
            {"location", "str", ""},
            {"format", "str", "CSV"},
            {"label", "str", nullptr},
            {"visibility", "bool", false},
            {"url", "str", nullptr},
            {"data", nullptr, nullptr},
            Param::var_keyword("options")},
           nullptr, "Adds an input, or replaces the input of that ID; in-memory data makes it a MEMORY input."
           " The edit is made in memory and in the generated project; export_to_xml saves the spec.");
    method(ns, "add_node", "Vantorel.add_node", add_node,
           {{"self"},
            {"id", "str"},
            {"type", "str"},
            {"input_ports", "List[InputPortSpec]"},
            {"output_ports", "List[OutputPortSpec]", nullptr},
            {"label", "str", nullptr}},
           nullptr, "Adds a node, replacing every node of that ID; without ports it gets one DataFrame result."
           " The edit is made in memory and in the generated project; export_to_xml saves the spec.");
    method(ns, "remove_node", "Vantorel.remove_node", remove_node, {{"self"}, {"id", "str"}}, nullptr,
           "Removes every node of that ID."
           " The edit is made in memory and in the generated project; export_to_xml saves the spec.");
    method(ns, "remove_input", "Vantorel.remove_input", remove_input, {{"self"}, {"id", "str"}}, nullptr,
           "Removes the inputs of that ID and their output entries."
           " The edit is made in memory and in the generated project; export_to_xml saves the spec.");
}

void add_give_id(nb::dict& ns) {
    method(ns, "give_id", "Vantorel.give_id", give_id, {{"self"}}, "str",
           "The next free ID: one more than the largest integer ID of inputs, nodes and ports.");
}

}  // namespace vantorel::core
