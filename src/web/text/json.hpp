// A small compact JSON writer: objects, arrays, strings and integers appended to a string,
// with string escaping that is safe to embed in HTML.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vitrine::web {

// Appends s as a quoted JSON string. Escapes '"' and '\\' with a backslash, \b \f \n \r \t,
// other controls below U+0020 as \u00xx, "<" ">" "&" as \u003c \u003e \u0026, U+2028 and
// U+2029 as \u2028 and \u2029, and each byte that is not part of valid UTF-8 as \ufffd.
// Everything else, non-ASCII text included, is copied unchanged.
void append_json_string(std::string& out, std::string_view s);

// The same escaping without the quotes, for a piece that several strings start with.
void append_json_escaped(std::string& out, std::string_view s);

// Writes one compact JSON value into out, placing the commas itself. The caller pairs the
// begin and end calls and gives every object member a key before its value.
class json_writer {
public:
    explicit json_writer(std::string& out) : out_(out) {}

    json_writer& begin_object();
    json_writer& end_object();
    json_writer& begin_array();
    json_writer& end_array();
    json_writer& key(std::string_view name);
    json_writer& string(std::string_view value);
    // A string value made of escaped_prefix (a prefix passed through append_json_escaped) and
    // value. When the prefix ends in an ASCII character no sequence spans the join, so this
    // writes what string(prefix + value) would.
    json_writer& string(std::string_view escaped_prefix, std::string_view value);
    json_writer& integer(std::int64_t value);

private:
    void separate();
    void open(char c);
    void close(char c);

    std::string& out_;
    // True once a value is complete at the current level, so the next one needs a comma.
    bool after_value_ = false;
};

}  // namespace vitrine::web
