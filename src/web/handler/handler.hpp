// What answers a request: the one type every layer above the server is written against.
#pragma once

#include <functional>

#include "web/handler/request.hpp"
#include "web/handler/response.hpp"

namespace vitrine::web {

using handler = std::function<void(response&, const request&)>;

}  // namespace vitrine::web
