// One parsed HTTP request as handlers see it: method, target split into path and query, headers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/fs/file_context.hpp"

namespace vitrine::web {

struct header_field {
    std::string name;
    std::string value;
    bool operator==(const header_field&) const = default;
};

struct request {
    std::string method;    // the token as sent; methods are case-sensitive
    std::string target;    // the request-target as sent
    // strip_prefix takes a route's prefix off these two for the length of one call and puts it
    // back, in their own storage, rather than copying the whole request.
    mutable std::string path;      // percent-decoded path
    mutable std::string raw_path;  // the path as sent, still escaped
    std::string query;     // raw query without the '?'
    bool has_query = false;
    // path is clean (is_clean_path), as found where the head was read, so that the router and
    // the file server need not look again; false where nobody looked. strip_prefix clears it
    // while the path is shortened.
    mutable bool path_clean = false;
    unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
    std::vector<header_field> headers;
    // What whatever serves files reaches the disk through (a floor below, in fs/): the event
    // loop's the request came on, a pool job's, or the calling thread's plain one; never null.
    file_context* files = &file_context::plain();

    // First value of the named header (names compare case-insensitively).
    std::optional<std::string_view> header(std::string_view name) const;
    // Every value of the named header, in order; for headers that may repeat (If-None-Match...).
    std::vector<std::string_view> header_values(std::string_view name) const;
    bool is_head() const { return method == "HEAD"; }
    bool is_get_or_head() const { return method == "GET" || method == "HEAD"; }

    // Back to a fresh request's every value by clearing what was written: the strings and the
    // field list keep their storage for the next request.
    void reset();
    bool operator==(const request&) const = default;
};

}  // namespace vitrine::web
