// Start-up: the template set, the start-up line, the route table, then the server on :8080
// until SIGTERM or SIGINT has stopped it gracefully.
#include <cstdio>

#include "app.hpp"
#include "web/server.hpp"

int main() {
    using namespace vitrine;
    load_templates();
    warn_missing_folders();
    std::fputs("Now running server!\n", stdout);
    std::fflush(stdout);
    web::raise_open_file_limit();
    web::server srv(routes());
    srv.stop_on_signals();
    if (auto ec = srv.listen(":8080")) {
        std::fprintf(stderr, "vitrine: cannot listen on :8080: %s\n", ec.message().c_str());
        return 1;
    }
    srv.run();
    // A second signal cut answers short: said as the shells say an end by that signal.
    if (const int signal = srv.forced_by_signal()) return 128 + signal;
    return 0;
}
