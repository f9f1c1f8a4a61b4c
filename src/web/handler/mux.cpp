// The router: pattern matching on decoded path segments, and its redirects.
#include "web/handler/mux.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <list>

#include "web/handler/errors.hpp"
#include "web/text/url.hpp"
#include "web/text/char_classes.hpp"

namespace vitrine::web {
namespace {

// A path's segments, each decoded, so that %2F stays inside its segment: views of the path
// itself where nothing is escaped, so the usual path is split with no allocation, and of
// decoded copies where something is.
class request_segments {
public:
    explicit request_segments(std::string_view raw) {
        if (raw.starts_with('/')) raw.remove_prefix(1);
        for (;;) {
            const auto slash = raw.find('/');
            const auto seg = raw.substr(0, slash);
            if (seg.find('%') == std::string_view::npos) {
                push(seg);
            } else {
                decoded_.push_back(unescape(seg).value_or(std::string(seg)));
                push(decoded_.back());
            }
            if (slash == std::string_view::npos) break;
            raw.remove_prefix(slash + 1);
        }
    }
    std::span<const std::string_view> all() const {
        return many_.empty() ? std::span<const std::string_view>(few_.data(), count_) : std::span<const std::string_view>(many_);
    }

private:
    void push(std::string_view seg) {
        if (count_ < few_.size()) {
            few_[count_++] = seg;
            return;
        }
        if (many_.empty()) many_.assign(few_.begin(), few_.end());
        many_.push_back(seg);
    }
    std::array<std::string_view, 16> few_;
    std::size_t count_ = 0;
    std::vector<std::string_view> many_;
    std::list<std::string> decoded_;  // stays where it is as it grows
};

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
    const request_segments split(pattern);
    for (auto seg : split.all()) r.segments.emplace_back(seg);
    plain_patterns_ = plain_patterns_ && pattern.starts_with('/') && pattern.find('%') == std::string::npos;
    r.pattern = std::move(pattern);
    r.h = std::move(h);
    routes_.push_back(std::move(r));
}

const mux::route* mux::match(std::span<const std::string_view> segments) const {
    const route* best = nullptr;
    for (const auto& r : routes_) {
        bool ok;
        if (r.subtree) {
            std::size_t n = r.segments.size() - 1;  // the last, empty, segment stands for "anything below"
            ok = segments.size() > n && std::equal(r.segments.begin(), r.segments.begin() + long(n), segments.begin());
        } else {
            ok = std::equal(segments.begin(), segments.end(), r.segments.begin(), r.segments.end());
        }
        // Exact beats subtree; among subtrees the longer pattern is the more specific.
        if (ok && (!best || (best->subtree && (!r.subtree || r.segments.size() > best->segments.size())))) best = &r;
    }
    return best;
}

namespace {

// Whether a's first n bytes are b's, n at most both sizes: a route's pattern is short, and a
// call of memcmp for it costs more than the compare.
bool same_start(std::string_view a, std::string_view b, std::size_t n) {
    if (n > 16) return std::memcmp(a.data(), b.data(), n) == 0;
    if (n < 8) {
        for (std::size_t i = 0; i < n; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }
    std::uint64_t x[2], y[2];
    std::memcpy(&x[0], a.data(), 8);
    std::memcpy(&y[0], b.data(), 8);
    std::memcpy(&x[1], a.data() + n - 8, 8);
    std::memcpy(&y[1], b.data() + n - 8, 8);
    return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
}

}  // namespace

const mux::route* mux::match_text(std::string_view path, bool& folder) const {
    const route* best = nullptr;
    folder = false;
    for (const auto& r : routes_) {
        const std::string_view p = r.pattern;
        bool ok;
        if (r.subtree) {
            ok = path.size() >= p.size() && same_start(path, p, p.size());
            // "/tree" with only "/tree/" registered.
            folder = folder || (p.size() == path.size() + 1 && same_start(path, p, path.size()));
        } else {
            ok = path.size() == p.size() && same_start(path, p, p.size());
        }
        if (ok && (!best || (best->subtree && (!r.subtree || r.segments.size() > best->segments.size())))) best = &r;
    }
    if (best && !best->subtree) folder = false;
    return best;
}

bool mux::is_folder_route(std::span<const std::string_view> segments) const {
    for (const auto& r : routes_)
        if (r.subtree && r.segments.size() == segments.size() + 1 &&
            std::equal(segments.begin(), segments.end(), r.segments.begin()))
            return true;
    return false;
}

void mux::operator()(response& res, const request& req) const {
    if (!req.path_clean && !is_clean_path(req.path)) {
        redirect(res, req, with_query(escape_path(clean_path(req.path)), req));
        return;
    }
    // The usual path, with no escape in it, is matched as text; any other by decoded segments.
    const route* r;
    bool folder;
    if (plain_patterns_ && req.raw_path == req.path && req.path.find('%') == std::string::npos) {
        r = match_text(req.path, folder);
    } else {
        const request_segments split(req.raw_path);
        const auto segments = split.all();
        r = match(segments);
        folder = (!r || r->subtree) && is_folder_route(segments);
    }
    // "/tree" with only "/tree/" registered: send the client to the folder form.
    if (folder) {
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
