// Start-up: what is wrong with the folders, the template set, the start-up line, the route
// table, then the server on :8080 until a signal has stopped it; SIGHUP reloads the templates.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "app.hpp"
#include "web/server.hpp"
#include "web/text/log.hpp"

int main() {
    using namespace vitrine;
    warn_missing_folders();
    load_templates();
    std::fputs("Now running server!\n", stdout);
    std::fflush(stdout);
    web::raise_open_file_limit();
    web::server srv(routes());
    srv.stop_on_signals();
    srv.reload_on_hangup(reload_templates);
    if (auto ec = srv.listen(":8080")) {
        std::string why = ec.message();
        if (!why.empty()) why[0] = char(std::tolower(static_cast<unsigned char>(why[0])));
        web::log(web::log_level::error, "cannot listen on :8080: " + why);
        return 1;
    }
    char cwd[4096];
    web::log(web::log_level::info, std::string("vitrine " VITRINE_VERSION ", serving the folder ") +
                                       (::getcwd(cwd, sizeof cwd) ? cwd : ".") + " on :8080");
    srv.run();
    // A second signal cut answers short: said as the shells say an end by that signal. No
    // thread is waited for, as one may sit in a disk call that never returns.
    const int signal = srv.forced_by_signal();
    web::end_process(signal ? 128 + signal : 0);
}
