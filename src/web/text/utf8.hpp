// Decoding one UTF-8 sequence, strictly (no overlong forms, surrogates or code points past
// U+10FFFF), for the code that must tell valid text from stray bytes; and text made valid.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vitrine::web::utf8 {

struct decoded {
    char32_t code_point = 0;
    std::size_t length = 0;  // 0 when the bytes at the position are not a valid sequence
};

namespace detail {

// For each lead byte: the sequence length (0 = cannot start one) and the range allowed for
// the second byte, which is what rules out overlongs, surrogates and values past U+10FFFF.
struct lead_info {
    std::uint8_t length, low, high;
};

constexpr std::array<lead_info, 256> make_leads() {
    std::array<lead_info, 256> t{};
    for (int b = 0; b < 0x80; ++b) t[b] = {1, 0, 0};
    for (int b = 0xC2; b <= 0xDF; ++b) t[b] = {2, 0x80, 0xBF};
    for (int b = 0xE1; b <= 0xEF; ++b) t[b] = {3, 0x80, 0xBF};
    t[0xE0] = {3, 0xA0, 0xBF};
    t[0xED] = {3, 0x80, 0x9F};
    for (int b = 0xF1; b <= 0xF3; ++b) t[b] = {4, 0x80, 0xBF};
    t[0xF0] = {4, 0x90, 0xBF};
    t[0xF4] = {4, 0x80, 0x8F};
    return t;
}

inline constexpr std::array<lead_info, 256> leads = make_leads();

}  // namespace detail

// The sequence that starts s (s must not be empty).
constexpr decoded decode(std::string_view s) {
    const auto lead = static_cast<unsigned char>(s[0]);
    const detail::lead_info info = detail::leads[lead];
    if (info.length == 1) return {lead, 1};
    if (info.length == 0 || s.size() < info.length) return {};
    const auto second = static_cast<unsigned char>(s[1]);
    if (second < info.low || second > info.high) return {};
    char32_t cp = lead & (0x7F >> info.length);
    cp = (cp << 6) | (second & 0x3F);
    for (std::size_t i = 2; i < info.length; ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if ((c & 0xC0) != 0x80) return {};
        cp = (cp << 6) | (c & 0x3F);
    }
    return {cp, info.length};
}

// How many bytes of valid UTF-8 s starts with.
constexpr std::size_t valid_prefix(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t n = decode(s.substr(i)).length;
        if (n == 0) break;
        i += n;
    }
    return i;
}

// For s that does not start with a valid sequence: the bytes a decoder reading like the
// WHATWG one turns into a single U+FFFD. That is the lead byte and the continuation bytes
// that could still have completed it, so a cut-off character costs one replacement, not one
// per byte.
constexpr std::size_t invalid_length(std::string_view s) {
    const detail::lead_info info = detail::leads[static_cast<unsigned char>(s[0])];
    if (info.length < 2 || s.size() < 2) return 1;
    const auto second = static_cast<unsigned char>(s[1]);
    if (second < info.low || second > info.high) return 1;
    std::size_t n = 2;
    while (n < info.length && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) ++n;
    return n;
}

// s with each ill-formed piece (see invalid_length) written as U+FFFD.
inline std::string replace_invalid(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    for (;;) {
        const std::size_t good = valid_prefix(s);
        out.append(s.substr(0, good));
        s.remove_prefix(good);
        if (s.empty()) return out;
        out.append("\xEF\xBF\xBD");
        s.remove_prefix(invalid_length(s));
    }
}

}  // namespace vitrine::web::utf8
