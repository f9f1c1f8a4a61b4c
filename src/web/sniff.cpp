// Placeholder detector until the signature tables land.
#include "web/sniff.hpp"

namespace vitrine::web {

std::string_view detect_content_type(std::string_view data) {
    (void)data;
    return "text/plain; charset=utf-8";
}

}  // namespace vitrine::web
