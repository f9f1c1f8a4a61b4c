// HTTP dates (RFC 9110 section 5.6.7): IMF-fixdate out, all three formats in.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace vitrine::web {

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string format_http_date(std::time_t t);

// Parses IMF-fixdate, RFC 850 and asctime forms; nullopt for anything else.
std::optional<std::time_t> parse_http_date(std::string_view s);

}  // namespace vitrine::web
