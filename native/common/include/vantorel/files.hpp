// The C++ modules' way to the files of a folder that someone else may have
// filled, links included, and that another process may change meanwhile.
// Every path below the trusted folder is resolved from a held descriptor,
// never followed through a link; the one implementation is vantorel.security,
// and this header is the C++ modules' only way to it.
#pragma once

#include "vantorel/py.hpp"

#include <functional>

namespace vantorel {

// Writes the file `target` (a path below the trusted folder `root`) through
// vantorel.security.replacing: `write` fills a new temporary file beside the
// target, handed to it open for writing in binary, which then replaces the
// target. A link at the target is replaced, never written through; a link on
// the way is refused (or, with `replace_links`, replaced by a real folder).
// When `write` raises, the target stays as it was and the error propagates.
void write_replacing(nb::handle target, nb::handle root, const std::function<void(nb::handle)>& write,
                     bool replace_links = false);

// The bytes of a workspace file (spec, statistics, VisuSpec file): no link on
// the way below `root` (or, with None, at the last component), only a regular
// file of bounded size. FileNotFoundError when missing, else ValueError naming it
// as `what` ("Spec file", ...).
nb::object read_workspace_file(nb::handle path, nb::handle root, const char* what = "File");

// Renames the regular file `source` to `target`, both below `root`, never over
// an existing entry and never through a link.
void move_beneath(nb::handle source, nb::handle target, nb::handle root);

// The real folder `path` below `root` (or `root` itself), held open (a
// vantorel.security.Folder); with `create`, missing folders are made, as in Python.
nb::object hold_folder(nb::handle path, nb::handle root, bool create = false);

// `path` made a real folder below `root` (created, never through a link): its Path.
nb::object checked_folder(nb::handle path, nb::handle root);

// Removes the folder `path` below `root` when it holds nothing; never a link.
bool remove_empty_folder(nb::handle path, nb::handle root);

// Whether `path` is a regular file below `root` reached without any link, now.
bool is_plain_file(nb::handle path, nb::handle root);

// FileNotFoundError unless `path` is there below `root`; ValueError unless it
// is a regular file reached without a link.
void require_file(nb::handle path, nb::handle root);

// Whether `path` (links resolved) is one of the workspace's own files or lies in them.
bool is_workspace_own(nb::handle path, nb::handle workspace);

// The names a workspace keeps for itself (vantorel.xml, pipeline, ...).
nb::object workspace_own_names();

// The one answer to "is `path` the folder `folder` or below it": by the names,
// `.` and `..` worked out, or with `follow_links` after resolving links.
bool is_inside(nb::handle path, nb::handle folder, bool follow_links = false);

// The one door for a data file that a spec, an input option, data or a node
// literal names, open for reading in binary: beneath `root` with no link on the
// way (None: links followed, for an absolute location), only a regular file,
// never waited on. ValueError naming it (as `what`) otherwise.
nb::object open_file(nb::handle path, nb::handle root, const char* what = "Input");

// Refuses (ValueError) a path the host gave that is a FIFO, socket or device.
void check_input(nb::handle path);

// A path as an absolute Path, `~` and `..` worked out; a NUL is a ValueError.
nb::object safe_path(nb::handle path);

// A file name from outside made safe to create (vantorel.security.sanitize_filename).
nb::object sanitize_filename(nb::handle name);

// The guards themselves, for module namespaces that hand them out by name.
nb::object safe_path_function();
nb::object sanitize_filename_function();

}  // namespace vantorel
