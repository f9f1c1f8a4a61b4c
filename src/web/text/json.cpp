// The JSON writer and its string escaping.
#include "web/text/json.hpp"

#include <array>
#include <charconv>
#include <cstring>

#include "web/text/utf8.hpp"

namespace vitrine::web {
namespace {

// What a byte turns into inside a JSON string: itself, a backslash and a letter, \u00xx, or
// (for bytes from 0x80) whatever the UTF-8 sequence it starts calls for.
enum class byte_kind : std::uint8_t { plain, letter, hex, non_ascii };

struct byte_escape {
    byte_kind kind = byte_kind::plain;
    char letter = 0;
};

constexpr std::array<byte_escape, 256> make_escapes() {
    std::array<byte_escape, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = {byte_kind::hex, 0};
    for (int c = 0x80; c < 0x100; ++c) t[c] = {byte_kind::non_ascii, 0};
    for (char c : {'<', '>', '&'}) t[static_cast<unsigned char>(c)] = {byte_kind::hex, 0};
    t['"'] = {byte_kind::letter, '"'};
    t['\\'] = {byte_kind::letter, '\\'};
    t['\b'] = {byte_kind::letter, 'b'};
    t['\f'] = {byte_kind::letter, 'f'};
    t['\n'] = {byte_kind::letter, 'n'};
    t['\r'] = {byte_kind::letter, 'r'};
    t['\t'] = {byte_kind::letter, 't'};
    return t;
}

constexpr std::array<byte_escape, 256> escapes = make_escapes();
constexpr char hex_digits[] = "0123456789abcdef";

void append_u00(std::string& out, unsigned char c) {
    const char e[] = {'\\', 'u', '0', '0', hex_digits[c >> 4], hex_digits[c & 0xF]};
    out.append(e, sizeof e);
}

// Handles the non-ASCII sequence at the start of s and returns how many bytes it used.
std::size_t append_non_ascii(std::string& out, std::string_view s) {
    const utf8::decoded d = utf8::decode(s);
    if (d.length == 0) {
        out.append("\\ufffd");
        return 1;
    }
    // Line and paragraph separators end a statement in older JavaScript.
    if (d.code_point == 0x2028)
        out.append("\\u2028");
    else if (d.code_point == 0x2029)
        out.append("\\u2029");
    else
        out.append(s.substr(0, d.length));
    return d.length;
}

constexpr std::uint64_t ones = 0x0101010101010101;
constexpr std::uint64_t highs = 0x8080808080808080;

constexpr std::uint64_t zero_bytes(std::uint64_t w) { return (w - ones) & ~w & highs; }
constexpr std::uint64_t bytes_equal(std::uint64_t w, char c) { return zero_bytes(w ^ (ones * static_cast<unsigned char>(c))); }

// Whether none of eight bytes needs more than itself: no control, no byte from 0x80, none of
// " \ < > &. The per-byte tests can misfire only above a byte that truly matches, so the answer
// for the word as a whole is exact.
constexpr bool all_plain(std::uint64_t w) {
    return ((w & highs) | ((w - ones * 0x20) & ~w & highs) | bytes_equal(w, '"') | bytes_equal(w, '\\') |
            bytes_equal(w, '<') | bytes_equal(w, '>') | bytes_equal(w, '&')) == 0;
}

std::size_t plain_words(std::string_view s, std::size_t at) {
    for (std::uint64_t w; at + 8 <= s.size(); at += 8) {
        std::memcpy(&w, s.data() + at, 8);
        if (!all_plain(w)) break;
    }
    return at;
}

}  // namespace

void append_json_escaped(std::string& out, std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t run = plain_words(s, i);
        while (run < s.size() && escapes[static_cast<unsigned char>(s[run])].kind == byte_kind::plain) ++run;
        out.append(s.substr(i, run - i));
        if (run == s.size()) break;
        const auto c = static_cast<unsigned char>(s[run]);
        const byte_escape e = escapes[c];
        i = run + 1;
        switch (e.kind) {
            case byte_kind::letter:
                out.push_back('\\');
                out.push_back(e.letter);
                break;
            case byte_kind::hex:
                append_u00(out, c);
                break;
            case byte_kind::non_ascii:
                i = run + append_non_ascii(out, s.substr(run));
                break;
            case byte_kind::plain:
                break;
        }
    }
}

void append_json_string(std::string& out, std::string_view s) {
    out.push_back('"');
    append_json_escaped(out, s);
    out.push_back('"');
}

void json_writer::separate() {
    if (after_value_) out_.push_back(',');
}

void json_writer::open(char c) {
    separate();
    out_.push_back(c);
    after_value_ = false;
}

void json_writer::close(char c) {
    out_.push_back(c);
    after_value_ = true;
}

json_writer& json_writer::begin_object() {
    open('{');
    return *this;
}

json_writer& json_writer::end_object() {
    close('}');
    return *this;
}

json_writer& json_writer::begin_array() {
    open('[');
    return *this;
}

json_writer& json_writer::end_array() {
    close(']');
    return *this;
}

json_writer& json_writer::key(std::string_view name) {
    separate();
    append_json_string(out_, name);
    out_.push_back(':');
    after_value_ = false;
    return *this;
}

json_writer& json_writer::string(std::string_view value) {
    separate();
    append_json_string(out_, value);
    after_value_ = true;
    return *this;
}

json_writer& json_writer::string(std::string_view escaped_prefix, std::string_view value) {
    separate();
    out_.push_back('"');
    out_.append(escaped_prefix);
    append_json_escaped(out_, value);
    out_.push_back('"');
    after_value_ = true;
    return *this;
}

json_writer& json_writer::integer(std::int64_t value) {
    separate();
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out_.append(digits, result.ptr);
    after_value_ = true;
    return *this;
}

}  // namespace vitrine::web
