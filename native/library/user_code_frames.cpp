// DataFrames as Arrow IPC streams between the host and a user-code child.
// A frame is two streams: its column labels (one Arrow column per level) and
// its columns followed by its index levels. The data stream's schema carries
// a short JSON description: the row count, how each Arrow column becomes a
// pandas column ("kinds"), and the index and column levels with their names.
// The reader accepts from an untrusted writer only the Arrow types and kinds
// this writer produces, after pyarrow's full validation, and builds every
// column itself; nothing in the stream names a class or function to call.
#include "user_code.hpp"

#ifdef VANTOREL_USER_CODE_SANDBOX

#include <cstring>
#include <string>
#include <vector>

namespace vantorel::library::user_code {
namespace {

LazyAttr pa_array{"pyarrow", "array"};
LazyAttr pa_string{"pyarrow", "string"};
LazyAttr pa_batch{"pyarrow", "RecordBatch"};
LazyAttr pa_types{"pyarrow", "types"};
LazyAttr pa_python_file{"pyarrow", "PythonFile"};
LazyAttr pa_new_stream{"pyarrow.ipc", "new_stream"};
LazyAttr pa_open_stream{"pyarrow.ipc", "open_stream"};
LazyAttr pa_message_reader{"pyarrow.ipc", "MessageReader"};
LazyAttr pa_arrow_error{"pyarrow", "ArrowException"};
LazyAttr file_io{"io", "FileIO"};
LazyAttr json_dumps{"json", "dumps"};
LazyAttr json_loads{"json", "loads"};
LazyAttr np_fromiter{"numpy", "fromiter"};
LazyAttr np_frombuffer{"numpy", "frombuffer"};
LazyAttr np_dtype_type{"numpy", "dtype"};
LazyAttr pd_index{"pandas", "Index"};
LazyAttr pd_range_index{"pandas", "RangeIndex"};
LazyAttr pd_multi_index{"pandas", "MultiIndex"};
LazyAttr pd_pandas_dtype{"pandas.api.types", "pandas_dtype"};
LazyAttr pd_string_dtype{"pandas", "StringDtype"};
LazyAttr pd_tz_dtype{"pandas", "DatetimeTZDtype"};
LazyAttr pd_categorical_dtype{"pandas", "CategoricalDtype"};
LazyAttr pytz_zones{"pytz", "all_timezones_set"};
// The schema metadata key of the JSON description; read_frame looks the description up under the
// same text as bytes, since pyarrow returns schema metadata keys as bytes.
LazyStr meta_key{"vantorel"};

// ---------------------------------------------------------------------------
// Writing.

struct Encoded {
    nb::object array;
    // Each kind assigned below is a string literal, so an Encoded can be copied into vectors and
    // kept after the function that made it returns; decode_column maps the text back to a decoder.
    const char* kind;
};

// PyObject_IsInstance returns -1 with an exception set, or 0 or 1; the -1 becomes a C++ exception,
// so callers only see true or false.
bool is_instance(nb::handle obj, nb::handle type) {
    int r = PyObject_IsInstance(obj.ptr(), type.ptr());
    if (r < 0) throw_error_already_set();
    return r == 1;
}

// role must be a str for %U; the label is shown by its repr and the detail by its str, e.g. an
// Arrow error message or "dtype complex128".
[[noreturn]] void cannot_carry(nb::handle role, nb::handle label, nb::handle detail) {
    raise_error(PyExc_TypeError,
                "%U column %R holds values that Arrow cannot carry (%S); node outputs are stored as Parquet, "
                "so they must be Arrow data",
                role.ptr(), label.ptr(), detail.ptr());
}

// pa.array(values), its failures turned into the TypeError that says Arrow cannot hold them.
nb::object arrow_array(nb::handle values, nb::handle role, nb::handle label, bool from_pandas) {
    try {
        return pa_array(values, nb::arg("from_pandas") = from_pandas);
    } catch (nb::python_error& e) {
        // Only Arrow, type and value errors count as data Arrow cannot hold; any other exception,
        // such as MemoryError or KeyboardInterrupt, passes through unchanged.
        if (!e.matches(pa_arrow_error.get()) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        cannot_carry(role, label, e.value());
    }
}

// One column (a Series or an Index level) as an Arrow array and the kind that rebuilds it.
Encoded encode_column(nb::handle column, nb::handle role, nb::handle label) {
    // A numpy dtype is chosen by its one-letter kind; anything else is a pandas extension dtype,
    // matched by its text further down.
    nb::object dtype = column.attr("dtype");
    if (is_instance(dtype, np_dtype_type.get())) {
        std::string kind = utf8_of(dtype.attr("kind"));
        nb::object values = column.attr("to_numpy")();
        // Object columns first try the text encoding; when encode_text returns None, pa.array runs
        // with from_pandas so that None and NaN become nulls.
        if (kind == "O") {
            const char* missing = "none";
            nb::object text = encode_text(values, missing);
            // The kind depends on the text left in missing: it starts as "none", and text
            // beginning with "na" selects "object-nan", which decode_object hands to decode_text
            // as its nan flag.
            if (!text.is_none()) return {text, missing[0] == 'n' && missing[1] == 'a' ? "object-nan" : "object"};
            return {arrow_array(values, role, label, true), "object"};
        }
        // Booleans, signed and unsigned integers, floats, datetime64 and timedelta64 go without
        // from_pandas, so a float NaN stays a value and not a null; decode_plain refuses nulls in
        // all but timestamps and durations.
        if (kind == "b" || kind == "i" || kind == "u" || kind == "f" || kind == "M" || kind == "m")
            return {arrow_array(values, role, label, false), "plain"};
        // Any other numpy kind, such as complex, bytes, str or void, is refused here.
        cannot_carry(role, label, steal_or_throw(PyUnicode_FromFormat("dtype %S", dtype.ptr())));
    }
    // Extension dtypes are matched by their text, e.g. "Int64" or "boolean" for the masked ones.
    std::string text = utf8_of(dtype);
    static const char* masked[] = {"Int8", "Int16", "Int32", "Int64", "UInt8", "UInt16", "UInt32", "UInt64",
                                   "Float32", "Float64", "boolean"};
    for (const char* m : masked)
        if (text == m) return {arrow_array(column, role, label, true), "masked"};
    // A tz-aware datetime column becomes an Arrow timestamp with its zone; decode_plain recognises
    // it by that zone.
    if (is_instance(dtype, pd_tz_dtype.get())) return {arrow_array(column, role, label, true), "plain"};
    // Categoricals become Arrow dictionary arrays, the only type decode_category accepts.
    if (is_instance(dtype, pd_categorical_dtype.get())) return {arrow_array(column, role, label, true), "category"};
    // Only the texts "string" and "string[pyarrow]" pass, so a StringDtype with any other storage
    // falls through to the refusal; the storage picks the kind the reader rebuilds.
    if (is_instance(dtype, pd_string_dtype.get()) && (text == "string" || text == "string[pyarrow]")) {
        bool arrow = utf8_of(dtype.attr("storage")) == "pyarrow";
        return {arrow_array(column, role, label, true), arrow ? "string-pyarrow" : "string-python"};
    }
    cannot_carry(role, label, steal_or_throw(PyUnicode_FromFormat("dtype %S", dtype.ptr())));
}

// Index levels and column labels of mixed plain values ([0, "0", 2.5]), which
// pandas allows and Arrow does not: each value as a text with its type's tag.
Encoded encode_tagged(nb::handle level, nb::handle role) {
    // For example [0, "0", 2.5, True, None] becomes ["i:0", "s:0", "f:2.5", "b:1", null]: ints and
    // floats by their repr, strings as they are.
    nb::list texts;
    for (nb::handle value : snapshot(level.attr("tolist")())) {
        PyObject* v = value.ptr();
        // None stays a null; booleans are tested before the exact int check and get the tag b, so
        // True comes back as True and not as 1.
        if (v == Py_None) texts.append(nb::none());
        else if (PyBool_Check(v)) texts.append(nb::str(v == Py_True ? "b:1" : "b:0"));
        else if (PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyUnicode_CheckExact(v)) {
            const char* tag = PyLong_CheckExact(v) ? "i:" : PyFloat_CheckExact(v) ? "f:" : "s:";
            // The repr of a float keeps enough digits for PyFloat_FromString to read back the same
            // value, and writes "inf" and "nan" in forms it accepts.
            nb::object text = PyUnicode_CheckExact(v) ? nb::borrow(value) : nb::object(nb::repr(value));
            texts.append(steal_or_throw(PyUnicode_FromFormat("%s%U", tag, text.ptr())));
        } else {
            // Any other label type, such as bytes, a tuple or a Timestamp, is refused with its
            // type name.
            cannot_carry(role, nb::str("label"), steal_or_throw(PyUnicode_FromFormat("a label of type %s", Py_TYPE(v)->tp_name)));
        }
    }
    // The explicit string type keeps a level of only None values a string array rather than a null
    // array, which decode_tagged would refuse.
    return {pa_array(texts, nb::arg("type") = pa_string()), "tagged"};
}

Encoded encode_level(nb::handle level, nb::handle role) {
    // Labels go through encode_column first, so a level of one type keeps its dtype; only a
    // TypeError on an object-dtype level falls back to tags, and any other failure is raised as it
    // is.
    try {
        return encode_column(level, role, nb::str("index level"));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_TypeError) || !equal(level.attr("dtype"), object_type())) throw;
    }
    return encode_tagged(level, role);
}

// A name as JSON takes it: plain values as they are, tuples as lists, anything else as its text.
nb::object json_name(nb::handle name) {
    // None, bool, int, float and str pass through json.dumps unchanged, and name_from_json returns
    // them as they are.
    if (name.is_none() || PyBool_Check(name.ptr()) || PyLong_CheckExact(name.ptr()) ||
        PyFloat_CheckExact(name.ptr()) || PyUnicode_CheckExact(name.ptr()))
        return nb::borrow(name);
    // Tuples become lists, recursively; name_from_json turns lists back into tuples.
    if (PyTuple_Check(name.ptr())) {
        nb::list out;
        for (nb::handle part : snapshot(name)) out.append(json_name(part));
        return std::move(out);
    }
    // Any other name is stored as its str, so it comes back as a string and not as the original
    // object.
    return str_of(name);
}

// An index (the rows' or the columns') as its description, its levels appended as columns.
nb::dict encode_index(nb::handle index, nb::handle role, std::vector<Encoded>& levels) {
    // names has one entry per level, which fixes how many level arrays follow.
    nb::dict out;
    nb::list names;
    for (nb::handle name : snapshot(index.attr("names"))) names.append(json_name(name));
    out["names"] = names;
    // Only an exact RangeIndex is stored as start, stop and step with no arrays; a subclass takes
    // the levels path.
    if (Py_TYPE(index.ptr()) == (PyTypeObject*)pd_range_index.get().ptr()) {
        out["kind"] = "range";
        for (const char* key : {"start", "stop", "step"}) out[key] = index.attr(key);
        return out;
    }
    out["kind"] = "levels";
    std::size_t count = length(names);
    for (std::size_t i = 0; i < count; ++i) {
        // A one-level index is itself its level; a MultiIndex yields each level through
        // get_level_values, in order.
        nb::object level = count == 1 ? nb::borrow(index) : index.attr("get_level_values")(i);
        // Levels are appended after whatever the vector already holds: for the row index those are
        // the data columns, which is why write_frame records their count.
        levels.push_back(encode_level(level, role));
    }
    return out;
}

// Arrow field names are the prefix plus the position counted from first, e.g. c0, c1, so labels
// that repeat or are not strings never reach Arrow.
nb::object batch_of(const std::vector<Encoded>& columns, const char* prefix, std::size_t first = 0) {
    nb::list arrays, names;
    for (std::size_t i = first; i < columns.size(); ++i) {
        arrays.append(columns[i].array);
        names.append(nb::str((prefix + std::to_string(i - first)).c_str()));
    }
    // from_arrays needs arrays of equal length: the row count in the data batch, the column count
    // in the labels batch.
    return pa_batch.get().attr("from_arrays")(arrays, nb::arg("names") = names);
}

void write_stream(int fd, nb::handle batch, Section& section) {
    // Each stream starts on a 64-byte boundary, and section.offset records that start, after the
    // padding.
    pad_to_64(fd);
    section.offset = position(fd);
    // closefd=False leaves fd open when the file object goes away, so the next stream can follow
    // on the same descriptor.
    nb::object sink = pa_python_file(file_io(fd, "wb", nb::arg("closefd") = false), nb::arg("mode") = "w");
    nb::object writer = pa_new_stream(sink, batch.attr("schema"));
    writer.attr("write_batch")(batch);
    writer.attr("close")();
    // The size is measured after the writer is closed, so it includes the end-of-stream marker.
    section.size = position(fd) - section.offset;
}

}  // namespace

void write_frame(int fd, nb::handle frame, nb::handle role, Section& labels, Section& data) {
    std::vector<Encoded> columns, label_levels;
    nb::list kinds;
    // items() yields (label, Series) pairs in column order; repeated labels each give a column,
    // since fields are named by position.
    for (nb::handle item : frame.attr("items")()) {
        nb::object pair = nb::borrow(item);
        columns.push_back(encode_column(pair[1], role, pair[0]));
    }
    // data_count marks where the data columns end: encode_index appends the row index levels after
    // them in the same vector.
    std::size_t data_count = columns.size();
    nb::dict meta;
    // The row count is stored apart from the arrays because a frame with no columns and a
    // RangeIndex has no array to carry it.
    meta["rows"] = length(frame.attr("index"));
    meta["index"] = encode_index(frame.attr("index"), role, columns);
    // Column label levels get their own vector and stream, since they have one entry per column
    // rather than one per row.
    meta["columns"] = encode_index(frame.attr("columns"), role, label_levels);
    for (const Encoded& c : columns) kinds.append(nb::str(c.kind));
    meta["kinds"] = kinds;
    nb::list label_kinds;
    for (const Encoded& c : label_levels) label_kinds.append(nb::str(c.kind));
    meta["label_kinds"] = label_kinds;
    // count lets the reader split the data stream's fields back into columns and row index levels.
    meta["count"] = data_count;
    nb::object batch = batch_of(columns, "c");
    nb::dict metadata;
    // Only the data batch carries the description; the labels stream has no metadata.
    metadata[meta_key.get()] = json_dumps(meta);
    write_stream(fd, batch_of(label_levels, "l"), labels);
    write_stream(fd, batch.attr("replace_schema_metadata")(metadata), data);
}

// ---------------------------------------------------------------------------
// Reading.

namespace {

// Each structural problem in the input becomes a ValueError "invalid frame data: ..." naming the
// part that did not fit.
[[noreturn]] void invalid(const char* what) { raise_error(PyExc_ValueError, "invalid frame data: %s", what); }

// The mapped file a frame is read from, and whether its writer is trusted.
struct Source {
    // The Python object of the mapping, handed to np.frombuffer so that arrays over it keep it
    // alive.
    nb::handle mapped;
    // The mapping's bytes, whose start and size in_place compares with Arrow buffer addresses.
    Bytes bytes;
    // When set, time zones are checked against the zone database, and each stream gets the
    // compression check and full validation.
    bool untrusted;
};

// Calls the pyarrow.types predicate of the given name, e.g. is_integer, on type.
bool type_is(const char* predicate, nb::handle type) { return truthy(pa_types.get().attr(predicate)(type)); }

// A time zone an untrusted writer names: only those of the zone database and fixed offsets.
void check_time_zone(nb::handle tz) {
    std::string text = utf8_exact(tz);
    // A fixed offset is six characters with a sign first and a colon fourth, e.g. "+05:30"; any
    // other text must be in pytz's set of zone names.
    bool offset = text.size() == 6 && (text[0] == '+' || text[0] == '-') && text[3] == ':';
    if (!offset && !contains(pytz_zones.get(), tz)) invalid("time zone");
}

// bool, integers, floats, timestamps and durations: a numpy array (or a tz-aware one).
bool is_plain_type(nb::handle type) {
    for (const char* p : {"is_boolean", "is_integer", "is_floating", "is_timestamp", "is_duration"})
        if (type_is(p, type)) return true;
    return false;
}

// A numpy array of the host's own: pyarrow hands out read-only views of the buffers.
nb::object owned(nb::object array) {
    // A read-only array, or one viewing another object's memory, is copied so that the host owns
    // its values and may write them.
    if (!truthy(array.attr("flags").attr("writeable")) || !array.attr("base").is_none())
        return array.attr("copy")();
    return array;
}

// A numeric array's values where they lie in the mapped file, as a numpy
// array over them (the mapping is private: writes copy the page); an
// invalid object when they lie elsewhere.
nb::object in_place(const Source& source, nb::handle array, nb::handle type) {
    // The numpy dtype of the Arrow type, e.g. int64 for Arrow int64; its itemsize is the width of
    // one value.
    nb::object dtype = np_dtype_type(type.attr("to_pandas_dtype")());
    // Buffer 1 of a fixed-width Arrow array holds the values (buffer 0 is the validity bitmap).
    nb::object buffer = array.attr("buffers")()[1];
    if (buffer.is_none()) return nb::object();
    std::size_t width = nb::cast<std::size_t>(dtype.attr("itemsize")), n = length(array);
    std::uintptr_t address = nb::cast<std::uintptr_t>(buffer.attr("address"));
    std::uintptr_t base = (std::uintptr_t)source.bytes.data();
    // The array may be a slice: its offset in elements becomes a byte offset into the buffer.
    std::size_t start = nb::cast<std::size_t>(array.attr("offset")) * width;
    // The buffer must start inside the mapping and the slice must fit in the buffer; e.g. an int64
    // array with offset 3 and 10 values needs 24 + 80 = 104 bytes. Otherwise the caller copies.
    if (address < base || address - base > source.bytes.size() || start + n * width > nb::cast<std::size_t>(buffer.attr("size")))
        return nb::object();
    // The offset counts from the mapping's start: the buffer's distance from the base plus the
    // slice's start.
    return np_frombuffer(source.mapped, nb::arg("dtype") = dtype, nb::arg("count") = n,
                         nb::arg("offset") = (address - base) + start);
}

nb::object decode_plain(const Source& source, nb::handle array, nb::handle type) {
    if (!is_plain_type(type)) invalid("type of a plain column");
    // A tz-aware timestamp goes through pandas to keep its zone; when untrusted is set, the zone
    // is checked first.
    if (type_is("is_timestamp", type) && !type.attr("tz").is_none()) {
        if (source.untrusted) check_time_zone(type.attr("tz"));
        return array.attr("to_pandas")().attr("array");
    }
    // Only timestamps and durations may hold nulls, which numpy shows as NaT; integer, float and
    // boolean columns with nulls are refused.
    bool nullable = type_is("is_timestamp", type) || type_is("is_duration", type);
    bool nulls = truthy(array.attr("null_count"));
    if (!nullable && nulls) invalid("missing values in a plain column");
    // Without nulls the values can be used where they lie; booleans are excluded because Arrow
    // packs them one bit per value while numpy uses a byte.
    if (!nulls && !type_is("is_boolean", type)) {
        nb::object values = in_place(source, array, type);
        if (values.is_valid()) return values;
    }
    // Otherwise to_numpy builds the array, copying where it must, and owned copies it again if it
    // is still read-only or a view.
    return owned(array.attr("to_numpy")(nb::arg("zero_copy_only") = false));
}

// Types that cells of an object column may have: no dictionaries, extensions or unions.
bool is_cell_type(nb::handle type, int depth = 0) {
    // The depth limit stops recursion through nested list and struct types; nesting deeper than 32
    // levels is refused.
    if (depth > 32) return false;
    // Plain, text and null values are allowed unless they are dictionary-encoded.
    if (is_plain_type(type) || is_text_type(type) || type_is("is_null", type)) return !type_is("is_dictionary", type);
    for (const char* p : {"is_binary", "is_large_binary", "is_decimal", "is_date", "is_time", "is_fixed_size_binary"})
        if (type_is(p, type)) return true;
    // Lists of each size kind are allowed when their value type is, checked one level deeper.
    if (type_is("is_list", type) || type_is("is_large_list", type) || type_is("is_fixed_size_list", type))
        return is_cell_type(type.attr("value_type"), depth + 1);
    if (type_is("is_struct", type)) {
        for (Py_ssize_t i = 0, n = (Py_ssize_t)length(type); i < n; ++i)
            if (!is_cell_type(type.attr("field")(i).attr("type"), depth + 1)) return false;
        return true;
    }
    // Anything else, such as maps, unions, dictionaries or extension types, is refused.
    return false;
}

nb::object decode_object(nb::handle array, nb::handle type, bool nan) {
    if (is_text_type(type)) return decode_text(array, nan);
    if (!is_cell_type(type)) invalid("type of an object column");
    // Other cells become Python values through to_pylist (structs as dicts, lists as lists), one
    // per cell in an object array of the same length.
    nb::object cells = array.attr("to_pylist")();
    return np_fromiter(cells, nb::arg("dtype") = object_type(), nb::arg("count") = length(cells));
}

// Inverts encode_tagged: the first letter chooses the type and the text after the colon gives the
// value.
nb::object tagged_value(nb::handle text) {
    std::string s = utf8_exact(text);
    if (s.size() < 2 || s[1] != ':') invalid("a tagged label");
    std::string body = s.substr(2);
    PyObject* value = nullptr;
    switch (s[0]) {
        case 'b':
            if (body != "0" && body != "1") invalid("a tagged label");
            return nb::bool_(body == "1");
        // surrogatepass decodes surrogate code points in the body instead of failing on them.
        case 's': return steal_or_throw(PyUnicode_DecodeUTF8(body.data(), (Py_ssize_t)body.size(), "surrogatepass"));
        case 'i':
            // The body may hold only digits and minus signs; PyLong_FromString still fails on text
            // such as "1-2", and that failure is handled below.
            if (body.empty() || body.find_first_not_of("-0123456789") != std::string::npos) invalid("a tagged label");
            value = PyLong_FromString(body.c_str(), nullptr, 10);
            break;
        case 'f': value = PyFloat_FromString(nb::str(body.c_str(), body.size()).ptr()); break;
        default: invalid("a tagged label");
    }
    // A parse failure's Python error is cleared and reported as an invalid tagged label instead.
    if (!value) {
        PyErr_Clear();
        invalid("a tagged label");
    }
    return nb::steal(value);
}

nb::object decode_tagged(nb::handle array, nb::handle type) {
    // encode_tagged writes its texts as Arrow strings, so any other type is refused.
    if (!type_is("is_string", type) && !type_is("is_large_string", type)) invalid("type of a tagged label");
    nb::list values;
    for (nb::handle text : snapshot(array.attr("to_pylist")()))
        values.append(text.is_none() ? nb::none() : tagged_value(text));
    return np_fromiter(values, nb::arg("dtype") = object_type(), nb::arg("count") = length(values));
}

nb::object decode_category(nb::handle array, nb::handle type, bool untrusted) {
    // A categorical must be an Arrow dictionary with signed integer indices and plain or text
    // values.
    if (!type_is("is_dictionary", type)) invalid("type of a categorical column");
    nb::object values = type.attr("value_type");
    if (!type_is("is_signed_integer", type.attr("index_type")) || !(is_plain_type(values) || is_text_type(values)))
        invalid("type of a categorical column");
    if (untrusted && type_is("is_timestamp", values) && !values.attr("tz").is_none())
        check_time_zone(values.attr("tz"));
    // to_pandas gives a categorical Series, and .array takes its Categorical.
    return array.attr("to_pandas")().attr("array");
}

nb::object decode_column(const Source& source, nb::handle array, const std::string& kind) {
    bool untrusted = source.untrusted;
    nb::object type = array.attr("type");
    // Each kind the writer produces has its own decoder, which checks that the Arrow type fits the
    // kind.
    if (kind == "plain") return decode_plain(source, array, type);
    if (kind == "object" || kind == "object-nan") return decode_object(array, type, kind == "object-nan");
    if (kind == "category") return decode_category(array, type, untrusted);
    if (kind == "tagged") return decode_tagged(array, type);
    if (kind == "masked") {
        // The nullable pandas dtype of each Arrow type that has one.
        static const char* const names[][2] = {
            {"int8", "Int8"},   {"int16", "Int16"},   {"int32", "Int32"},   {"int64", "Int64"},
            {"uint8", "UInt8"}, {"uint16", "UInt16"}, {"uint32", "UInt32"}, {"uint64", "UInt64"},
            {"float", "Float32"}, {"double", "Float64"}, {"bool", "boolean"}};
        // Arrow names its types "float" and "double" for 32- and 64-bit floats and "bool" for
        // booleans, as the table lists them.
        std::string arrow = utf8_of(nb::str(type));
        for (const auto& pair : names)
            if (arrow == pair[0]) return pd_pandas_dtype(pair[1]).attr("__from_arrow__")(array);
        invalid("type of a nullable column");
    }
    if (kind == "string-python" || kind == "string-pyarrow") {
        if (!type_is("is_string", type) && !type_is("is_large_string", type)) invalid("type of a string column");
        // The kind, not the Arrow type, chooses the storage: "string-python" gives python storage,
        // "string-pyarrow" pyarrow storage.
        return pd_string_dtype(kind == "string-python" ? "python" : "pyarrow").attr("__from_arrow__")(array);
    }
    invalid("kind of a column");
}

// ---------------------------------------------------------------------------
// Streams, indexes and the frame.

// Whether an Arrow IPC message (its flatbuffer) is a record or dictionary
// batch with compressed buffers: their stated size, allocated on reading,
// could be any multiple of what the child wrote.
bool compressed_batch(const unsigned char* p, std::size_t n) {
    // Reads the four bytes at `at` only when all four lie within the message.
    auto u32 = [&](std::size_t at, std::uint32_t& v) {
        if (at > n || n - at < 4) return false;
        std::memcpy(&v, p + at, 4);
        return true;
    };
    // The offset of field `i` of the table at `table`, or 0 when absent; false when out of bounds.
    auto field = [&](std::size_t table, int i, std::size_t& at) {
        std::uint32_t soffset, vt;
        if (!u32(table, soffset)) return false;
        // A table begins with a signed offset back to its vtable: the vtable lies at the table's
        // position minus that value.
        std::int64_t vtable = (std::int64_t)table - (std::int32_t)soffset;
        // The vtable must hold at least its own size and the table's size, two 16-bit words.
        if (vtable < 0 || (std::size_t)vtable > n || n - (std::size_t)vtable < 4) return false;
        std::uint16_t size, off = 0;
        std::memcpy(&size, p + vtable, 2);
        if ((std::size_t)vtable + size > n) return false;
        // Field i's 16-bit offset sits at 4 + 2i in the vtable; a vtable too short for it leaves
        // off at 0, meaning absent. E.g. field 3 needs a vtable of at least 12 bytes.
        if (4 + 2 * (std::size_t)i + 2 <= size) std::memcpy(&off, p + vtable + 4 + 2 * i, 2);
        at = off ? table + off : 0;
        (void)vt;
        return true;
    };
    // Follows a 32-bit offset stored at `at`, counted from `at` itself; the target must lie inside
    // the message.
    auto follow = [&](std::size_t at, std::size_t& target) {
        std::uint32_t rel;
        if (!u32(at, rel)) return false;
        target = at + rel;
        return target < n;
    };
    std::size_t root, header_type_at, header_at, header, batch_at, compression_at;
    // The root table's offset is the message's first word; field 1 is the header type and field 2
    // the header. A read out of bounds returns true, so the message is refused as if compressed.
    if (!follow(0, root) || !field(root, 1, header_type_at) || !field(root, 2, header_at)) return true;
    if (!header_type_at || !header_at) return false;  // no header: nothing to decompress
    if (header_type_at >= n) return true;
    unsigned char header_type = p[header_type_at];
    // Type 2 is the dictionary batch and 3 the record batch; any other header type is not checked
    // here.
    if (header_type != 2 && header_type != 3) return false;  // a schema, or what the reader refuses itself
    if (!follow(header_at, header)) return true;
    std::size_t batch = header;
    if (header_type == 2) {  // a dictionary batch holds its record batch in field 1
        if (!field(header, 1, batch_at)) return true;
        if (!batch_at) return false;
        if (!follow(batch_at, batch)) return true;
    }
    // Field 3 of the record batch is its compression; the batch counts as compressed whenever that
    // field is present.
    if (!field(batch, 3, compression_at)) return true;
    return compression_at != 0;
}

nb::object read_table(nb::handle mapped, const Section& section, bool untrusted) {
    nb::object buffer = section_buffer(mapped, section);
    // When untrusted is set, each message's flatbuffer is checked before read_all decompresses
    // anything, since a compressed buffer's stated size is allocated on reading.
    if (untrusted) {
        nb::object messages = pa_message_reader.get().attr("open_stream")(buffer);
        for (;;) {
            nb::object message;
            try {
                message = messages.attr("read_next_message")();
            } catch (nb::python_error& e) {
                // read_next_message raises StopIteration at the end of the stream; other errors
                // pass through.
                if (!e.matches(PyExc_StopIteration)) throw;
                break;
            }
            Bytes flatbuffer(message.attr("metadata"));
            if (compressed_batch(reinterpret_cast<const unsigned char*>(flatbuffer.data()), flatbuffer.size()))
                invalid("compressed buffers");
        }
    }
    nb::object table = pa_open_stream(buffer).attr("read_all")();
    // Full validation checks the offsets, lengths and UTF-8 of every array before any decoder
    // touches the data.
    if (untrusted) table.attr("validate")(nb::arg("full") = true);
    return table;
}

// An int from JSON (not a bool), or the frame is invalid.
nb::object json_int(nb::handle value) {
    // Only the exact int type passes: bools (an int subclass), floats and strings are refused.
    if (!PyLong_CheckExact(value.ptr())) invalid("a number in the description");
    return nb::borrow(value);
}

// Inverts json_name: lists become tuples, recursively; dicts are refused, and other JSON values
// are names as they are.
nb::object name_from_json(nb::handle name) {
    if (PyList_Check(name.ptr())) {
        nb::list parts;
        for (nb::handle part : snapshot(name)) parts.append(name_from_json(part));
        return steal_or_throw(PySequence_Tuple(parts.ptr()));
    }
    if (PyDict_Check(name.ptr())) invalid("a name");
    return nb::borrow(name);
}

// The rows' or the columns' index from its description and the decoded level arrays.
nb::object build_index(nb::handle desc, const std::vector<nb::object>& levels, nb::handle rows) {
    if (!PyDict_Check(desc.ptr())) invalid("an index description");
    // PyDict_GetItemString returns a borrowed pointer or null; a null gives an invalid object,
    // which the check below refuses.
    nb::object names = nb::borrow(PyDict_GetItemString(desc.ptr(), "names"));
    nb::object kind = nb::borrow(PyDict_GetItemString(desc.ptr(), "kind"));
    if (!names.is_valid() || !PyList_Check(names.ptr()) || !kind.is_valid()) invalid("an index description");
    nb::list parsed;
    for (nb::handle name : snapshot(names)) parsed.append(name_from_json(name));
    if (equal(kind, nb::str("range"))) {
        // A range index has exactly one name and no level arrays.
        if (length(parsed) != 1 || !levels.empty()) invalid("a range index");
        nb::object args[3];
        const char* keys[3] = {"start", "stop", "step"};
        for (int i = 0; i < 3; ++i) {
            PyObject* v = PyDict_GetItemString(desc.ptr(), keys[i]);
            if (!v) invalid("a range index");
            args[i] = json_int(v);
        }
        nb::object index = pd_range_index(args[0], args[1], args[2], nb::arg("name") = parsed[0]);
        // The RangeIndex's length must match: e.g. start 0, stop 10, step 2 gives 5 entries, so
        // rows must be 5.
        if (!equal(int_of(nb::int_(length(index))), rows)) invalid("the length of a range index");
        return index;
    }
    // A levels index needs at least one level and exactly one name per level.
    if (!equal(kind, nb::str("levels")) || levels.empty() || length(parsed) != levels.size()) invalid("index levels");
    // One level gives a plain Index, with copy=False so that it may keep the decoded array;
    // several give a MultiIndex.
    if (levels.size() == 1) return pd_index(levels[0], nb::arg("name") = parsed[0], nb::arg("copy") = false);
    nb::list arrays;
    for (const nb::object& level : levels) arrays.append(level);
    return pd_multi_index.get().attr("from_arrays")(arrays, nb::arg("names") = parsed);
}

nb::list kinds_of(nb::handle meta, const char* key, std::size_t expected) {
    PyObject* kinds = PyDict_GetItemString(meta.ptr(), key);
    // The list of kinds must have exactly one entry per field of its stream; decode_columns checks
    // each entry.
    if (!kinds || !PyList_Check(kinds) || (std::size_t)PyList_GET_SIZE(kinds) != expected) invalid("column kinds");
    return nb::borrow<nb::list>(kinds);
}

std::vector<nb::object> decode_columns(const Source& source, nb::handle table, nb::handle kinds, std::size_t rows) {
    std::vector<nb::object> out;
    std::size_t n = length(kinds);
    for (std::size_t i = 0; i < n; ++i) {
        nb::object kind = nb::borrow(PyList_GET_ITEM(kinds.ptr(), (Py_ssize_t)i));
        if (!PyUnicode_Check(kind.ptr())) invalid("column kinds");
        // table.column(i) is a chunked array, with one chunk per record batch in the stream.
        nb::object chunks = table.attr("column")(i);
        // One chunk as it lies in the file; several joined (a copy).
        nb::object array = length(chunks.attr("chunks")) == 1 ? chunks.attr("chunk")(0) : chunks.attr("combine_chunks")();
        // Each array must have exactly rows entries: the row count for the data stream, the data
        // column count for labels.
        if (length(array) != rows) invalid("a column's length");
        out.push_back(decode_column(source, array, utf8_of(kind)));
    }
    return out;
}

}  // namespace

nb::object read_frame(nb::handle mapped, const Section& labels, const Section& data, bool untrusted) {
    nb::object table = read_table(mapped, data, untrusted);
    nb::object label_table = read_table(mapped, labels, untrusted);
    nb::object metadata = table.attr("schema").attr("metadata");
    // pyarrow gives schema metadata as a dict keyed by bytes, so the key is looked up as bytes;
    // missing metadata or a missing key is invalid.
    PyObject* text = metadata.is_none() ? nullptr : PyDict_GetItemWithError(metadata.ptr(), nb::bytes("vantorel").ptr());
    if (!text) invalid("no description");
    nb::object meta = json_loads(nb::handle(text));
    if (!PyDict_Check(meta.ptr())) invalid("the description");
    PyObject* rows_value = PyDict_GetItemString(meta.ptr(), "rows");
    PyObject* count_value = PyDict_GetItemString(meta.ptr(), "count");
    if (!rows_value || !count_value) invalid("the description");
    nb::object rows = json_int(rows_value), count = json_int(count_value);
    std::size_t n_rows = nb::cast<std::size_t>(rows), n_data = nb::cast<std::size_t>(count);
    std::size_t n_fields = length(table.attr("schema")), n_labels = length(label_table.attr("schema"));
    // Data columns cannot outnumber fields, since the rest are row index levels. The table must
    // have rows entries unless it has no fields: a frame with no columns and a 7-row RangeIndex
    // gives a zero-field table of length 0.
    if (n_data > n_fields || length(table) != (n_fields ? n_rows : 0)) invalid("the column count");
    Source source{mapped, Bytes(mapped), untrusted};
    std::vector<nb::object> columns = decode_columns(source, table, kinds_of(meta, "kinds", n_fields), n_rows);
    // Fields from count on are the row index levels, in the order encode_index appended them; the
    // first count fields remain data columns.
    std::vector<nb::object> index_levels(columns.begin() + (std::ptrdiff_t)n_data, columns.end());
    columns.resize(n_data);
    std::vector<nb::object> label_levels =
        decode_columns(source, label_table, kinds_of(meta, "label_kinds", n_labels), n_labels ? n_data : 0);
    nb::object index = build_index(nb::borrow(PyDict_GetItemString(meta.ptr(), "index")), index_levels, rows);
    nb::object column_index = build_index(nb::borrow(PyDict_GetItemString(meta.ptr(), "columns")), label_levels,
                                          nb::int_(n_data));
    nb::dict by_position;
    // Columns are keyed by position, so labels that repeat or cannot be dict keys still give one
    // column each; the real labels are set afterwards.
    for (std::size_t i = 0; i < n_data; ++i) by_position[nb::int_(i)] = columns[i];
    nb::object frame = dataframe_type()(by_position, nb::arg("index") = index, nb::arg("copy") = false);
    // This replaces the positional labels; build_index has already checked that the column index
    // has one entry per data column.
    frame.attr("columns") = column_index;
    return frame;
}

}  // namespace vantorel::library::user_code

#endif
