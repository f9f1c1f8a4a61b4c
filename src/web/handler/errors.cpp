// The plain-text error reply.
#include "web/handler/errors.hpp"

namespace vitrine::web {

void error(response& res, int status, std::string_view message) {
    res.set("Content-Type", "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.set_status(status);
    // Drops the pieces and the length a handler set before failing; headers it set stay, apart
    // from the two replaced above.
    res.clear_body();
    res.write(message);
    res.write("\n");
}

void error_out_of_descriptors(response& res) {
    error(res, unavailable);
    res.set("Retry-After", "1");
}

}  // namespace vitrine::web
