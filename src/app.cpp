// The program's route table, the template set and the two page handlers.
#include "app.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "file_handlers.hpp"
#include "web/handler/errors.hpp"
#include "web/files/file_server.hpp"

namespace vitrine {

std::optional<web::template_set> templ;

void load_templates() {
    std::string why;
    templ = web::template_set::load_glob("templates/*.html", why);
    // Every page would answer 500 without a word otherwise.
    if (!templ) {
        std::fprintf(stderr, "vitrine: %s; the pages \"/\" and \"/ascii\" will answer 500\n", why.c_str());
        return;
    }
    // Pages render once; doing it now says at start-up which of them cannot be served.
    for (auto [name, route] : {std::pair{"images.html", "/"}, std::pair{"ascii.html", "/ascii"}})
        if (!templ->render(name, why))
            std::fprintf(stderr, "vitrine: %s; the page \"%s\" will answer 500\n", why.c_str(), route);
}

void warn_missing_folders() {
    for (const char* folder : {"static", "templates"}) {
        struct stat st {};
        if (::stat(folder, &st) == 0 && S_ISDIR(st.st_mode)) continue;
        char cwd[4096];
        const char* here = ::getcwd(cwd, sizeof cwd) ? cwd : ".";
        std::fprintf(stderr, "vitrine: warning: no \"%s\" folder in the working directory %s\n", folder, here);
    }
}

namespace {

// Pages take no data, so each renders once and its bytes are shared by every answer.
// A page that cannot be rendered is an error, never an empty success.
void serve_page(web::response& res, const char* name) {
    std::string why;  // said at start-up already
    auto page = templ ? templ->render(name, why) : nullptr;
    if (!page) {
        web::error(res, 500, std::string("page \"") + name + "\" is not available");
        return;
    }
    res.write_shared(std::move(page));
}

}  // namespace

void index_handler(web::response& res, const web::request&) { serve_page(res, "images.html"); }

void ascii_handler(web::response& res, const web::request&) { serve_page(res, "ascii.html"); }

web::mux routes() {
    web::mux m;
    m.handle("/", index_handler);
    m.handle("/files", file_handler);
    m.handle("/ascii", ascii_handler);
    m.handle("/static/", web::strip_prefix("/static/", web::file_server("./static")));
    return m;
}

}  // namespace vitrine
