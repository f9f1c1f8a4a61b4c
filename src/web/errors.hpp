// The one plain-text error reply every failure answer uses.
#pragma once

#include <string_view>

#include "web/response.hpp"

namespace vitrine::web {

// Status code, "text/plain; charset=utf-8", nosniff, no Content-Length, body = message + "\n".
// Any body written before is dropped, so the answer is only the error.
void error(response& res, int status, std::string_view message);

}  // namespace vitrine::web
