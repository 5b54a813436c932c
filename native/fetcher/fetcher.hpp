// Internal declarations of vantorel.fetcher, shared by its source files.
#pragma once

#include "vantorel/common.hpp"

#include <string>

namespace vantorel::fetcher {

// The module's own names (MAX_DOWNLOAD_SIZE, ...) are read per call.
constexpr const char* module_name = "vantorel.fetcher";

// Name picking from response headers and URLs.
nb::object filename_from_content_disposition(nb::handle header);
nb::object filename_from_url(nb::handle url);
nb::object infer_extension(nb::handle content_type);
// "CSV" when the name has no extension, else the extension upper-cased.
nb::object format_word(nb::handle name);
// The URL without user information, query and fragment, for logs and messages.
nb::object redact_url(nb::handle url);
// Refuses a redirect whose target is not http or https (a requests hook).
nb::object check_redirect(nb::handle response, nb::dict kwargs);

nb::object fetch_url(nb::handle url, nb::handle dest_dir, nb::handle filename, nb::handle timeout);
nb::object fetch_inputs(nb::handle inputs, nb::handle workspace_path);

void register_naming(nb::module_& m);
void register_download(nb::module_& m);

}  // namespace vantorel::fetcher
