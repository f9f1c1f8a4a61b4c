// Path unescaping, escaping and cleaning: round trips, and a cleaned path that can never climb
// above the root or be cleaned any further.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "web/text/url.hpp"

namespace {

using namespace vitrine::web;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Only unreserved characters, the harmless sub-delimiters and "%XX" with upper-case digits.
bool well_escaped(std::string_view s) {
    constexpr std::string_view safe = "-_.~$&+,/:;=@";
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            safe.find(c) != std::string_view::npos)
            continue;
        if (c != '%' || i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
        i += 2;
    }
    return true;
}

void check_clean(std::string_view path) {
    const std::string cleaned = clean_path(path);
    FUZZ_CHECK(cleaned.starts_with('/'));
    FUZZ_CHECK(clean_path(cleaned) == cleaned);
    FUZZ_CHECK(is_clean_path(path) == (cleaned == path));
    FUZZ_CHECK(is_clean_path(cleaned));
    FUZZ_CHECK(cleaned.find("//") == std::string::npos);
    // No segment is "." or "..", so the path stays below "/" whatever it is joined to.
    std::string_view rest(cleaned);
    while (!rest.empty()) {
        rest.remove_prefix(1);
        const auto seg = rest.substr(0, rest.find('/'));
        FUZZ_CHECK(seg != "." && seg != "..");
        rest.remove_prefix(seg.size());
    }
    FUZZ_CHECK(cleaned == "/" || cleaned.ends_with('/') == path.ends_with('/'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const std::string escaped = escape_path(input);
    FUZZ_CHECK(well_escaped(escaped));
    FUZZ_CHECK(unescape(escaped) == std::string(input));
    const std::string relative = escape_relative_path(input);
    FUZZ_CHECK(unescape(relative.starts_with("./") && !escaped.starts_with("./") ? relative.substr(2) : relative) ==
               std::string(input));
    FUZZ_CHECK(relative.substr(0, relative.find('/')).find(':') == std::string::npos);

    if (const auto decoded = unescape(input)) {
        FUZZ_CHECK(decoded->size() <= input.size());
        // Escaping the decoded form and decoding again lands on the same bytes.
        FUZZ_CHECK(unescape(escape_path(*decoded)) == decoded);
        check_clean(*decoded);
    }
    check_clean(input);
    return 0;
}
