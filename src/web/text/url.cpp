// Percent-encoding of URL paths and path cleaning.
#include "web/text/url.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vitrine::web {
namespace {

// Converts URL paths between decoded and percent-encoded form and normalises their segments, all
// as plain string work without touching the file system. Every encoder ends in one shared loop;
// the variants differ only in the table of bytes left alone and in whether a leading "./" may be
// added. Decoding and cleaning are separate steps: cleaning sees literal bytes, so "%2e%2e" counts
// as ".." only if it was decoded first. The cleanliness check must agree with the cleaner, so a
// change to the segment rules of one belongs in the other.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr std::array<bool, 256> path_safe_table() {
    std::array<bool, 256> t{};
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    // '%' is absent, so escaping "%20" gives "%2520": input must be decoded text.
    for (char c : std::string_view("-_.~$&+,/:;=@")) t[static_cast<unsigned char>(c)] = true;
    return t;
}
constexpr auto path_safe = path_safe_table();
constexpr auto href_safe = [] {
    auto t = path_safe_table();
    t['&'] = false;
    return t;
}();

void append_escaped(std::string& out, std::string_view path, const std::array<bool, 256>& safe) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::size_t plain = 0;  // runs of safe characters are appended whole
    for (std::size_t i = 0; i < path.size(); ++i) {
        // Unsigned, because a byte from 0x80 up could otherwise be a negative index.
        const auto c = static_cast<unsigned char>(path[i]);
        if (safe[c]) continue;
        const char escape[] = {'%', digits[c >> 4], digits[c & 15]};
        // Flushes the safe run before this byte, then its escape: for "a b", "a" and then "%20".
        out.append(path.data() + plain, i - plain).append(escape, sizeof escape);
        plain = i + 1;
    }
    out.append(path.data() + plain, path.size() - plain);
}

// A first segment holding ':' would read as a scheme.
void append_relative(std::string& out, std::string_view path, const std::array<bool, 256>& safe) {
    // Only a ':' before the first '/' matters: "a:b/c" becomes "./a:b/c", while "a/b:c" stays. The
    // tables leave ':' bare, so escaping alone would not help.
    for (char c : path) {
        if (c == '/') break;
        if (c == ':') {
            out += "./";
            break;
        }
    }
    append_escaped(out, path, safe);
}

}  // namespace

std::optional<std::string> unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        // Both digits must exist: "%4" has size 2, and 0 + 2 >= 2 rejects it.
        if (i + 2 >= s.size()) return std::nullopt;
        int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

void append_escaped_path(std::string& out, std::string_view path) { append_escaped(out, path, path_safe); }

void append_escaped_relative_path(std::string& out, std::string_view path) { append_relative(out, path, path_safe); }

void append_escaped_href(std::string& out, std::string_view path) { append_relative(out, path, href_safe); }

std::string escape_path(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    append_escaped_path(out, path);
    return out;
}

std::string escape_relative_path(std::string_view path) {
    std::string out;
    out.reserve(path.size() + 2);
    append_escaped_relative_path(out, path);
    return out;
}

std::string clean_path(std::string_view path) {
    // Views into path, so nothing is copied until the result is built.
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    // The bound is inclusive so that an empty path or the end after a final slash still passes
    // through as an empty segment, which is dropped.
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        auto seg = path.substr(i, j - i);
        if (seg == "..") {
            // At the root ".." has nothing to remove, so "/../a" gives "/a".
            if (!parts.empty()) parts.pop_back();
        } else if (!seg.empty() && seg != ".") {
            parts.push_back(seg);
        }
        i = j + 1;
    }
    std::string out;
    out.reserve(path.size() + 1);
    for (auto p : parts) {
        out.push_back('/');
        out.append(p);
    }
    if (out.empty()) return "/";
    // Only a literal final slash counts: "/a/b/.." gives "/a", "/a/b/../" gives "/a/".
    if (path.ends_with('/')) out.push_back('/');
    return out;
}

namespace {

// Whether "//" or "/." occurs: without either, no segment can be empty, "." or "..". Eight
// pairs at a time: a byte of x is a slash and the same byte of y (the next byte) a slash or a dot.
bool has_slash_pair(std::string_view s) {
    constexpr std::uint64_t ones = 0x0101010101010101, tops = 0x8080808080808080;
    // Nonzero exactly when some byte of v is zero; XOR with a repeated character makes matching
    // bytes zero.
    auto zero_byte = [](std::uint64_t v) { return ((v - ones) & ~v & tops) != 0; };
    const char* p = s.data();
    const std::size_t n = s.size();
    if (n < 9) {
        for (std::size_t i = 0; i + 1 < n; ++i)
            if (p[i] == '/' && (p[i + 1] == '/' || p[i + 1] == '.')) return true;
        return false;
    }
    auto pair_at = [&](std::size_t i) {
        std::uint64_t x, y;
        std::memcpy(&x, p + i, 8);
        std::memcpy(&y, p + i + 1, 8);
        const std::uint64_t slash = x ^ (ones * '/');
        // The OR leaves a zero byte only where both halves of a pair match at the same position.
        return zero_byte(slash | (y ^ (ones * '/'))) || zero_byte(slash | (y ^ (ones * '.')));
    };
    // The last pairs as one step that overlaps the ones before.
    for (std::size_t i = 0; i + 9 < n; i += 8)
        if (pair_at(i)) return true;
    // For n = 20 the loop tests pairs from 0 and 8, and this one from 11, reading up to the last
    // byte and not past it.
    return pair_at(n - 9);
}

}  // namespace

bool is_clean_path(std::string_view path) {
    if (!path.starts_with('/')) return false;
    // A hit is only a suspicion: "/.well-known" holds "/." yet is clean, so the segments decide.
    if (!has_slash_pair(path)) return true;
    // No segment may be "." or "..", nor empty but the one after a final slash.
    for (std::size_t i = 1; i <= path.size();) {
        const std::size_t j = std::min(path.find('/', i), path.size());
        const auto seg = path.substr(i, j - i);
        if (seg == "." || seg == "..") return false;
        if (seg.empty() && j < path.size()) return false;
        i = j + 1;
    }
    return true;
}

}  // namespace vitrine::web
