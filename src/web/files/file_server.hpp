// Serving a folder tree over HTTP: removing a route's path prefix, and the file server itself
// (relative redirects, index pages, folder listings, error answers, files via serve_content).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "web/handler/handler.hpp"

namespace vitrine::web {

// The prefix taken off the front of a request's path and raw path for the length of one call,
// and put back however the call ends. Removing it moves the rest within the strings' own
// storage, and putting it back fits in that storage again: nothing is allocated or copied.
class prefix_removed {
public:
    // False, with a 404 answered, when the path or the raw path does not start with prefix.
    static bool applies(response& res, const request& req, std::string_view prefix);
    prefix_removed(const request& req, std::string_view prefix);
    ~prefix_removed();
    prefix_removed(const prefix_removed&) = delete;
    prefix_removed& operator=(const prefix_removed&) = delete;

private:
    const request& req_;
    std::string_view prefix_;
    bool raw_;
    bool clean_;
};

// A handler that can be given the path below a prefix as a view, rather than the request's path.
template <class Next>
concept serves_path_below = requires(const Next& next, response& res, const request& req, std::string_view path) {
    next.serve_below(res, req, path);
};

// A handler that calls next with a route's prefix removed (strip_prefix), next called directly.
// A prefix that ends in a slash leaves the rest of the path starting at that slash: a handler
// that takes it as a view (the file server) is given it so, and the request stays as it is.
template <class Next>
class prefix_stripper {
public:
    prefix_stripper(std::string prefix, Next next) : prefix_(std::move(prefix)), next_(std::move(next)) {}
    void operator()(response& res, const request& req) const {
        if (!prefix_removed::applies(res, req, prefix_)) return;
        if constexpr (serves_path_below<Next>) {
            if (prefix_.ends_with('/'))
                return next_.serve_below(res, req, std::string_view(req.path).substr(prefix_.size() - 1));
        }
        const prefix_removed below(req, prefix_);
        next_(res, req);
    }

private:
    std::string prefix_;
    Next next_;
};

// Hands next the request with prefix removed from its path and raw path for the length of the
// call (they are whole again once it returns or throws); answers 404 when either of them does
// not start with it (a prefix spelt with escapes, say).
template <class Next>
prefix_stripper<Next> strip_prefix(std::string prefix, Next next) {
    return {std::move(prefix), std::move(next)};
}

// Serves the files and folders below root. The request path is cleaned first, so nothing
// outside root is reached by name; symbolic links are followed wherever they point.
class file_server {
public:
    explicit file_server(std::string root);
    void operator()(response& res, const request& req) const;
    // Serves path, the end of the request's path from one of its slashes on, as the request's
    // path: what a prefix ending in that slash leaves.
    void serve_below(response& res, const request& req, std::string_view path) const;

private:
    std::string root_;
};

}  // namespace vitrine::web
