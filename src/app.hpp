// The program's route table and page handlers, shared by the binary and its in-process tests.
#pragma once

#include <optional>

#include "web/text/html_template.hpp"
#include "web/handler/mux.hpp"

namespace vitrine {

// The page template set loaded at start-up; empty when loading failed. Read-only afterwards.
extern std::optional<web::template_set> templ;

// Loads templates/*.html into templ; says on stderr why when the set does not load.
void load_templates();
// Warns on stderr when the working directory lacks static/ or templates/, or when static/ is
// there but this process may not read it.
void warn_missing_folders();
void index_handler(web::response& res, const web::request& req);
void ascii_handler(web::response& res, const web::request& req);
web::mux routes();

}  // namespace vitrine
