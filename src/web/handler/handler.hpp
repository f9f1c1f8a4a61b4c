// What answers a request: the one type every layer above the server is written against.
#pragma once

#include <functional>

#include "web/handler/request.hpp"
#include "web/handler/response.hpp"

namespace vitrine::web {

// A handler may be run twice for one request: where its work on files would wait for the disk
// (req.files says so, by throwing disk_wait or by a scan that returns nothing), the run on the
// event loop is dropped, its response cleared, and the handler runs again, whole, on a thread
// of the disk pool. So before its last call on req.files it does nothing that can be seen
// outside its response (no log line, no counter, nothing kept between requests), and it lets
// disk_wait pass through; after a scan that returns nothing it returns at once.
using handler = std::function<void(response&, const request&)>;

}  // namespace vitrine::web
