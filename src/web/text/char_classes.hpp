// Small text helpers shared by the protocol and page code: character classes, optional
// whitespace, HTML escaping.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace vitrine::web {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_alnum(char c) { return is_digit(c) || is_alpha(c); }
// HTML's ASCII whitespace: TAB, LF, FF, CR and SPACE.
constexpr bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
// The C locale's whitespace: HTML's and VT.
constexpr bool is_c_space(char c) { return is_html_space(c) || c == '\v'; }
// tchar of RFC 9110 section 5.6.2.
constexpr bool is_tchar(char c) { return is_alnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos; }

// Strips the optional whitespace (SP and HTAB) that may surround a field value or list element.
constexpr std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

namespace detail {

constexpr std::array<bool, 256> make_html_special() {
    std::array<bool, 256> t{};
    for (char c : {'&', '<', '>', '"', '\''}) t[static_cast<unsigned char>(c)] = true;
    return t;
}
inline constexpr std::array<bool, 256> html_special = make_html_special();

}  // namespace detail

// Appends text with & < > " ' written as character references, safe in text and attributes.
inline void append_html_escaped(std::string& out, std::string_view text) {
    std::size_t plain = 0;  // runs of plain text are appended whole
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!detail::html_special[static_cast<unsigned char>(c)]) continue;
        const std::string_view ref = c == '&'   ? "&amp;"
                                     : c == '<' ? "&lt;"
                                     : c == '>' ? "&gt;"
                                     : c == '"' ? "&#34;"
                                                : "&#39;";
        out.append(text.substr(plain, i - plain)).append(ref);
        plain = i + 1;
    }
    out.append(text.substr(plain));
}

}  // namespace vitrine::web
