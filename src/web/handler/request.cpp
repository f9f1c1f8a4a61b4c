// Header lookup on a request.
#include "web/handler/request.hpp"

#include "web/text/case_fold.hpp"

namespace vitrine::web {

// A member added to request must be cleared here too; the size is a reminder.
static_assert(sizeof(void*) != 8 || sizeof(request) == 200, "reset() clears every member of request");

void request::reset() {
    method.clear();
    target.clear();
    path.clear();
    raw_path.clear();
    query.clear();
    has_query = false;
    path_clean = false;
    version = 11;
    headers.clear();
    files = &file_context::plain();
}

std::optional<std::string_view> request::header(std::string_view name) const {
    for (const auto& h : headers)
        if (ascii_iequals(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

std::vector<std::string_view> request::header_values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& h : headers)
        if (ascii_iequals(h.name, name)) out.emplace_back(h.value);
    return out;
}

}  // namespace vitrine::web
