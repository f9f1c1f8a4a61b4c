// The router: exact and subtree patterns, the most specific wins, with clean-path and
// trailing-slash redirects.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "web/handler/handler.hpp"

namespace vitrine::web {

class mux {
public:
    // "/files" takes only that path; "/static/" takes itself and every path below it.
    // Path segments are compared after percent-decoding; methods play no part.
    void handle(std::string pattern, handler h);

    // Dispatches a request: 301 to the cleaned path when it is not clean, 301 to
    // pattern-with-slash for a subtree pattern asked without it, else the best match;
    // 404 "404 page not found" when nothing matches.
    void operator()(response& res, const request& req) const;

private:
    struct route {
        std::vector<std::string> segments;  // decoded; a subtree pattern ends in ""
        std::string pattern;                // as given
        bool subtree = false;
        handler h;
    };
    const route* match(std::span<const std::string_view> segments) const;
    // A subtree pattern that is segments followed by the empty segment.
    bool is_folder_route(std::span<const std::string_view> segments) const;
    // The same two in one pass, for a clean path without escapes, while every pattern starts
    // with a slash and has no escape either: segments then compare equal exactly when the texts do.
    const route* match_text(std::string_view path, bool& folder) const;
    std::vector<route> routes_;
    bool plain_patterns_ = true;
};

// A 301 to location (already escaped), with the short HTML note for GET and HEAD.
void redirect(response& res, const request& req, std::string_view location);

}  // namespace vitrine::web
