// File names and format words of downloads, and URLs made fit for logs.
#include "fetcher.hpp"

#include <memory>

namespace vantorel::fetcher {
namespace {

LazyAttr unquote{"urllib.parse", "unquote"};
LazyAttr urlparse{"urllib.parse", "urlparse"};
LazyAttr urlsplit{"urllib.parse", "urlsplit"};
LazyAttr urljoin{"urllib.parse", "urljoin"};

void require_str(nb::handle value, const char* what) {
    if (!PyUnicode_Check(value.ptr()))
        raise_error(PyExc_TypeError, "%s must be str, not %s", what, Py_TYPE(value.ptr())->tp_name);
}

// The code points of a str, owned.
struct CodePoints {
    // PyUnicode_AsUCS4Copy allocates with PyMem_Malloc, so PyMem_Free releases the buffer.
    std::unique_ptr<Py_UCS4, decltype(&PyMem_Free)> data{nullptr, &PyMem_Free};
    Py_ssize_t size = 0;

    explicit CodePoints(nb::handle text) {
        size = PyUnicode_GetLength(text.ptr());
        if (size < 0) throw_error_already_set();
        data.reset(PyUnicode_AsUCS4Copy(text.ptr()));
        if (!data) throw_error_already_set();
    }
    // No bounds check; callers keep i below size.
    Py_UCS4 operator[](Py_ssize_t i) const { return data.get()[i]; }
};

// Case-insensitive equality with a lower-case ASCII letter, as Python's regular
// expressions see it: the dotted and dotless I also match "i".
bool same_letter(Py_UCS4 c, char lower) {
    // Only ASCII letters are folded, e.g. 'F' becomes 'f'; U+0130 and U+0131 match only 'i'.
    if (c >= 'A' && c <= 'Z') c += 32;
    if (lower == 'i' && (c == 0x130 || c == 0x131)) return true;
    return c == (Py_UCS4)lower;
}

// Case-insensitive match of the lower-case ASCII word `word` at position i.
bool matches_at(const CodePoints& s, Py_ssize_t i, const char* word) {
    for (; *word; ++word, ++i)
        if (i >= s.size || !same_letter(s[i], *word)) return false;
    return true;
}

// A semicolon ends a name, so 'attachment; filename=data.csv; size=3' yields "data.csv".
bool ends_name(Py_UCS4 c) { return c == '"' || c == '\'' || c == ';' || Py_UNICODE_ISSPACE(c); }

Py_ssize_t name_run(const CodePoints& s, Py_ssize_t start) {
    Py_ssize_t end = start;
    while (end < s.size && !ends_name(s[end])) ++end;
    return end - start;
}

// Start and length of the file name in a Content-Disposition value, or -1.
// Accepts filename=x, filename="x", filename*=UTF-8''x, whichever comes first.
std::pair<Py_ssize_t, Py_ssize_t> find_disposition_name(const CodePoints& s) {
    static const char prefix[] = "filename";
    // Example: in 'attachment; filename="r.csv"', "filename" matches at 12, '=' is at 20, the
    // quote at 21 is skipped, and the run from 22 stops at the closing quote, giving {22, 5}.
    for (Py_ssize_t i = 0; i + 8 < s.size; ++i) {
        if (!matches_at(s, i, prefix)) continue;
        Py_ssize_t p = i + 8;
        // The optional '*' lets the same scan find the extended filename* parameter.
        if (p < s.size && s[p] == '*') ++p;
        if (p >= s.size || s[p] != '=') continue;
        ++p;
        if (p < s.size && (s[p] == '"' || s[p] == '\'')) ++p;
        if (matches_at(s, p, "utf-8''")) {
            Py_ssize_t n = name_run(s, p + 7);
            if (n > 0) return {p + 7, n};
        }
        // An empty value gives n == 0 and the scan moves on to a later occurrence.
        Py_ssize_t n = name_run(s, p);
        if (n > 0) return {p, n};
    }
    return {-1, 0};
}

nb::object text_slice(nb::handle text, Py_ssize_t start, Py_ssize_t length) {
    return steal_or_throw(PyUnicode_Substring(text.ptr(), start, start + length));
}

}  // namespace

// The slice comes from the original str; unquote decodes percent escapes as UTF-8, bad bytes
// becoming replacement characters, e.g. filename*=UTF-8''r%C3%A9.csv gives "ré.csv".
nb::object filename_from_content_disposition(nb::handle header) {
    if (header.is_none()) return nb::none();
    require_str(header, "header");
    CodePoints s(header);
    if (s.size == 0) return nb::none();
    auto [start, length] = find_disposition_name(s);
    if (start < 0) return nb::none();
    return unquote(text_slice(header, start, length), nb::arg("encoding") = "utf-8",
                   nb::arg("errors") = "replace");
}

nb::object filename_from_url(nb::handle url) {
    require_str(url, "url");
    nb::object path = urlparse(url).attr("path");
    nb::object trimmed = path.attr("rstrip")("/");
    if (!truthy(trimmed)) return nb::none();
    nb::object last = trimmed.attr("rsplit")("/", 1)[nb::int_(-1)];
    if (!contains(last, nb::str("."))) return nb::none();
    return sanitize_filename(last);
}

nb::object infer_extension(nb::handle content_type) {
    if (content_type.is_none()) return nb::str(".csv");
    require_str(content_type, "content_type");
    if (PyUnicode_GetLength(content_type.ptr()) == 0) return nb::str(".csv");
    // Parameters are dropped and case folded: "Text/CSV; charset=utf-8" becomes "text/csv", hence
    // ".csv".
    nb::object media = content_type.attr("split")(";", 1)[0].attr("strip")().attr("lower")();
    nb::object table = module_attr(module_name, "_CONTENT_TYPE_MAP");
    nb::object found = table.attr("get")(media);
    return found.is_none() ? nb::object(nb::str(".csv")) : found;
}

nb::object format_word(nb::handle name) {
    require_str(name, "name");
    Py_ssize_t size = PyUnicode_GetLength(name.ptr());
    Py_ssize_t dot = PyUnicode_FindChar(name.ptr(), '.', 0, size, -1);
    if (dot == -2) throw_error_already_set();
    // The search runs from the end, so "report.tar.gz" gives "GZ"; a leading dot (".env") or
    // trailing dot ("data.") gives "CSV".
    if (dot <= 0 || dot == size - 1) return nb::str("CSV");
    return text_slice(name, dot + 1, size - dot - 1).attr("upper")();
}

// rpartition on '@' drops user information ("user:pw@host" keeps "host"), and query and fragment
// are never appended; text urlsplit rejects with ValueError becomes "<invalid URL>", and a URL
// without scheme or host reduces to its path.
nb::object redact_url(nb::handle url) {
    nb::object text = str_of(url);
    nb::object parts;
    try {
        parts = urlsplit(text);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return nb::str("<invalid URL>");
    }
    nb::object netloc = parts.attr("netloc").attr("rpartition")("@")[2];
    nb::object scheme = parts.attr("scheme");
    nb::object path = parts.attr("path");
    if (truthy(scheme) || truthy(netloc)) {
        nb::object prefix = truthy(scheme) ? nb::object(scheme + nb::str("://")) : nb::object(nb::str("//"));
        return prefix + netloc + path;
    }
    return path;
}

// Called by requests as the response hook download.cpp installs; the Location is resolved against
// the response URL, so relative redirects pass, and a target of another scheme raises ValueError,
// which ends the request.
nb::object check_redirect(nb::handle response, nb::dict) {
    // A response without is_redirect counts as no redirect.
    if (!truthy(getattr_or(response, "is_redirect", nb::bool_(false)))) return nb::none();
    nb::object location = response.attr("headers").attr("get")("location");
    if (location.is_none()) return nb::none();
    nb::object target = urljoin(str_of(response.attr("url")), str_of(location));
    nb::object scheme = urlsplit(target).attr("scheme").attr("lower")();
    if (!equals_text(scheme, "http") && !equals_text(scheme, "https")) {
        nb::object shown = redact_url(target);
        raise_error(PyExc_ValueError, "Redirect refused: only http and https URLs are downloaded (%U).",
                    shown.ptr());
    }
    return nb::none();
}

void register_naming(nb::module_& m) {
    def(m, "_filename_from_content_disposition", filename_from_content_disposition,
        {{"header", "str"}}, "Optional[str]",
        "File name from a Content-Disposition value (plain or extended parameter), "
        "percent-decoded, or None.");
    def(m, "_filename_from_url", filename_from_url, {{"url", "str"}}, "Optional[str]",
        "Sanitised last segment of the URL's path when it holds a dot, else None.");
    def(m, "_infer_extension", infer_extension, {{"content_type", "Optional[str]"}}, "str",
        "File extension for a Content-Type value; '.csv' for a missing or unlisted type.");
    def(m, "_format_word", format_word, {{"name", "str"}}, "str",
        "Format word of a file name: its extension upper-cased, 'CSV' without one.");
    def(m, "_redact_url", redact_url, {{"url", "str"}}, "str",
        "The URL without user information, query and fragment.");
    // The var-keyword parameter takes the keyword arguments requests passes to each hook.
    def(m, "_check_redirect", check_redirect,
        {{"response", "requests.Response"}, Param::var_keyword("kwargs")}, "None",
        "Response hook: refuses a redirect to a scheme other than http or https.");
}

}  // namespace vantorel::fetcher
