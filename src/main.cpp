// Start-up, the route table, the template set and the two page handlers.
#include <cstdio>
#include <cstring>

#include "app.hpp"
#include "file_handlers.hpp"
#include "web/errors.hpp"
#include "web/file_server.hpp"
#include "web/server.hpp"

namespace vitrine {

std::optional<web::template_set> templ;

void load_templates() { templ = web::template_set::load_glob("templates/*.html"); }

namespace {

// Pages take no data, so each renders once and its bytes are shared by every answer.
// A page that cannot be rendered is an error, never an empty success.
void serve_page(web::response& w, const char* name) {
    auto page = templ ? templ->render(name) : nullptr;
    if (!page) {
        web::error(w, 500, std::string("page \"") + name + "\" is not available");
        return;
    }
    w.write_shared(std::move(page));
}

}  // namespace

void index_handler(web::response& w, const web::request&) { serve_page(w, "images.html"); }

void ascii_handler(web::response& w, const web::request&) { serve_page(w, "ascii.html"); }

web::mux routes() {
    web::mux m;
    m.handle("/", index_handler);
    m.handle("/files", file_handler);
    m.handle("/ascii", ascii_handler);
    m.handle("/static/", web::strip_prefix("/static/", web::file_server("./static")));
    return m;
}

}  // namespace vitrine

#ifndef VITRINE_NO_MAIN
int main() {
    using namespace vitrine;
    load_templates();
    std::fputs("Now running server!\n", stdout);
    std::fflush(stdout);
    web::raise_open_file_limit();
    web::server srv(routes());
    if (auto ec = srv.listen(":8080")) {
        std::fprintf(stderr, "vitrine: cannot listen on :8080: %s\n", ec.message().c_str());
        return 1;
    }
    srv.run();
    return 0;
}
#endif
