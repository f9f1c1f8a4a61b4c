// The program's route table and page handlers, shared by the binary and its in-process tests.
#pragma once

#include <optional>

#include "web/html_template.hpp"
#include "web/mux.hpp"

namespace vitrine {

// The page template set loaded at start-up; empty when loading failed. Read-only afterwards.
extern std::optional<web::template_set> templ;

void load_templates();
void index_handler(web::response& w, const web::request& r);
void ascii_handler(web::response& w, const web::request& r);
web::mux routes();

}  // namespace vitrine
