// Header lookup on a request.
#include "web/handler/request.hpp"

#include "web/text/case_fold.hpp"

namespace vitrine::web {

void request::reset() {
    static const request blank{};
    *this = blank;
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
