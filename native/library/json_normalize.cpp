// pandas.json_normalize(records, sep="_") for a list of plain dicts, built
// column by column instead of through one flat dict per record.
//
// The frame is the one pandas builds: a record's own scalar values come first,
// then the leaves of its nested dicts under keys joined with "_"; columns appear
// in first-seen order; a column's dtype follows pandas' inference over its
// values (int64 when all ints, float64 once a float or a gap joins them, bool
// only when all bools, object otherwise). Values of other types (big ints,
// numpy scalars, dates, ...) are converted by pandas' own routine, and inputs
// that are not lists of plain dicts with str keys go to pandas whole (other
// keys compare in ways only pandas' own handling reproduces: NaN, 1 == True).
//
// Nesting is walked with an explicit stack, so depth is bounded by memory, not
// by the C++ stack.
//
// Records of one list mostly share their keys, in the same order. Each key
// path remembers the keys met at each position of the dicts under it, so that
// a key is usually found by comparing one pointer, without hashing, boxing or
// allocating; a key a few positions away, or an equal key that is another
// object, is found by a short search, and only a new key or one far from its
// place takes the dict look-up. Numbers are kept as numbers, not as
// references; in an object column they are boxed again.
#include "json_common.hpp"
#include "vantorel/unlocked.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vantorel::library {
namespace {

LazyAttr np_nan{"numpy", "nan"};
LazyAttr convert_object_array{"pandas.core.internals.construction", "convert_object_array"};

// Column-name prefixes longer than this in total are refused rather than built:
// only a document nested thousands of levels deep with values at every level
// gets there.
constexpr std::size_t max_label_chars = std::size_t(1) << 26;

enum Kind : std::uint8_t { missing = 0, k_int, k_float, k_bool, k_none, k_str, k_list, k_other };

// The kinds whose cell holds an owned reference; the others hold a number.
constexpr bool holds_reference(std::uint8_t kind) { return kind >= k_str; }

union Cell {
    std::int64_t i;
    double d;
    PyObject* object;
};
static_assert(sizeof(Cell) == sizeof(std::int64_t), "a cell is copied whole into an int64 array");

enum class Dtype { int64, float64, boolean, object, convert };

struct Free {
    void operator()(void* memory) const { std::free(memory); }
};

// One column's values, one cell and one kind per row. The cells are not
// initialised: a row's kind says whether its cell was written. Both buffers
// come from calloc/malloc, so the pages of rows that stay empty are never
// touched.
class Column {
public:
    explicit Column(std::size_t rows)
        : rows_(rows),
          kinds_(static_cast<std::uint8_t*>(std::calloc(rows ? rows : 1, sizeof(std::uint8_t)))),
          cells_(static_cast<Cell*>(std::malloc((rows ? rows : 1) * sizeof(Cell)))) {
        if (!kinds_ || !cells_) throw std::bad_alloc();
    }
    ~Column() { release(); }
    Column(const Column&) = delete;
    Column& operator=(const Column&) = delete;
    Column(Column&&) noexcept = default;  // the source is left without buffers
    Column& operator=(Column&&) = delete;

    // A later value under the same name replaces an earlier one, as in a dict.
    // Allocates nothing, so a borrowed `value` stays valid throughout.
    void set(std::size_t row, PyObject* value) {
        Cell cell{};  // None keeps no number
        std::uint8_t kind;
        PyTypeObject* type = Py_TYPE(value);
        if (type == &PyUnicode_Type) {
            kind = k_str;
        } else if (type == &PyLong_Type) {
            int overflow = 0;
            cell.i = PyLong_AsLongLongAndOverflow(value, &overflow);
            kind = overflow ? k_other : k_int;
        } else if (type == &PyFloat_Type) {
            cell.d = PyFloat_AS_DOUBLE(value);
            kind = k_float;
        } else if (type == &PyBool_Type) {
            cell.i = value == Py_True;
            kind = k_bool;
        } else if (value == Py_None) {
            kind = k_none;
        } else if (type == &PyList_Type) {
            kind = k_list;
        } else {
            kind = k_other;
        }
        if (holds_reference(kind)) {
            Py_INCREF(value);
            cell.object = value;
        }
        std::uint8_t& slot = kinds_.get()[row];
        PyObject* replaced = nullptr;
        if (slot == missing) {
            ++filled_;
        } else {
            overwritten_ = true;
            if (holds_reference(slot)) replaced = cells_.get()[row].object;
        }
        seen_ |= 1u << kind;
        slot = kind;
        cells_.get()[row] = cell;
        Py_XDECREF(replaced);  // last: it may run a finalizer
    }

    // pandas' inference for an object column, where a gap is a float NaN.
    Dtype dtype() const {
        unsigned seen = seen_;
        if (overwritten_) {
            // Replaced values no longer count: read what the rows hold now.
            seen = 0;
            for (std::size_t r = 0; r < rows_; ++r) seen |= 1u << kinds_.get()[r];
        } else if (filled_ < rows_) {
            seen |= 1u << missing;
        }
        auto has = [seen](Kind kind) { return (seen >> kind) & 1u; };
        if (has(k_other)) return Dtype::convert;
        if (has(k_str) || has(k_list)) return Dtype::object;
        if (has(k_bool)) {
            bool only_bools = !has(missing) && !has(k_none) && !has(k_int) && !has(k_float);
            return only_bools ? Dtype::boolean : Dtype::object;
        }
        if (has(k_int) || has(k_float)) {
            bool only_ints = !has(k_float) && !has(k_none) && !has(missing);
            return only_ints ? Dtype::int64 : Dtype::float64;
        }
        // Only None and gaps: None alone stays object, with gaps it becomes NaN.
        return has(missing) ? Dtype::float64 : Dtype::object;
    }

    // Writes a numeric column into its array; touches no Python object.
    void fill_numbers(Dtype dtype, void* buffer) const {
        const std::uint8_t* kinds = kinds_.get();
        const Cell* cells = cells_.get();
        if (dtype == Dtype::int64) {
            std::memcpy(buffer, cells, rows_ * sizeof(Cell));
        } else if (dtype == Dtype::float64) {
            auto* out = static_cast<double*>(buffer);
            for (std::size_t r = 0; r < rows_; ++r) {
                std::uint8_t kind = kinds[r];
                out[r] = kind == k_float ? cells[r].d
                         : kind == k_int ? static_cast<double>(cells[r].i)
                                         : __builtin_nan("");
            }
        } else if (dtype == Dtype::boolean) {
            auto* out = static_cast<std::uint8_t*>(buffer);
            for (std::size_t r = 0; r < rows_; ++r) out[r] = static_cast<std::uint8_t>(cells[r].i);
        }
    }

    // Fills an object array (np.empty's slots hold None): the column's
    // references move into it, numbers are boxed, gaps get `gap`.
    void fill_objects(PyObject** out, PyObject* gap) {
        std::uint8_t* kinds = kinds_.get();
        const Cell* cells = cells_.get();
        for (std::size_t r = 0; r < rows_; ++r) {
            PyObject* value;
            switch (kinds[r]) {
                case missing: value = Py_NewRef(gap); break;
                case k_none: value = Py_NewRef(Py_None); break;
                case k_bool: value = Py_NewRef(cells[r].i ? Py_True : Py_False); break;
                case k_int: value = PyLong_FromLongLong(cells[r].i); break;
                case k_float: value = PyFloat_FromDouble(cells[r].d); break;
                default:
                    value = cells[r].object;
                    kinds[r] = missing;  // the reference is the array's now
                    break;
            }
            if (!value) throw_error_already_set();
            Py_XSETREF(out[r], value);
        }
    }

    // Gives back the buffers and the references they hold; needs the GIL.
    void release() {
        if (!kinds_) return;
        std::unique_ptr<std::uint8_t, Free> kinds = std::move(kinds_);
        std::unique_ptr<Cell, Free> cells = std::move(cells_);
        for (std::size_t r = 0; r < rows_; ++r)
            if (holds_reference(kinds.get()[r])) Py_DECREF(cells.get()[r].object);
    }

private:
    std::size_t rows_;
    std::unique_ptr<std::uint8_t, Free> kinds_;
    std::unique_ptr<Cell, Free> cells_;
    std::size_t filled_ = 0;   // rows written at least once
    unsigned seen_ = 0;        // bit per kind ever written
    bool overwritten_ = false;  // some row was written twice
};

Py_ssize_t index_of(PyObject* boxed) {
    Py_ssize_t index = PyLong_AsSsize_t(boxed);
    if (index == -1 && PyErr_Occurred()) throw_error_already_set();
    return index;
}

const char* dtype_name(Dtype dtype) {
    switch (dtype) {
        case Dtype::int64: return "int64";
        case Dtype::float64: return "float64";
        case Dtype::boolean: return "bool";
        default: return "object";
    }
}

// The memory of a new numeric column, checked to hold the dtype's items.
void* numbers_of(ArrayView& view, Dtype dtype) {
    switch (dtype) {
        case Dtype::int64: return view.data<std::int64_t>();
        case Dtype::float64: return view.data<double>();
        case Dtype::boolean: return view.data<bool>();
        default: break;
    }
    raise_error(PyExc_SystemError, "not a numeric column");
}

class RecordTable {
public:
    explicit RecordTable(Py_ssize_t rows) : rows_(rows) { nodes_.emplace_back(); }
    // The table owns references: it is never copied, and a moved-from table
    // holds none.
    RecordTable(const RecordTable&) = delete;
    RecordTable& operator=(const RecordTable&) = delete;
    RecordTable(RecordTable&&) noexcept = default;
    RecordTable& operator=(RecordTable&&) noexcept = default;

    // False when the record is outside what is built here.
    bool add(Py_ssize_t row, nb::handle held) {
        PyObject* record = held.ptr();
        if (!PyDict_Check(record)) return !PyList_Check(record);  // scalars give empty rows
        if (!PyDict_CheckExact(record)) return false;
        // One pass over the record: its scalars now, its nested dicts after
        // them, in their order.
        pending_.clear();
        Frame top{nb::borrow(record), 0, 0, 0};
        nb::object dict;
        Py_ssize_t child;
        for (;;) {
            Next next = advance(top, row, dict, child);
            if (next == Next::foreign) return false;
            if (next == Next::end) break;
            pending_.push_back({child, std::move(dict)});
        }
        for (std::size_t p = 0; p < pending_.size(); ++p) {
            if (!PyDict_CheckExact(pending_[p].dict.ptr())) return false;
            if (!add_nested(row, record, pending_[p].node, pending_[p].dict)) return false;
        }
        return true;
    }

    nb::object frame() {
        const std::size_t n_columns = columns_.size();
        if (n_columns == 0) {
            // Records without any value: one empty row each, as pandas gives.
            nb::list empty_rows;
            for (Py_ssize_t r = 0; r < rows_; ++r) empty_rows.append(nb::dict());
            return dataframe_type()(empty_rows);
        }
        std::vector<Dtype> dtypes(n_columns);
        {
            Unlocked unlocked;
            for (std::size_t c = 0; c < n_columns; ++c) dtypes[c] = columns_[c].dtype();
        }
        auto numeric = [&](std::size_t c) { return dtypes[c] != Dtype::object && dtypes[c] != Dtype::convert; };
        std::vector<nb::object> arrays(n_columns);
        // Object columns first, one by one: each column's buffers are freed
        // once its array holds the values.
        PyObject* gap = np_nan.get().ptr();  // pandas marks absent keys with np.nan itself
        for (std::size_t c = 0; c < n_columns; ++c) {
            if (numeric(c)) continue;
            nb::object array = empty_array((std::size_t)rows_, "object");
            {
                ArrayView view(array, ArrayView::Access::write);
                columns_[c].fill_objects(view.data<PyObject*>(), gap);
            }
            columns_[c].release();
            if (dtypes[c] == Dtype::convert) {
                nb::list one;
                one.append(array);
                array = convert_object_array(one, nb::none())[0];
            }
            arrays[c] = std::move(array);
        }
        // Then the numeric columns, filled together without the GIL.
        std::vector<void*> buffers(n_columns, nullptr);
        std::vector<std::optional<ArrayView>> views(n_columns);  // held while the buffers are filled
        for (std::size_t c = 0; c < n_columns; ++c) {
            if (!numeric(c)) continue;
            arrays[c] = empty_array((std::size_t)rows_, dtype_name(dtypes[c]));
            views[c].emplace(arrays[c], ArrayView::Access::write);
            buffers[c] = numbers_of(*views[c], dtypes[c]);
        }
        {
            Unlocked unlocked;
            for (std::size_t c = 0; c < n_columns; ++c)
                if (numeric(c)) columns_[c].fill_numbers(dtypes[c], buffers[c]);
        }
        nb::dict data;
        for (std::size_t c = 0; c < n_columns; ++c) {
            columns_[c].release();
            data[labels_[c]] = arrays[c];
        }
        return dataframe_type()(data, nb::arg("copy") = false);
    }

private:
    struct Slot {
        nb::object key;  // held: its address is compared with later keys
        Py_hash_t hash = -1;
        Py_ssize_t child = -1;
    };

    // A nested key path; node 0 is the root. Leaves map to columns by their name.
    struct Node {
        Py_ssize_t parent = -1;
        nb::object key;           // null for the root
        nb::object children;      // dict: key -> node index, made on first need
        std::vector<Slot> order;  // the key met at each position of the dicts here
        Py_ssize_t column = -1;
    };

    struct Frame {
        nb::object dict;  // held: a finalizer may drop it from its parent meanwhile
        Py_ssize_t pos;
        Py_ssize_t node;
        std::size_t slot;  // position of the next entry
    };

    struct Pending {
        Py_ssize_t node;
        nb::object dict;
    };

    enum class Next { end, dict, foreign };

    // Stores the leaves of `frame`'s dict up to its next dict value (given
    // back in `dict`, its node in `child`) or its end; `foreign` for a key
    // that is not an exact str.
    Next advance(Frame& frame, Py_ssize_t row, nb::object& dict, Py_ssize_t& child) {
        PyObject *key, *value;
        while (PyDict_Next(frame.dict.ptr(), &frame.pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) return Next::foreign;
            const std::size_t slot = frame.slot++;
            Py_ssize_t next = predicted_child(nodes_[frame.node], slot, key);
            if (next >= 0) {
                if (PyDict_Check(value)) {
                    child = next;
                    dict = nb::borrow(value);
                    return Next::dict;
                }
                const Py_ssize_t column = nodes_[next].column;
                if (column >= 0) {
                    columns_[column].set((std::size_t)row, value);
                    continue;
                }
            }
            // What follows may allocate, and any allocation may run a
            // finalizer that changes the dict: hold the key and value first.
            nb::object held_key = nb::borrow(key), held_value = nb::borrow(value);
            if (next < 0) next = learn_child(frame.node, slot, key);
            if (PyDict_Check(value)) {
                child = next;
                dict = std::move(held_value);
                return Next::dict;
            }
            columns_[column_for_node(next)].set((std::size_t)row, value);
        }
        return Next::end;
    }

    bool add_nested(Py_ssize_t row, PyObject* record, Py_ssize_t node, nb::handle dict) {
        path_.clear();
        path_.enter(record);
        path_.enter(dict.ptr());
        stack_.clear();
        stack_.push_back({nb::borrow(dict), 0, node, 0});
        nb::object inner;
        Py_ssize_t child;
        while (!stack_.empty()) {
            Next next = advance(stack_.back(), row, inner, child);
            if (next == Next::foreign) return false;
            if (next == Next::end) {
                stack_.pop_back();
                path_.leave();
                continue;
            }
            if (!PyDict_CheckExact(inner.ptr())) return false;
            path_.enter(inner.ptr());
            stack_.push_back({std::move(inner), 0, child, 0});
        }
        return true;
    }

    // The child met at this position last time; -1 when it has to be
    // searched for.
    static Py_ssize_t predicted_child(const Node& parent, std::size_t slot, PyObject* key) {
        const std::vector<Slot>& order = parent.order;
        if (slot < order.size() && order[slot].key.ptr() == key) return order[slot].child;
        return nearby_child(order, slot, key);
    }

    // The same key a few positions away (a key more or less earlier in the
    // dict, or another order), then the same text at any of those positions
    // (records parsed one by one have keys of their own); -1 when the key has
    // to be looked up. Allocates nothing.
    static Py_ssize_t nearby_child(const std::vector<Slot>& order, std::size_t slot, PyObject* key) {
        constexpr std::size_t reach = 16;
        const std::size_t first = slot > reach ? slot - reach : 0;
        const std::size_t last = std::min(order.size(), slot + reach + 1);
        for (std::size_t j = first; j < last; ++j)
            if (order[j].key.ptr() == key) return order[j].child;
        if (first >= last) return -1;
        const Py_hash_t hash = PyObject_Hash(key);  // a str's own, computed when it became a key
        if (hash == -1) throw_error_already_set();
        if (slot < last && order[slot].hash == hash && exact_str_equal(order[slot].key.ptr(), key))
            return order[slot].child;
        for (std::size_t j = first; j < last; ++j)
            if (order[j].hash == hash && order[j].key && exact_str_equal(order[j].key.ptr(), key)) return order[j].child;
        return -1;
    }

    // Looks `key` up under `parent`, creating its node when new, and
    // remembers it at this position. The caller holds `key`.
    Py_ssize_t learn_child(Py_ssize_t parent, std::size_t slot, PyObject* key) {
        if (!nodes_[parent].children) nodes_[parent].children = steal_or_throw(PyDict_New());
        PyObject* found = PyDict_GetItemWithError(nodes_[parent].children.ptr(), key);
        Py_ssize_t index;
        if (found) {
            index = index_of(found);
        } else {
            if (PyErr_Occurred()) throw_error_already_set();
            index = (Py_ssize_t)nodes_.size();
            nb::object boxed = nb::int_(index);
            if (PyDict_SetItem(nodes_[parent].children.ptr(), key, boxed.ptr()) < 0) throw_error_already_set();
            Node node;
            node.parent = parent;
            node.key = nb::borrow(key);
            nodes_.push_back(std::move(node));
        }
        std::vector<Slot>& order = nodes_[parent].order;
        if (slot >= order.size()) order.resize(slot + 1);
        const Py_hash_t hash = PyObject_Hash(key);
        if (hash == -1) throw_error_already_set();
        order[slot] = Slot{nb::borrow(key), hash, index};
        return index;
    }

    Py_ssize_t column_for_node(Py_ssize_t node) {
        if (nodes_[node].column < 0) {
            Py_ssize_t column = column_for_label(node_name(node));
            nodes_[node].column = column;
        }
        return nodes_[node].column;
    }

    // Keys joined with "_" from the top down; an empty name takes the next key
    // as it is, as pandas' f"{prefix}{sep}{key}".removeprefix(sep) does.
    nb::object node_name(Py_ssize_t node) {
        std::vector<PyObject*> keys;
        for (Py_ssize_t n = node; n > 0; n = nodes_[n].parent) keys.push_back(nodes_[n].key.ptr());
        nb::list parts;
        nb::str sep("_");
        std::size_t length = 0;
        for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
            if (length) {
                parts.append(sep);
                ++length;
            }
            parts.append(nb::handle(*it));
            length += (std::size_t)PyUnicode_GET_LENGTH(*it);
        }
        // Only what the prefixes add counts: the keys themselves are in memory
        // already, and only deep nesting makes the prefixes grow quadratically.
        label_chars_ += length - (std::size_t)PyUnicode_GET_LENGTH(nodes_[node].key.ptr());
        if (label_chars_ > max_label_chars)
            throw names_too_long("The JSON document is nested too deeply to flatten: its column names would exceed " +
                                 std::to_string(max_label_chars) + " characters.");
        return steal_or_throw(PyUnicode_Join(nb::str("").ptr(), parts.ptr()));
    }

    Py_ssize_t column_for_label(nb::handle label) {
        PyObject* found = PyDict_GetItemWithError(label_columns_.ptr(), label.ptr());
        if (found) return index_of(found);
        if (PyErr_Occurred()) throw_error_already_set();
        Py_ssize_t index = (Py_ssize_t)columns_.size();
        columns_.emplace_back((std::size_t)rows_);
        labels_.push_back(nb::borrow(label));
        label_columns_[label] = nb::int_(index);
        return index;
    }

    Py_ssize_t rows_;
    std::vector<Node> nodes_;
    std::vector<Column> columns_;
    std::vector<nb::object> labels_;
    nb::dict label_columns_;
    std::size_t label_chars_ = 0;
    // Kept between records for their memory.
    std::vector<Pending> pending_;
    std::vector<Frame> stack_;
    OpenPath path_;
};

static_assert(!std::is_copy_constructible_v<RecordTable> && !std::is_copy_assignable_v<RecordTable>,
              "a copy would release the same references twice");
static_assert(std::is_nothrow_move_constructible_v<RecordTable>);
static_assert(std::is_nothrow_move_constructible_v<Column>, "columns move when the table grows");

std::optional<nb::object> normalize_natively(nb::handle records) {
    PyObject* list = records.ptr();
    const Py_ssize_t rows = PyList_GET_SIZE(list);
    RecordTable table(rows);
    for (Py_ssize_t r = 0; r < rows; ++r) {
        if (r >= PyList_GET_SIZE(list)) break;  // shortened by a finalizer meanwhile
        if (!table.add(r, nb::borrow(PyList_GET_ITEM(list, r)))) return std::nullopt;
    }
    return table.frame();
}

}  // namespace


namespace {

// A record key as pandas may hash it: texts, numbers, booleans and None, whose
// hash and comparison run no Python code. A str subclass becomes the plain text
// it holds (the same column name); any other key is refused, since pandas hashes
// record keys in loops that a key's own __hash__ or __eq__ could break.
nb::object plain_key(nb::handle key) {
    PyObject* k = key.ptr();
    if (PyUnicode_CheckExact(k) || PyLong_CheckExact(k) || PyFloat_CheckExact(k) || PyBool_Check(k) ||
        k == Py_None)
        return nb::borrow(key);
    if (PyTuple_CheckExact(k)) {  // hashed item by item: each must be plain too
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(k); ++i) {
            PyObject* item = PyTuple_GET_ITEM(k, i);
            if (!(PyUnicode_CheckExact(item) || PyLong_CheckExact(item) || PyFloat_CheckExact(item) ||
                  PyBool_Check(item) || item == Py_None))
                raise_error(PyExc_TypeError, "JSON keys must be texts or numbers, not '%s'", Py_TYPE(item)->tp_name);
        }
        return nb::borrow(key);
    }
    if (PyUnicode_Check(k)) return steal_or_throw(PyUnicode_FromObject(k));  // a plain copy of the text
    raise_error(PyExc_TypeError, "JSON keys must be texts or numbers, not '%s'", Py_TYPE(k)->tp_name);
}

// A record as a plain dict of plain keys, its items read as pandas reads them.
nb::object plain_record(nb::handle record) {
    nb::tuple items = snapshot(steal_or_throw(PyObject_CallMethod(record.ptr(), "items", nullptr)));
    nb::dict out;
    for (nb::handle item : items) {
        if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2)
            raise_error(PyExc_TypeError, "items() of a record must give (key, value) pairs");
        nb::object key = plain_key(PyTuple_GET_ITEM(item.ptr(), 0));
        if (PyDict_SetItem(out.ptr(), key.ptr(), PyTuple_GET_ITEM(item.ptr(), 1)) < 0) throw_error_already_set();
    }
    return out;
}

}  // namespace

nb::object records_for_pandas(nb::handle data) {
    if (PyDict_Check(data.ptr())) {
        nb::list one;
        one.append(plain_record(data));
        return one;
    }
    PyObject* d = data.ptr();
    if (PyUnicode_Check(d) || PyBytes_Check(d) || PyByteArray_Check(d)) return nb::borrow(data);
    PyObject* items = PySequence_Tuple(d);  // pandas takes any other iterable as a list of records
    if (!items) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_error_already_set();
        PyErr_Clear();
        return nb::borrow(data);
    }
    nb::tuple held = nb::steal<nb::tuple>(items);
    nb::list records;
    for (nb::handle item : held) records.append(PyDict_Check(item.ptr()) ? plain_record(item) : nb::borrow(item));
    return records;
}

nb::object json_normalize(nb::handle data) {
    if (PyList_CheckExact(data.ptr()) && PyList_GET_SIZE(data.ptr()) > 0) {
        if (auto frame = normalize_natively(data)) return *frame;
    } else if (PyDict_CheckExact(data.ptr())) {
        nb::list one;
        one.append(data);
        if (auto frame = normalize_natively(one)) return *frame;
    }
    return pd::json_normalize(records_for_pandas(data), nb::arg("sep") = "_");
}

}  // namespace vantorel::library
