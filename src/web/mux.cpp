// The router: pattern matching on decoded path segments, and its redirects.
#include "web/mux.hpp"

#include <algorithm>

#include "web/errors.hpp"
#include "web/url.hpp"
#include "web/text.hpp"

namespace vitrine::web {
namespace {

// Splits an escaped path into decoded segments, so that %2F stays inside its segment. The
// strings of out are reused.
void decoded_segments(std::string_view raw, std::vector<std::string>& out) {
    std::size_t n = 0;
    if (raw.starts_with('/')) raw.remove_prefix(1);
    for (;;) {
        auto slash = raw.find('/');
        auto seg = raw.substr(0, slash);
        if (n == out.size()) out.emplace_back();
        if (seg.find('%') == std::string_view::npos)
            out[n].assign(seg);
        else
            out[n] = unescape(seg).value_or(std::string(seg));
        ++n;
        if (slash == std::string_view::npos) break;
        raw.remove_prefix(slash + 1);
    }
    out.resize(n);
}

std::string with_query(std::string location, const request& req) {
    if (!req.query.empty()) {
        location += '?';
        location += req.query;
    }
    return location;
}

}  // namespace

void mux::handle(std::string pattern, handler h) {
    route r;
    r.subtree = pattern.ends_with('/');
    decoded_segments(pattern, r.segments);
    r.h = std::move(h);
    routes_.push_back(std::move(r));
}

const mux::route* mux::match(const std::vector<std::string>& segments) const {
    const route* best = nullptr;
    for (const auto& r : routes_) {
        bool ok;
        if (r.subtree) {
            std::size_t n = r.segments.size() - 1;  // the last, empty, segment stands for "anything below"
            ok = segments.size() > n && std::equal(r.segments.begin(), r.segments.begin() + long(n), segments.begin());
        } else {
            ok = segments == r.segments;
        }
        // Exact beats subtree; among subtrees the longer pattern is the more specific.
        if (ok && (!best || (best->subtree && (!r.subtree || r.segments.size() > best->segments.size())))) best = &r;
    }
    return best;
}

bool mux::is_folder_route(const std::vector<std::string>& segments) const {
    for (const auto& r : routes_)
        if (r.subtree && r.segments.size() == segments.size() + 1 &&
            std::equal(segments.begin(), segments.end(), r.segments.begin()))
            return true;
    return false;
}

void mux::operator()(response& res, const request& req) const {
    if (!is_clean_path(req.path)) {
        redirect(res, req, with_query(escape_path(clean_path(req.path)), req));
        return;
    }
    std::vector<std::string> segments;
    decoded_segments(req.raw_path, segments);
    const route* r = match(segments);
    // "/tree" with only "/tree/" registered: send the client to the folder form.
    if ((!r || r->subtree) && is_folder_route(segments)) {
        redirect(res, req, with_query(escape_path(req.path + "/"), req));
        return;
    }
    if (!r) {
        error(res, not_found);
        return;
    }
    r->h(res, req);
}

void redirect(response& res, const request& req, std::string_view location) {
    res.set("Location", std::string(location));
    res.set_status(301);
    if (req.is_get_or_head()) {
        res.set("Content-Type", "text/html; charset=utf-8");
        std::string body = "<a href=\"";
        append_html_escaped(body, location);
        body += "\">Moved Permanently</a>.\n\n";
        res.write(body);
    }
}

}  // namespace vitrine::web
