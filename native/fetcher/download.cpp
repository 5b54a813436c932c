// Streaming one URL to a file under the size cap, and downloading a spec's URL inputs.
#include "fetcher.hpp"

namespace vantorel::fetcher {
namespace {

Logger log{"vantorel.fetcher"};
LazyAttr requests_get{"requests", "get"};
LazyAttr urlsplit{"urllib.parse", "urlsplit"};
LazyAttr path_type{"pathlib", "Path"};

constexpr long long chunk_size = 8192;
constexpr int max_name_attempts = 10000;

void require_web_url(nb::handle url) {
    if (!PyUnicode_Check(url.ptr()))
        raise_error(PyExc_TypeError, "url must be str, not %s", Py_TYPE(url.ptr())->tp_name);
    nb::object scheme = urlsplit(url).attr("scheme").attr("lower")();
    if (!equals_text(scheme, "http") && !equals_text(scheme, "https")) {
        nb::object shown = redact_url(url);
        raise_error(PyExc_ValueError, "Only http and https URLs can be downloaded: %U", shown.ptr());
    }
}

long long max_download_size() {
    return as_long_long(module_attr(module_name, "MAX_DOWNLOAD_SIZE"));
}

// A name the workspace keeps for itself; a download never takes one.
bool is_reserved(nb::handle name, nb::handle reserved) {
    return contains(reserved, name.attr("casefold")());
}

// "name.ext" for attempt 0, then "name_1.ext", "name_2.ext", ...
nb::object candidate_name(nb::handle name, int attempt) {
    if (attempt == 0) return nb::borrow(name);
    Py_ssize_t size = PyUnicode_GetLength(name.ptr());
    Py_ssize_t dot = PyUnicode_FindChar(name.ptr(), '.', 0, size, -1);
    if (dot == -2) throw_error_already_set();
    if (dot <= 0) dot = size;
    nb::object stem = steal_or_throw(PyUnicode_Substring(name.ptr(), 0, dot));
    nb::object ext = steal_or_throw(PyUnicode_Substring(name.ptr(), dot, size));
    return steal_or_throw(PyUnicode_FromFormat("%U_%d%U", stem.ptr(), attempt, ext.ptr()));
}

struct Target {
    nb::object path;  // folder / name: what is returned
    nb::object name;  // the file's name in the held folder: what is written and deleted
    nb::object file;
};

// Creates a new file for the download in the held folder: never one of the
// workspace's own names, never an existing file (a taken name gets a numbered
// variant). The name is a single component, created exclusively from the
// folder's descriptor, so that a link at that name, dangling or not, counts as
// taken and is never followed, whatever happens to the folder's path meanwhile.
Target create_target(nb::handle folder, nb::handle held, nb::handle name, nb::handle reserved) {
    for (int attempt = 0; attempt < max_name_attempts; ++attempt) {
        nb::object candidate = candidate_name(name, attempt);
        if (is_reserved(candidate, reserved)) continue;
        try {
            nb::object file = held.attr("create")(candidate);
            return {steal_or_throw(PyNumber_TrueDivide(folder.ptr(), candidate.ptr())), candidate, file};
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_FileExistsError)) throw;
        }
    }
    raise_error(PyExc_FileExistsError, "No free file name for download '%U'.", name.ptr());
}

// Removes the download's file, whatever error is pending.
void remove_file(nb::handle held, const Target& target) {
    nb::error_scope scope;
    PyObject* removed = PyObject_CallMethod(held.ptr(), "unlink", "O", target.name.ptr());
    Py_XDECREF(removed);
    PyErr_Clear();
}

// Streams the body into the open file; false when it grew past the cap.
bool stream_body(nb::handle response, nb::handle file, long long cap, long long& count) {
    nb::object chunks = response.attr("iter_content")(nb::arg("chunk_size") = chunk_size);
    nb::object it = steal_or_throw(PyObject_GetIter(chunks.ptr()));
    nb::object write = file.attr("write");
    while (true) {
        nb::object chunk = nb::steal(PyIter_Next(it.ptr()));
        if (!chunk) {
            if (PyErr_Occurred()) throw_error_already_set();
            return true;
        }
        count += (long long)length(chunk);
        if (count > cap) return false;
        write(chunk);
    }
}

nb::object choose_name(nb::handle filename, nb::handle url, nb::handle headers) {
    nb::object name = nb::borrow(filename);
    if (!name.is_none() && truthy(name)) return name;
    name = filename_from_content_disposition(headers.attr("get")("Content-Disposition"));
    if (!name.is_none() && truthy(name)) return name;
    name = filename_from_url(url);
    if (!name.is_none() && truthy(name)) return name;
    return nb::str("url_data") + infer_extension(headers.attr("get")("Content-Type"));
}

nb::object exception_text(nb::python_error& e, nb::handle url) {
    PyObject* text = PyObject_Str(e.value().ptr());
    if (!text) {
        PyErr_Clear();
        return nb::str("<unprintable error>");
    }
    nb::object message = nb::steal(text);
    // Error texts of the HTTP client quote the URL; keep its secrets out of the log.
    if (PyUnicode_Check(url.ptr()) && PyUnicode_GetLength(url.ptr()) > 0)
        message = message.attr("replace")(url, redact_url(url));
    return message;
}

// Streams `url` into a new file of the held folder `held` (whose path is `folder`).
nb::object download_into(nb::handle url, nb::handle folder, nb::handle held, nb::handle filename,
                         nb::handle timeout) {
    // None stands for the default pair, so a download never waits without limit.
    nb::object limits = timeout.is_none() ? nb::object(nb::make_tuple(30, 120)) : nb::borrow(timeout);
    nb::dict hooks;
    hooks["response"] = module_attr(module_name, "_check_redirect");
    nb::object response = requests_get(url, nb::arg("stream") = true, nb::arg("timeout") = limits,
                                       nb::arg("hooks") = hooks);
    long long count = 0;
    bool within_cap = false;
    Target target;
    nb::object word;
    closing(response, [&] {
        response.attr("raise_for_status")();
        nb::object headers = response.attr("headers");
        nb::object name = sanitize_filename(choose_name(filename, url, headers));
        word = format_word(name);
        long long cap = max_download_size();
        target = create_target(folder, held, name, workspace_own_names());
        try {
            within_cap = closing(target.file, [&] { return stream_body(response, target.file, cap, count); });
        } catch (...) {
            // A download cut short leaves no partial file behind.
            remove_file(held, target);
            throw;
        }
    });
    if (!within_cap) {
        remove_file(held, target);
        long long limit_mb = max_download_size() / 1048576;
        raise_error(PyExc_ValueError, "Download exceeds %lldMB limit.", limit_mb);
    }
    log.info("Downloaded %s -> %s (%d bytes, format=%s)", redact_url(url), target.path, count, word);
    return nb::make_tuple(target.path, word);
}

}  // namespace

nb::object fetch_url(nb::handle url, nb::handle dest_dir, nb::handle filename, nb::handle timeout) {
    require_web_url(url);
    nb::object folder = safe_path(path_type(dest_dir));
    // Written into from its descriptor, held open for the whole download.
    nb::object held = hold_folder(folder, folder, true);
    return closing(held, [&] { return download_into(url, folder, held, filename, timeout); });
}

nb::object fetch_inputs(nb::handle inputs, nb::handle workspace_path) {
    long long count = 0;
    nb::object it = steal_or_throw(PyObject_GetIter(inputs.ptr()));
    while (true) {
        nb::object record = nb::steal(PyIter_Next(it.ptr()));
        if (!record) {
            if (PyErr_Occurred()) throw_error_already_set();
            break;
        }
        nb::object url = record.attr("url");
        if (url.is_none() || !truthy(url)) continue;
        try {
            nb::object result = fetch_url(url, workspace_path, nb::none(), nb::none());
            nb::object path = result[0], word = result[1];
            record.attr("location") = str_of(path);
            nb::object format = getattr_or(record, "format", nb::none());
            if (format.is_none() || !truthy(format) || equals_text(format, "CSV"))
                record.attr("format") = word;
            ++count;
            log.info("Fetched URL input '%s': %s -> %s", getattr_or(record, "label", nb::none()),
                     redact_url(url), path);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            nb::object label = getattr_or(record, "label", nb::none());
            log.error("Failed to fetch URL input '%s' (%s): %s", label, redact_url(url),
                      exception_text(e, url));
        }
    }
    return nb::int_(count);
}

void register_download(nb::module_& m) {
    def(m, "fetch_url", fetch_url,
        {{"url", "str"}, {"dest_dir", "Path"}, {"filename", "Optional[str]", nullptr},
         {"timeout", "Tuple[int, int]", nullptr}},
        "Tuple[Path, str]",
        "Download `url` into the folder `dest_dir`; return the written file's path and its "
        "format word. A timeout of None means (30, 120): 30 s to connect, 120 s per read.");
    def(m, "fetch_inputs", fetch_inputs, {{"inputs", "list"}, {"workspace_path", "Path"}}, "int",
        "Download every input record with a URL into the workspace; point its location at the "
        "file and return how many were downloaded.");
}

}  // namespace vantorel::fetcher
