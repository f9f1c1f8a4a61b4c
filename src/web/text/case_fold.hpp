// Case-insensitive string comparison: ASCII for protocol tokens, Unicode simple case folding for names.
#pragma once

#include <string_view>

namespace vitrine::web {

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// True when a and b (UTF-8) are equal under Unicode simple case folding.
// Invalid UTF-8 bytes compare as themselves.
bool equal_fold(std::string_view a, std::string_view b);

}  // namespace vitrine::web
