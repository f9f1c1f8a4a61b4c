// The program's route table, the template set and the two page handlers.
#include "app.hpp"

#include <fcntl.h>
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

namespace {

// Said now rather than at the first request: listing static/ needs read access, and opening
// anything below it search access.
void warn_unreadable_static() {
    struct stat st {};
    if (::stat("static", &st) != 0 || !S_ISDIR(st.st_mode)) return;
    const bool can_list = ::faccessat(AT_FDCWD, "static", R_OK, AT_EACCESS) == 0;
    const bool can_search = ::faccessat(AT_FDCWD, "static", X_OK, AT_EACCESS) == 0;
    const char* what = nullptr;
    if (!can_list && !can_search)
        what = "cannot read: permission denied; the catalogue will answer 500 and every file 403";
    else if (!can_list)
        what = "cannot list: permission denied; the catalogue will answer 500 and the listing of /static/ 403";
    else if (!can_search)
        what = "cannot search: permission denied; every file below /static/ will answer 403, and the catalogue "
               "will list nothing";
    if (what) std::fprintf(stderr, "vitrine: static: %s\n", what);
}

}  // namespace

void warn_missing_folders() {
    for (const char* folder : {"static", "templates"}) {
        struct stat st {};
        if (::stat(folder, &st) == 0 && S_ISDIR(st.st_mode)) continue;
        char cwd[4096];
        const char* here = ::getcwd(cwd, sizeof cwd) ? cwd : ".";
        std::fprintf(stderr, "vitrine: warning: no \"%s\" folder in the working directory %s\n", folder, here);
    }
    warn_unreadable_static();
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
