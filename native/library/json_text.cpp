/*
 * Produces the text json.dumps would give for a dict given as key/value pairs. When every key is
 * an exact str and every value an exact None, bool, str, int or float, write_pairs builds the text
 * directly in a std::string, using write_text for keys and write_scalar for values. As soon as one
 * entry falls outside that set, it returns false and the partial text is dropped; a dict built
 * from the pairs then goes to json.dumps instead. The ", " and ": " separators, ASCII-only
 * escaping and NaN spellings follow json.dumps with its default options.
 */
#include "json_text.hpp"

#include <cmath>
#include <string>

namespace vantorel::library {
namespace {

LazyAttr json_dumps{"json", "dumps"};

// A str as JSON text with every non-ASCII character escaped (ensure_ascii).
void write_text(std::string& out, PyObject* text) {
    static const char hex[] = "0123456789abcdef";
    auto escape = [&](unsigned code) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += hex[(code >> shift) & 0xF];
    };
    out += '"';
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20 || (c > 0x7E && c <= 0xFFFF)) {
                    escape(c);
                } else if (c > 0xFFFF) {
                    c -= 0x10000;
                    escape(0xD800 | (c >> 10));
                    escape(0xDC00 | (c & 0x3FF));
                } else {
                    out += (char)c;
                }
        }
    }
    out += '"';
}

// Writes a scalar of an exact built-in type; false for anything json.dumps
// itself should handle (subclasses, other types).
bool write_scalar(std::string& out, PyObject* value) {
    // None, True and False are singletons, so identity comparison is enough; bool values never
    // reach the exact-int branch.
    if (value == Py_None) {
        out += "null";
    } else if (value == Py_True) {
        out += "true";
    } else if (value == Py_False) {
        out += "false";
    } else if (PyUnicode_CheckExact(value)) {
        write_text(out, value);
    } else if (PyLong_CheckExact(value)) {
        // str() gives the full decimal digits of an int of any size; a failure there propagates as
        // a Python error.
        nb::object text = steal_or_throw(PyObject_Str(value));
        out += PyUnicode_AsUTF8(text.ptr());
    } else if (PyFloat_CheckExact(value)) {
        double v = PyFloat_AS_DOUBLE(value);
        // Without allow_nan=False, json.dumps also writes these bare non-JSON words.
        if (std::isnan(v)) {
            out += "NaN";
        } else if (std::isinf(v)) {
            out += v > 0 ? "Infinity" : "-Infinity";
        } else {
            // Repr formatting with a forced ".0" gives the shortest round-tripping text, so 1.0
            // prints as "1.0", not "1". The buffer comes from PyMem and is freed once it has been
            // copied.
            char* text = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
            if (!text) throw_error_already_set();
            out += text;
            PyMem_Free(text);
        }
    } else {
        return false;
    }
    return true;
}

nb::object text_object(const std::string& text) {
    return steal_or_throw(PyUnicode_DecodeUTF8(text.data(), (Py_ssize_t)text.size(), "strict"));
}

// {key: value, ...} as json.dumps writes it, when every key is a str and every
// value an exact built-in scalar; false otherwise.
bool write_pairs(std::string& out, const Pairs& pairs) {
    out += "{";
    bool first = true;
    for (const auto& [key, value] : pairs) {
        // Returning here leaves a half-written object in out; the caller discards it.
        if (!PyUnicode_CheckExact(key.ptr())) return false;
        if (!first) out += ", ";
        first = false;
        write_text(out, key.ptr());
        out += ": ";
        if (!write_scalar(out, value.ptr())) return false;
    }
    out += "}";
    return true;
}

}  // namespace

// json itself writes what write_pairs does not.
nb::object dumps_pairs(const Pairs& pairs) {
    std::string out;
    // On the fallback path, a repeated key keeps its first position but its last value, as dict
    // assignment does.
    if (write_pairs(out, pairs)) return text_object(out);
    nb::dict d;
    for (const auto& [key, value] : pairs) d[key] = value;
    return json_dumps(d);
}

}  // namespace vantorel::library
