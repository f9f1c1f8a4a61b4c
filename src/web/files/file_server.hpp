// Serving a folder tree over HTTP: removing a route's path prefix, and the file server itself
// (relative redirects, index pages, folder listings, error answers, files via serve_content).
#pragma once

#include <string>

#include "web/handler/handler.hpp"

namespace vitrine::web {

// Hands next the request with prefix removed from its path and raw path for the length of the
// call (they are whole again once it returns or throws); answers 404 when either of them does
// not start with it (a prefix spelt with escapes, say).
handler strip_prefix(std::string prefix, handler next);

// Serves the files and folders below root. The request path is cleaned first, so nothing
// outside root is reached by name; symbolic links are followed wherever they point.
handler file_server(std::string root);

}  // namespace vitrine::web
