// Reading functions, ports and port types out of a parsed transform-graph XSD.
//
// The elements are walked with lxml's own iterators (iterchildren,
// iterdescendants with a tag), which match in C without going through
// ElementPath; each function costs a handful of calls per port.
#include "specindex.hpp"

#include <unordered_set>
#include <vector>

namespace vantorel::specindex {
namespace {

// The lxml class that marks comment nodes while comment_before walks back through siblings.
LazyAttr comment_type{"lxml.etree", "_Comment"};

LazyStr s_get{"get"}, s_getprevious{"getprevious"}, s_tag{"tag"}, s_text{"text"}, s_strip{"strip"},
    s_iterchildren{"iterchildren"}, s_iterdescendants{"iterdescendants"}, s_lower{"lower"},
    s_replace{"replace"}, s_startswith{"startswith"};
// minOccurs and maxOccurs are read as attribute text, so their default "1", the "0" that makes a
// port optional, and "unbounded" are strings too.
LazyStr s_name{"name"}, s_type{"type"}, s_group{"group"}, s_value{"value"}, s_min_occurs{"minOccurs"},
    s_max_occurs{"maxOccurs"}, s_one{"1"}, s_zero{"0"}, s_unbounded{"unbounded"}, s_port_type{"PortType"},
    s_function{"function"}, s_output{"output"}, s_notes{"notes"}, s_underscore{"_"}, s_space{" "}, s_connected_prefix{"Connected"};
LazyStr k_description{"description"}, k_input_ports{"input_ports"}, k_output_ports{"output_ports"},
    k_connection{"connection"}, k_required{"required"}, k_multiple{"multiple"}, k_result{"result"},
    v_connected{"connected"}, v_static{"static"}, v_dataframe{"DATAFRAME"}, v_string{"STRING"},
    v_resulting{"The resulting DataFrame"};
// Schema tags in lxml's braced form, matched by iterchildren and iterdescendants without a
// namespace map.
LazyStr t_appinfo{"{http://www.w3.org/2001/XMLSchema}appinfo"},
    t_sequence{"{http://www.w3.org/2001/XMLSchema}sequence"},
    t_choice{"{http://www.w3.org/2001/XMLSchema}choice"},
    t_element{"{http://www.w3.org/2001/XMLSchema}element"},
    t_simple_type{"{http://www.w3.org/2001/XMLSchema}simpleType"},
    t_restriction{"{http://www.w3.org/2001/XMLSchema}restriction"},
    t_enumeration{"{http://www.w3.org/2001/XMLSchema}enumeration"};

// Schema type names that map to a port type; any other name is a STRING port.
struct TypeName {
    // Compared as exact text with the schema type name of a port.
    const char* schema_name;
    LazyStr port_type;
};
// Scanned in order by port_type_of. For example, 'StaticIntegerPort' gives INTEGER, while a name
// missing from the table, such as 'StaticDatePort', falls through to STRING.
TypeName type_table[] = {
    {"ConnectedDataFramePort", LazyStr{"DATAFRAME"}},
    {"StaticColumnNamePort", LazyStr{"COLUMN_NAME"}},
    {"StaticColumnNameOrListPort", LazyStr{"COLUMN_NAME_OR_LIST"}},
    {"StaticListPort", LazyStr{"LIST"}},
    {"StaticFloatPort", LazyStr{"FLOAT"}},
    {"StaticIntegerPort", LazyStr{"INTEGER"}},
    {"StaticBooleanPort", LazyStr{"BOOLEAN"}},
    {"StaticStringPort", LazyStr{"STRING"}},
    {"DataFrame", LazyStr{"DATAFRAME"}},
    {"Image", LazyStr{"IMAGE"}},
    {"String", LazyStr{"STRING"}},
    {"Float", LazyStr{"FLOAT"}},
    {"Integer", LazyStr{"INTEGER"}},
    {"Boolean", LazyStr{"BOOLEAN"}},
    {"List", LazyStr{"LIST"}},
    {"Json", LazyStr{"JSON"}},
    {"Dict", LazyStr{"JSON"}},
};

// Descriptions that the catalogue fixes whatever the schema's enumeration says.
struct FixedType {
    LazyStr word;
    LazyStr description;
};
// Applied after the schema's own PortType enumeration: each of these words either has its
// description overwritten or is added when the schema lacks it.
FixedType fixed_types[] = {
    {LazyStr{"DATAFRAME"}, LazyStr{"A pandas DataFrame"}},
    {LazyStr{"COLUMN_NAME"}, LazyStr{"A string representing a column name"}},
    {LazyStr{"COLUMN_NAME_OR_LIST"}, LazyStr{"A column name or a list of column names"}},
    {LazyStr{"LIST"}, LazyStr{"A list of values (comma-separated string)"}},
    {LazyStr{"FLOAT"}, LazyStr{"A floating-point number"}},
    {LazyStr{"INTEGER"}, LazyStr{"An integer number"}},
    {LazyStr{"BOOLEAN"}, LazyStr{"A boolean value (true/false)"}},
    {LazyStr{"STRING"}, LazyStr{"A string value"}},
    {LazyStr{"JSON"}, LazyStr{"A JSON object or list"}},
};

// Raises through the pending Python error, for example on an unhashable key.
void set_item(nb::handle dict, nb::handle key, nb::handle value) {
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0) throw_error_already_set();
}

// Calls `fn` with each item of an iterator, each held by a strong reference.
template <typename F>
void for_each(nb::handle iterable, F&& fn) {
    nb::object it = steal_or_throw(PyObject_GetIter(iterable.ptr()));
    while (PyObject* item = PyIter_Next(it.ptr())) fn(nb::steal(item));
    // A null from PyIter_Next means either the end or an error; this check tells the two apart
    // after the loop.
    if (PyErr_Occurred()) throw_error_already_set();
}

// The first item of an iterable, or None.
nb::object first_of(nb::handle iterable) {
    // PyObject_GetIter also checks the type: PyIter_Next needs a real iterator.
    nb::object it = steal_or_throw(PyObject_GetIter(iterable.ptr()));
    PyObject* item = PyIter_Next(it.ptr());
    // Null with no error set means the iterable was empty.
    if (!item) {
        if (PyErr_Occurred()) throw_error_already_set();
        return nb::none();
    }
    return nb::steal(item);
}

// The first direct child with that tag, or None.
nb::object first_child(nb::handle element, nb::handle tag) {
    return first_of(call_method(element, s_iterchildren, tag));
}

// The \w class of the marker: a letter or digit as CPython's Unicode tables see it, or an
// underscore.
bool is_word_char(Py_UCS4 ch) { return Py_UNICODE_ISALNUM(ch) || ch == '_'; }

// The word of the first "(Semantic: WORD)" marker in the text, or None; the
// classes are those of the re module for str patterns (\s and \w in Unicode).
nb::object semantic_marker(nb::handle text) {
    // Anything but str is refused with a TypeError before any character is read.
    if (!PyUnicode_Check(text.ptr()))
        raise_error(PyExc_TypeError, "expected string or bytes-like object, got '%s'",
                    Py_TYPE(text.ptr())->tp_name);
    static constexpr char prefix[] = "(Semantic:";
    constexpr Py_ssize_t prefix_length = sizeof(prefix) - 1;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    const int kind = PyUnicode_KIND(text.ptr());
    const void* data = PyUnicode_DATA(text.ptr());
    auto at = [&](Py_ssize_t i) { return PyUnicode_READ(kind, data, i); };
    // Tries each start position in turn; the bound stops once the prefix can no longer fit in the
    // rest of the text.
    for (Py_ssize_t i = 0; i + prefix_length <= n; ++i) {
        Py_ssize_t k = 0;
        while (k < prefix_length && at(i + k) == (Py_UCS4)(unsigned char)prefix[k]) ++k;
        if (k < prefix_length) continue;
        Py_ssize_t j = i + prefix_length;
        while (j < n && Py_UNICODE_ISSPACE(at(j))) ++j;
        const Py_ssize_t start = j;
        while (j < n && is_word_char(at(j))) ++j;
        // \s and \w never overlap, so no backtracking could find another match here.
        if (j > start && j < n && at(j) == ')')
            return steal_or_throw(PyUnicode_Substring(text.ptr(), start, j));
    }
    return nb::none();
}

// The result port: what the function's appinfo declares in <output name=.. type=..>,
// a DataFrame named "result" when it declares nothing.
nb::object output_ports(nb::handle appinfo) {
    // The defaults give {'result': {'type': 'DATAFRAME', 'description': 'The resulting
    // DataFrame'}}.
    nb::object name = nb::borrow(k_result.get()), type = nb::borrow(v_dataframe.get()),
               description = nb::borrow(v_resulting.get());
    nb::object output = first_child(appinfo, s_output);
    if (!output.is_none()) {
        nb::object declared_name = call_method(output, s_get, s_name);
        nb::object declared_type = call_method(output, s_get, s_type);
        // An empty or missing name attribute keeps 'result'.
        if (truthy(declared_name)) name = declared_name;
        // Any other declared type gets a description from its lowered word. For example, type
        // 'IMAGE' gives 'The resulting image'. Only the exact text 'DATAFRAME' keeps the default
        // description.
        if (truthy(declared_type) && !equal(declared_type, v_dataframe)) {
            type = declared_type;
            description = steal_or_throw(
                PyUnicode_FromFormat("The resulting %S", call_method(declared_type, s_lower).ptr()));
        }
    }
    nb::dict result;
    set_item(result, s_type, type);
    set_item(result, k_description, description);
    nb::dict ports;
    // A dict holding a single port, keyed by its name.
    set_item(ports, name, result);
    return ports;
}

// The spec of one port element, or None when it lacks a name or a type.
nb::object port_spec(nb::handle element, nb::object& port_name) {
    // port_name is set before any early return, so the caller always receives the element's name
    // attribute, even when the spec is None.
    port_name = call_method(element, s_get, s_name);
    nb::object type_ref = call_method(element, s_get, s_type);
    // When the attributes are absent these defaults apply, matching XSD's own default of one
    // occurrence.
    nb::object min_occurs = call_method(element, s_get, s_min_occurs, s_one);
    nb::object max_occurs = call_method(element, s_get, s_max_occurs, s_one);
    // A port without a name or a type is skipped by input_ports.
    if (!truthy(port_name) || !truthy(type_ref)) return nb::none();

    nb::object port_type = port_type_of(type_ref);
    // Both the table type and the connection come from the same schema type name.
    bool connected = truthy(is_connected_port(type_ref));
    nb::object description = comment_before(element);
    bool described = truthy(description);
    if (described) {
        // A marker overrides the table type. For example, a comment 'Key column (Semantic:
        // COLUMN_NAME)' above a StaticStringPort element makes the type COLUMN_NAME.
        nb::object marker = semantic_marker(description);
        // A marked word is taken as written; \w+ holds no blanks to strip.
        if (!marker.is_none()) port_type = marker;
    } else {
        // For example, port 'sheet' without a comment is described as 'The sheet parameter'.
        description = steal_or_throw(PyUnicode_FromFormat("The %S parameter", port_name.ptr()));
    }

    nb::dict spec;
    set_item(spec, s_type, port_type);
    set_item(spec, k_description, description);
    set_item(spec, k_connection, connected ? v_connected.get() : v_static.get());
    // Only the exact text "0" makes a port optional, so an absent minOccurs, "1" or "2" all give
    // required.
    set_item(spec, k_required, rich_compare(min_occurs, s_zero, Py_NE) ? Py_True : Py_False);
    // 'multiple' is added only for unbounded ports; for any other port the key is absent rather
    // than False.
    if (equal(max_occurs, s_unbounded)) set_item(spec, k_multiple, Py_True);
    return spec;
}

nb::object input_ports(nb::handle complex_type) {
    nb::dict ports;
    // Only the first sequence child is read; a complexType without one has no input ports.
    nb::object sequence = first_child(complex_type, t_sequence);
    if (sequence.is_none()) return ports;

    // Direct elements first, then those of each choice, choice by choice.
    std::vector<nb::object> elements;
    // Elements of choices nested inside a choice are not collected.
    for_each(call_method(sequence, s_iterchildren, t_element),
             [&](nb::object e) { elements.push_back(std::move(e)); });
    for_each(call_method(sequence, s_iterchildren, t_choice), [&](nb::object choice) {
        for_each(call_method(choice, s_iterchildren, t_element),
                 [&](nb::object e) { elements.push_back(std::move(e)); });
    });
    for (const nb::object& element : elements) {
        nb::object name;
        nb::object spec = port_spec(element, name);
        // A repeated name keeps its first position and takes the later spec.
        if (!spec.is_none()) set_item(ports, name, spec);
    }
    return ports;
}

}  // namespace

// Looks up the table by exact text. A non-str name matches no entry but must still be hashable.
nb::object port_type_of(nb::handle complex_type_name) {
    PyObject* name = complex_type_name.ptr();
    if (PyUnicode_Check(name)) {
        for (TypeName& entry : type_table)
            if (equals_text(complex_type_name, entry.schema_name))
                return nb::borrow(entry.port_type.get());
    } else if (PyObject_Hash(name) == -1) {
        throw_error_already_set();  // an unhashable key fails as a dict lookup would
    }
    return nb::borrow(v_string.get());
}

nb::object is_connected_port(nb::handle complex_type_name) {
    PyObject* name = complex_type_name.ptr();
    bool connected;
    if (PyUnicode_Check(name)) {
        // A direction of -1 tests the prefix at the start. For example, 'ConnectedDataFramePort'
        // is connected while 'StaticListPort' is not.
        Py_ssize_t r = PyUnicode_Tailmatch(name, s_connected_prefix.get().ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (r < 0) throw_error_already_set();
        // 'DataFrame' and 'Image' count as connected even without the prefix.
        connected = r == 1 || equals_text(complex_type_name, "DataFrame") || equals_text(complex_type_name, "Image");
    } else {
        // A non-str name is judged by its own startswith and == methods.
        connected = truthy(call_method(complex_type_name, s_startswith, s_connected_prefix)) ||
                    equal(complex_type_name, nb::str("DataFrame")) ||
                    equal(complex_type_name, nb::str("Image"));
    }
    return nb::bool_(connected);
}

nb::object comment_before(nb::handle element) {
    // Walks back through the element's preceding siblings.
    nb::object node = call_method(element, s_getprevious);
    // lxml gives every node but a comment a tag, so this loop turns at most
    // once there; other objects may chain back to themselves.
    std::vector<nb::object> visited;
    // seen detects a cycle by address. visited keeps every seen node alive, so a freed node's
    // address cannot be reused by a new object and mistaken for a repeat.
    std::unordered_set<PyObject*> seen;
    while (!node.is_none()) {
        int is_comment = PyObject_IsInstance(node.ptr(), comment_type.get().ptr());
        if (is_comment < 0) throw_error_already_set();
        // Only the nearest comment counts, and its text is stripped.
        if (is_comment) return call_method(node.attr(s_text), s_strip);
        // A node with a tag ends the search, so the comment must come before the element with only
        // tagless nodes between them.
        if (!node.attr(s_tag).is_none()) return nb::none();
        if (!seen.insert(node.ptr()).second) return nb::none();
        visited.push_back(node);
        // Lets a pending signal, such as Ctrl-C, interrupt a long chain.
        if (PyErr_CheckSignals() < 0) throw_error_already_set();
        node = call_method(node, s_getprevious);
    }
    return nb::none();
}

nb::object extract_function(nb::handle complex_type, nb::handle /*root*/) {
    // The first appinfo in document order anywhere under the complexType, not only among its
    // direct children.
    nb::object appinfo = first_of(call_method(complex_type, s_iterdescendants, t_appinfo));
    if (appinfo.is_none()) return nb::none();
    nb::object function = first_child(appinfo, s_function);
    if (function.is_none()) return nb::none();
    nb::object name = call_method(function, s_get, s_name);
    // A function element with an empty or missing name does not declare a node function.
    if (!truthy(name)) return nb::none();

    nb::object description = comment_before(complex_type);
    nb::object group = call_method(function, s_get, s_group);
    nb::object notes_element = first_child(appinfo, s_notes);
    // An empty notes element has None text and is left out below.
    nb::object notes = notes_element.is_none() ? nb::none() : notes_element.attr(s_text);
    nb::object ports = input_ports(complex_type);

    nb::dict spec;
    // For example, a function 'unpivot' with no comment before its complexType is described as
    // 'Function unpivot'.
    if (!truthy(description))
        description = steal_or_throw(PyUnicode_FromFormat("Function %S", name.ptr()));
    set_item(spec, k_description, description);
    set_item(spec, k_input_ports, ports);
    set_item(spec, k_output_ports, output_ports(appinfo));
    // group and notes are added only when they are non-empty.
    if (truthy(group)) set_item(spec, s_group, group);
    if (truthy(notes)) set_item(spec, s_notes, notes);

    nb::dict result;
    // Returned as {name: spec} so that the caller can merge it into the catalogue's functions
    // dict.
    set_item(result, name, spec);
    return result;
}

nb::object extract_types(nb::handle root) {
    nb::dict types;
    for_each(call_method(root, s_iterchildren, t_simple_type), [&](nb::object simple_type) {
        // Only direct children of the root named PortType are read; every other simpleType is
        // ignored.
        if (!equal(call_method(simple_type, s_get, s_name), s_port_type)) return;
        nb::object restriction = first_child(simple_type, t_restriction);
        if (restriction.is_none()) return;
        for_each(call_method(restriction, s_iterchildren, t_enumeration), [&](nb::object enumeration) {
            nb::object value = call_method(enumeration, s_get, s_value);
            if (!truthy(value)) return;
            // For example, 'COLUMN_NAME' becomes 'column name', which gives the description 'A
            // column name value'.
            nb::object words = call_method(call_method(value, s_lower), s_replace, s_underscore, s_space);
            nb::dict record;
            set_item(record, k_description,
                     steal_or_throw(PyUnicode_FromFormat("A %S value", words.ptr())));
            // A repeated enumeration value overwrites the earlier record.
            set_item(types, value, record);
        });
    });
    for (FixedType& fixed : fixed_types) {
        // An existing record keeps its entry but has its description replaced. For example,
        // COLUMN_NAME's 'A column name value' becomes 'A string representing a column name'. Words
        // outside the fixed list keep their generated text.
        PyObject* existing = PyDict_GetItemWithError(types.ptr(), fixed.word.get().ptr());
        if (existing) {
            nb::object record = nb::borrow(existing);
            if (PyObject_SetItem(record.ptr(), k_description.get().ptr(), fixed.description.get().ptr()) < 0)
                throw_error_already_set();
        } else {
            // A null result can mean either an absent key or a failed lookup; only the failure
            // raises.
            if (PyErr_Occurred()) throw_error_already_set();
            nb::dict record;
            set_item(record, k_description, fixed.description);
            set_item(types, fixed.word, record);
        }
    }
    return types;
}

void register_reader(nb::module_& m) {
    // Each reader function is also exposed to Python under its underscore-prefixed name.
    def(m, "_extract_port_type_from_complex_type", port_type_of, {{"complex_type_name", "str"}}, "str",
        "The port type word of a schema type name; names not in the table are STRING.");
    def(m, "_is_connected_port", is_connected_port, {{"complex_type_name", "str"}}, "bool",
        "Whether ports of this schema type take upstream data rather than a fixed value.");
    def(m, "_extract_comment_before_element", comment_before, {{"element", "etree._Element"}},
        "Optional[str]", "The stripped text of the comment right before the element, or None.");
    def(m, "_extract_function_from_complex_type", extract_function,
        {{"complex_type", "etree._Element"}, {"root", "etree._Element"}}, "Optional[Dict[str, Any]]",
        "{name: function spec} for a complexType that declares a node function, else None.");
    def(m, "_extract_types_from_xsd", extract_types, {{"root", "etree._Element"}}, "Dict[str, Any]",
        "The port types of the schema's PortType enumeration and the fixed ones, with descriptions.");
}

}  // namespace vantorel::specindex
