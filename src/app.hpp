// The program's route table and page handlers, shared by the binary and its in-process tests.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "web/text/html_template.hpp"
#include "web/handler/mux.hpp"

namespace vitrine {

// A template set with its two pages rendered once: never changed once made.
struct page_set {
    web::template_set set;
    std::shared_ptr<const std::string> images, ascii;  // null: that page answers 500
};

// The page set being served. Start-up loads it and a reload replaces it whole, so that an
// answer is all of one set; every loop reads it with a plain load, no lock.
class served_templates {
public:
    const page_set* get() const { return current_.load(std::memory_order_acquire); }
    // Whether a set loaded.
    bool has_value() const { return get() != nullptr; }
    explicit operator bool() const { return has_value(); }
    // Serves next from now on; what it replaced, which a loop may still be reading in its turn.
    std::shared_ptr<const page_set> publish(std::shared_ptr<const page_set> next);
    // No set: for a process whose loops have gone.
    void reset() { publish(nullptr); }

private:
    std::atomic<const page_set*> current_{nullptr};
    std::shared_ptr<const page_set> owner_;
};

// The template set loaded from templates/*.html; empty when loading failed.
extern served_templates templ;

// Loads templates/*.html into templ; says on stderr why when the set or a page does not load.
void load_templates();
// SIGHUP's: loads templates/ again and serves the new set unless it does not load or loses a
// page the old one served, saying which on stderr; what it replaced, or null.
std::shared_ptr<const void> reload_templates();
// Warns on stderr when the working directory lacks static/ or templates/, or when static/ is
// there but this process may not read it.
void warn_missing_folders();
void index_handler(web::response& res, const web::request& req);
void ascii_handler(web::response& res, const web::request& req);
web::mux routes();

}  // namespace vitrine
