// The program's route table, the template set and the two page handlers.
#include "app.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "file_handlers.hpp"
#include "web/handler/errors.hpp"
#include "web/files/file_server.hpp"
#include "web/fs/site_faults.hpp"
#include "web/text/log.hpp"

namespace vitrine {

served_templates templ;

std::shared_ptr<const page_set> served_templates::publish(std::shared_ptr<const page_set> next) {
    current_.store(next.get(), std::memory_order_release);
    return std::exchange(owner_, std::move(next));
}

namespace {

struct page_route {
    std::shared_ptr<const std::string> page_set::*page;
    const char* name;
    const char* route;
};
constexpr page_route page_routes[] = {{&page_set::images, "images.html", "/"}, {&page_set::ascii, "ascii.html", "/ascii"}};

bool is_folder(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

std::string working_directory() {
    char cwd[4096];
    return ::getcwd(cwd, sizeof cwd) ? cwd : ".";
}

struct page_fault {
    const page_route* route;
    std::string why;
};

// A set read from templates/ with its pages rendered; pages null (and error set) when the set
// does not load.
struct loaded_pages {
    std::shared_ptr<page_set> pages;
    std::string error;
    std::vector<page_fault> faults;  // the pages it cannot render
};

loaded_pages load_pages() {
    loaded_pages out;
    auto set = web::template_set::load_glob("templates/*.html", out.error);
    if (!set) {
        if (!is_folder("templates"))
            out.error = "no \"templates\" folder in the working directory " + working_directory();
        return out;
    }
    out.pages = std::make_shared<page_set>(page_set{*set, nullptr, nullptr});
    for (const auto& r : page_routes) {
        std::string why;
        // Pages render once; doing it now says which of them cannot be served.
        (*out.pages).*r.page = set->render(r.name, why);
        if (!((*out.pages).*r.page)) out.faults.push_back({&r, why});
    }
    return out;
}

void say_page_faults(const loaded_pages& l) {
    for (const auto& f : l.faults)
        web::log(web::log_level::warning, f.why + "; the page \"" + f.route->route + "\" will answer 500");
}

}  // namespace

void load_templates() {
    auto l = load_pages();
    if (!l.pages) {
        // Every page would answer 500 without a word otherwise; a missing folder is said
        // already, with what it means.
        if (is_folder("templates"))
            web::log(web::log_level::warning, l.error + "; the pages \"/\" and \"/ascii\" will answer 500");
        templ.publish(nullptr);
        return;
    }
    say_page_faults(l);
    templ.publish(std::move(l.pages));
}

std::shared_ptr<const void> reload_templates() {
    auto l = load_pages();
    std::string why = l.error;
    // A page served now is not given up for one that cannot be rendered.
    if (const page_set* now = templ.get(); l.pages && now)
        for (const auto& f : l.faults)
            if ((*now).*f.route->page) {
                why = f.why;
                break;
            }
    if (!why.empty()) {
        if (!l.pages && web::report_if_site_folder_gone()) return nullptr;
        web::log(web::log_level::warning, "reload on SIGHUP: " + why + "; the pages loaded before are still served");
        return nullptr;
    }
    const auto names = l.pages->set.names();
    std::string list;
    for (std::size_t i = 0; i < names.size() && i < 12; ++i) list += (i ? ", " : "") + names[i];
    if (names.size() > 12) list += ", ...";
    web::log(web::log_level::notice, "reloaded on SIGHUP: " + web::count_of(names.size(), "template", "templates") +
                                         " from templates/ (" + list + "), served from now on");
    say_page_faults(l);
    return templ.publish(std::move(l.pages));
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
    if (what) web::log(web::log_level::warning, std::string("static: ") + what);
}

}  // namespace

void warn_missing_folders() {
    static constexpr struct {
        const char* folder;
        const char* effect;
    } folders[] = {{"static", "the catalogue will answer 500 and every file below /static/ 404"},
                   {"templates", "the pages \"/\" and \"/ascii\" will answer 500"}};
    for (const auto& f : folders)
        if (!is_folder(f.folder))
            web::log(web::log_level::warning, std::string("no \"") + f.folder + "\" folder in the working directory " +
                                                  working_directory() + "; " + f.effect);
    warn_unreadable_static();
}

namespace {

// Pages take no data, so each renders once and its bytes are shared by every answer.
// A page that cannot be rendered is an error, never an empty success. Page handlers make no
// file call, so they run on the loops alone: the set read here is kept until this loop's turn
// has ended, whatever a reload publishes meanwhile.
void serve_page(web::response& res, const page_route& r) {
    const page_set* set = templ.get();
    auto page = set ? (*set).*r.page : nullptr;
    if (!page) {
        web::error(res, 500, std::string("page \"") + r.name + "\" is not available");
        return;
    }
    res.write_shared(std::move(page));
}

}  // namespace

void index_handler(web::response& res, const web::request&) { serve_page(res, page_routes[0]); }

void ascii_handler(web::response& res, const web::request&) { serve_page(res, page_routes[1]); }

web::mux routes() {
    web::mux m;
    m.handle("/", index_handler);
    m.handle("/files", file_handler);
    m.handle("/ascii", ascii_handler);
    m.handle("/static/", web::strip_prefix("/static/", web::file_server("./static")));
    return m;
}

}  // namespace vitrine
