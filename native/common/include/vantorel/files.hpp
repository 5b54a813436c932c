// The C++ modules' way to the files of a folder that someone else may have
// filled, links included, and that another process may change meanwhile.
// Every path below the trusted folder is resolved from a held descriptor,
// never followed through a link; the one implementation is vantorel.security.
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

// The real folder `path` below `root`, held open (a vantorel.security.Folder);
// missing folders are created.
nb::object hold_folder(nb::handle path, nb::handle root);

}  // namespace vantorel
