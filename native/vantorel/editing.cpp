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
                          const std::vector<nb::object>* known_nodes = nullptr)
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
        const std::vector<nb::object>* known;
    };

    static nb::tuple known_items(const std::vector<nb::object>& items) {
        nb::tuple copy = steal_as<nb::tuple>(PyTuple_New((Py_ssize_t)items.size()));
        for (size_t i = 0; i < items.size(); ++i) PyTuple_SET_ITEM(copy.ptr(), (Py_ssize_t)i, items[i].inc_ref().ptr());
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

// The names of the outputs of the node `key`: data cached under them is no
// longer the project's once the node goes.
void add_output_names(nb::handle spec, nb::handle key, std::vector<nb::object>& dataset_names) {
    for (nb::handle node : snapshot(get(spec, names::nodes)))
        if (same_text(id_text(get(node, names::id)), key))
            for (nb::handle port : snapshot(get(node, names::output_ports)))
                dataset_names.push_back(name_of(spec, get(port, names::id)));
}

// Keeps the larger of `best` and `number` (ints: the comparison runs no code of theirs).
void keep_larger(nb::object& best, const nb::object& number) {
    if (!number.is_valid()) return;
    if (best.is_valid()) {
        int greater = PyObject_RichCompareBool(number.ptr(), best.ptr(), Py_GT);
        if (greater < 0) throw_error_already_set();
        if (!greater) return;
    }
    best = number;
}

// The largest integer among the IDs, kept in `best`.
void consider(nb::object& best, nb::handle id) { keep_larger(best, int_or_skip(id)); }

nb::object next_number(const nb::object& best) {
    if (!best.is_valid()) return nb::int_(1);
    return steal_or_throw(PyNumber_Add(best.ptr(), nb::int_(1).ptr()));
}

// --- the ID index of edits ---------------------------------------------------
// Edits look IDs up in an index of the spec kept on the project, brought up to
// date by the edits themselves, rather than reading every record: an edit that
// appends costs the same on a graph of any size. The index holds the records it
// was made from and is used only while the spec is the same object, its two
// lists the same lists holding the same records, each node's port list the same
// ports, and no record was written to since (vantorel.parser counts writes to
// records made): whatever the host changed itself, the next edit makes the
// index again. Specs of other record types, or IDs that are neither str nor
// int, are read record by record as before.

LazyStr edit_index_name{"_edit_index"};
constexpr const char* edit_index_capsule = "vantorel.vantorel.edit_index";

struct EditIndex {
    nb::object spec, inputs, nodes, edits;
    // Per input: the record, its ID's text and number (invalid: not a number).
    std::vector<nb::object> input_items, input_texts, input_numbers;
    // Per node: the record, its ID's text and number, its port list when that
    // is a list (else invalid), and the end of its ports in the port vectors.
    std::vector<nb::object> node_items, node_texts, node_numbers, port_lists;
    std::vector<size_t> port_ends;
    // Per port, in node order: the record, its ID's text and number.
    std::vector<nb::object> port_items, port_texts, port_numbers;
    nb::dict input_count, node_count, port_count;  // ID text -> how many records have it
    // The largest integer among input and port IDs, and among all IDs (invalid:
    // none); worked out again when a removal may have taken it.
    nb::object best_port, best_any;
    bool best_known = true;
};

// The record types the index keeps, looked up once per use.
struct RecordTypes {
    nb::object input = module_attr(module_name, "InputSpec");
    nb::object node = module_attr(module_name, "NodeSpec");
    nb::object port = module_attr(module_name, "OutputPortSpec");
};

nb::object record_edits() { return import_module("vantorel.parser").attr("_edits"); }

bool is_type(nb::handle object, const nb::object& type) { return Py_TYPE(object.ptr()) == (PyTypeObject*)type.ptr(); }

// Whether the list holds exactly the objects items[begin, end), in order.
bool same_items(PyObject* list, const std::vector<nb::object>& items, size_t begin, size_t end) {
    if (!PyList_CheckExact(list) || PyList_GET_SIZE(list) != (Py_ssize_t)(end - begin)) return false;
    for (size_t i = begin; i < end; ++i)
        if (PyList_GET_ITEM(list, (Py_ssize_t)(i - begin)) != items[i].ptr()) return false;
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
        if (index.port_lists[i].is_valid() && !same_items(index.port_lists[i].ptr(), index.port_items, begin, end))
            return false;
        begin = end;
    }
    return true;
}

// The text of an ID the index can keep (a str or an int), or an invalid object.
nb::object indexable_text(nb::handle id) {
    if (PyUnicode_CheckExact(id.ptr()) || PyLong_CheckExact(id.ptr())) return str_of(id);
    return nb::object();
}

void count(nb::dict& counts, nb::handle text, long change) {
    PyObject* held = PyDict_GetItemWithError(counts.ptr(), text.ptr());
    if (!held && PyErr_Occurred()) throw_error_already_set();
    long now = (held ? PyLong_AsLong(held) : 0) + change;
    if (now == -1 && PyErr_Occurred()) throw_error_already_set();
    if (now <= 0) {
        if (held && PyDict_DelItem(counts.ptr(), text.ptr()) < 0) throw_error_already_set();
        return;
    }
    nb::object value = steal_or_throw(PyLong_FromLong(now));
    if (PyDict_SetItem(counts.ptr(), text.ptr(), value.ptr()) < 0) throw_error_already_set();
}

bool counted(const nb::dict& counts, nb::handle text) {
    int found = PyDict_Contains(counts.ptr(), text.ptr());
    if (found < 0) throw_error_already_set();
    return found;
}


void work_out_best(EditIndex& index) {
    if (index.best_known) return;
    index.best_port = index.best_any = nb::object();
    for (const nb::object& number : index.input_numbers) keep_larger(index.best_port, number);
    for (const nb::object& number : index.port_numbers) keep_larger(index.best_port, number);
    index.best_any = index.best_port;
    for (const nb::object& number : index.node_numbers) keep_larger(index.best_any, number);
    index.best_known = true;
}

// Takes a node appended to the spec into the index; false when it cannot be
// kept (the index is then half-made, and dropped).
bool note_node(EditIndex& index, nb::handle node, const RecordTypes& types) {
    if (!is_type(node, types.node)) return false;
    nb::object id = get(node, names::id);
    nb::object text = indexable_text(id);
    if (!text.is_valid()) return false;
    nb::object ports = get(node, names::output_ports);
    bool is_list = PyList_CheckExact(ports.ptr());
    if (!ports.is_none() && !is_list && !PyTuple_CheckExact(ports.ptr())) return false;
    size_t first_port = index.port_items.size();
    if (!ports.is_none()) {
        for (nb::handle port : snapshot(ports)) {
            nb::object port_id = is_type(port, types.port) ? get(port, names::id) : nb::object();
            nb::object port_text = port_id.is_valid() ? indexable_text(port_id) : nb::object();
            if (!port_text.is_valid()) return false;
            index.port_items.push_back(nb::borrow(port));
            index.port_texts.push_back(port_text);
            index.port_numbers.push_back(int_or_skip(port_id));
        }
    }
    for (size_t i = first_port; i < index.port_items.size(); ++i) {
        count(index.port_count, index.port_texts[i], 1);
        if (index.best_known) {
            keep_larger(index.best_port, index.port_numbers[i]);
            keep_larger(index.best_any, index.port_numbers[i]);
        }
    }
    nb::object number = int_or_skip(id);
    count(index.node_count, text, 1);
    if (index.best_known) keep_larger(index.best_any, number);
    index.node_items.push_back(nb::borrow(node));
    index.node_texts.push_back(text);
    index.node_numbers.push_back(number);
    index.port_lists.push_back(is_list ? ports : nb::object());
    index.port_ends.push_back(index.port_items.size());
    return true;
}

bool note_input(EditIndex& index, nb::handle input, const RecordTypes& types) {
    if (!is_type(input, types.input)) return false;
    nb::object id = get(input, names::id);
    nb::object text = indexable_text(id);
    if (!text.is_valid()) return false;
    nb::object number = int_or_skip(id);
    count(index.input_count, text, 1);
    if (index.best_known) {
        keep_larger(index.best_port, number);
        keep_larger(index.best_any, number);
    }
    index.input_items.push_back(nb::borrow(input));
    index.input_texts.push_back(text);
    index.input_numbers.push_back(number);
    return true;
}

// The nodes whose ID text is `key` taken out of the index, which then stands
// for `nodes`, the node list without them.
void forget_nodes(EditIndex& index, nb::handle key, nb::handle nodes) {
    size_t kept = 0, port_kept = 0, begin = 0;
    for (size_t i = 0; i < index.node_items.size(); ++i) {
        size_t end = index.port_ends[i];
        if (same_text(index.node_texts[i], key)) {
            count(index.node_count, index.node_texts[i], -1);
            for (size_t p = begin; p < end; ++p) count(index.port_count, index.port_texts[p], -1);
        } else {
            for (size_t p = begin; p < end; ++p, ++port_kept) {
                index.port_items[port_kept] = index.port_items[p];
                index.port_texts[port_kept] = index.port_texts[p];
                index.port_numbers[port_kept] = index.port_numbers[p];
            }
            index.node_items[kept] = index.node_items[i];
            index.node_texts[kept] = index.node_texts[i];
            index.node_numbers[kept] = index.node_numbers[i];
            index.port_lists[kept] = index.port_lists[i];
            index.port_ends[kept] = port_kept;
            ++kept;
        }
        begin = end;
    }
    for (auto* items : {&index.node_items, &index.node_texts, &index.node_numbers, &index.port_lists})
        items->resize(kept);
    index.port_ends.resize(kept);
    for (auto* items : {&index.port_items, &index.port_texts, &index.port_numbers}) items->resize(port_kept);
    index.nodes = nb::borrow(nodes);
    index.best_known = false;
}

// The input record `input` taken out of the index (its first place), which
// then stands for `inputs`.
void forget_input(EditIndex& index, nb::handle input, nb::handle inputs) {
    for (size_t i = 0; i < index.input_items.size(); ++i) {
        if (!index.input_items[i].is(input)) continue;
        count(index.input_count, index.input_texts[i], -1);
        index.input_items.erase(index.input_items.begin() + (std::ptrdiff_t)i);
        index.input_texts.erase(index.input_texts.begin() + (std::ptrdiff_t)i);
        index.input_numbers.erase(index.input_numbers.begin() + (std::ptrdiff_t)i);
        break;
    }
    index.inputs = nb::borrow(inputs);
    index.best_known = false;
}

// The node list without the nodes whose ID text is `key`, made from the index.
nb::object nodes_without(const EditIndex& index, nb::handle key) {
    nb::list kept;
    for (size_t i = 0; i < index.node_items.size(); ++i)
        if (!same_text(index.node_texts[i], key) && PyList_Append(kept.ptr(), index.node_items[i].ptr()) < 0)
            throw_error_already_set();
    return kept;
}

// Which kind of record a scan of the spec meets first with ID text `key`: a
// node (reading each node's ID before its ports), a port, or none.
enum class Taker { none, node, port };
Taker first_taker(const EditIndex& index, nb::handle key) {
    bool node = counted(index.node_count, key), port = counted(index.port_count, key);
    if (!node || !port) return node ? Taker::node : port ? Taker::port : Taker::none;
    size_t begin = 0;
    for (size_t i = 0; i < index.node_items.size(); ++i) {
        if (same_text(index.node_texts[i], key)) return Taker::node;
        for (size_t p = begin; p < index.port_ends[i]; ++p)
            if (same_text(index.port_texts[p], key)) return Taker::port;
        begin = index.port_ends[i];
    }
    return Taker::none;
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
    RecordTypes types;
    for (nb::handle input : snapshot(fresh->inputs))
        if (!note_input(*fresh, input, types)) return {};
    for (nb::handle node : snapshot(fresh->nodes))
        if (!note_node(*fresh, node, types)) return {};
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
        Taker taker = first_taker(*index.index, key);
        if (taker == Taker::node)
            raise_error(PyExc_ValueError,
                        "ID %U is already used by a Node. IDs must be unique across all entities.", key.ptr());
        if (taker == Taker::port)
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
    nb::object replaced = index && !counted(index->input_count, key) ? nb::object() : input_with_id(spec, key);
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
    // The index follows: the input replaced leaves it, the new one is appended.
    if (index) {
        if (replaced.is_valid()) forget_input(*index.index, replaced, get(spec, names::inputs));
        if (!note_input(*index.index, record, RecordTypes())) drop_index(self);
    }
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
        used = counted(index->input_count, key);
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
            work_out_best(*index.index);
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
    // Without a node of that ID, the node list stays the same list, appended to;
    // with one, a new list takes the others, as the index tells them.
    bool replacing = !index || counted(index->node_count, key);
    EditOutcome outcome;
    // The data of the outputs of a node replaced is no longer the project's.
    if (replacing) add_output_names(spec, key, outcome.stale_names);
    EditRollback rollback(self, index ? index->nodes : nb::handle(), index ? &index->node_items : nullptr);
    transact(rollback, [&] {
        if (replacing && index) set(spec, names::nodes, nodes_without(*index.index, key));
        else if (replacing) drop_by_id(spec, names::nodes, key);
        get(spec, names::nodes).attr("append")(record);
        for (nb::handle port : snapshot(ports))
            if (truthy(get(port, names::visibility))) add_output_entry(spec, id_text(get(port, names::id)));
        rollback.regenerate();
    });
    // The index follows: the nodes replaced leave it, the new one is appended.
    if (index) {
        if (replacing) forget_nodes(*index.index, key, get(spec, names::nodes));
        if (!note_node(*index.index, record, RecordTypes())) drop_index(self);
    }
    outcome.graph_events = 2;
    finish_edit(self, outcome);
    return nb::none();
}

nb::object remove_node(nb::handle self, nb::handle id) {
    nb::object spec = get(self, names::spec);
    nb::object key = id_text(id);
    HeldIndex index = edit_index(self, spec);
    EditOutcome outcome;
    add_output_names(spec, key, outcome.stale_names);
    EditRollback rollback(self, index ? index->nodes : nb::handle(), index ? &index->node_items : nullptr);
    transact(rollback, [&] {
        if (index) set(spec, names::nodes, nodes_without(*index.index, key));
        else drop_by_id(spec, names::nodes, key);
        rollback.regenerate();
    });
    if (index) forget_nodes(*index.index, key, get(spec, names::nodes));
    finish_edit(self, outcome);
    return nb::none();
}

nb::object remove_input(nb::handle self, nb::handle id) {
    nb::object key = id_text(id);
    nb::object spec = get(self, names::spec);
    EditOutcome outcome;
    if (input_with_id(spec, key).is_valid()) outcome.stale_names.push_back(name_of(spec, key));
    HeldIndex index = edit_index(self, spec);
    EditRollback rollback(self);
    transact(rollback, [&] {
        drop_by_id(spec, names::inputs, key);
        drop_by_id(spec, names::outputs, key);
        rollback.regenerate();
    });
    // The index follows: every input of that ID leaves it.
    if (index) {
        for (nb::handle input : snapshot(index->inputs))
            if (same_text(id_text(get(input, names::id)), key)) forget_input(*index.index, input, index->inputs);
        forget_input(*index.index, nb::none(), get(spec, names::inputs));
    }
    finish_edit(self, outcome);
    return nb::none();
}

nb::object give_id(nb::handle self) {
    nb::object spec = get(self, names::spec);
    if (HeldIndex index = edit_index(self, spec)) {
        work_out_best(*index.index);
        return str_of(next_number(index->best_any));
    }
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
