// Percent-encoding of URL paths and path cleaning.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vitrine::web {

// Decodes %XX escapes ('+' stays '+'); nullopt when an escape is malformed.
std::optional<std::string> unescape(std::string_view s);

// Escapes a decoded path for use as a URL path: everything but unreserved characters and
// the sub-delimiters that mean nothing special in a path ("$&+,/:;=@") is percent-encoded.
std::string escape_path(std::string_view path);

// Like escape_path, for a relative reference: a first segment holding ':' gets "./" in
// front so that it is never read as a scheme.
std::string escape_relative_path(std::string_view path);

// The same two, appended to out.
void append_escaped_path(std::string& out, std::string_view path);
void append_escaped_relative_path(std::string& out, std::string_view path);
// append_escaped_relative_path with '&' encoded as well, for an href: read as HTML before it is
// a URL, a bare '&' would start a character reference ("&copy" reads as U+00A9).
void append_escaped_href(std::string& out, std::string_view path);

// Lexically cleaned absolute path: one leading '/', no "." or ".." segments, no doubled
// slashes; a trailing slash is kept when the input ends in one.
std::string clean_path(std::string_view path);
// True when clean_path(path) would give path itself, found without building it.
bool is_clean_path(std::string_view path);

}  // namespace vitrine::web
