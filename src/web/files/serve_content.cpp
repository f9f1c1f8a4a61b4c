// One file's answer: validators and preconditions first, then the Range, then the body pieces.
#include "web/files/serve_content.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <random>
#include <string>

#include "web/handler/errors.hpp"
#include "web/text/http_date.hpp"
#include "web/files/mime.hpp"
#include "web/files/ranges.hpp"
#include "web/fs/site_faults.hpp"
#include "web/text/sniff.hpp"
#include "web/text/case_fold.hpp"
#include "web/text/char_classes.hpp"

namespace vitrine::web {
namespace {

// If-Match and If-None-Match are "*" or a list of entity-tags. Without an entity-tag of our
// own, only "*" can ever match, so the tags themselves need not be read.
enum class tag_condition { absent, any, tags };

tag_condition read_tag_condition(const request& req, std::string_view name) {
    auto result = tag_condition::absent;
    for (auto value : req.header_values(name)) {
        value = trim_ows(value);
        if (value == "*") return tag_condition::any;
        if (!value.empty()) result = tag_condition::tags;
    }
    return result;
}

std::optional<std::time_t> header_date(const request& req, std::string_view name) {
    auto value = req.header(name);
    if (!value) return std::nullopt;
    return parse_http_date(trim_ows(*value));
}

// An If-Range keeps the Range only when it is a date exactly equal to the modification time,
// and that date is strong (RFC 9110 section 8.8.2.2): a second already over, so the file
// cannot change again within it. A time in the future or in the current second, told as
// now, never is. An entity-tag cannot match, and anything else is no validator at all.
bool if_range_holds(const request& req, std::time_t mtime, std::time_t now) {
    auto value = req.header("If-Range");
    if (!value) return true;
    auto v = trim_ows(*value);
    if (v.starts_with('"') || v.starts_with("W/")) return false;
    auto date = parse_http_date(v);
    return mtime != 0 && mtime < now && date && *date == mtime;
}

void write_precondition_failed(response& res) {
    res.set_status(412);
    res.erase("Content-Type");
    res.clear_body();
}

// The type names are the tables' own; only a type the handler set is copied, into own,
// since setting the header again moves the bytes it is read from.
std::optional<std::string_view> content_type(const response& res, std::string_view name, const opened_file& file,
                                             std::uint64_t size, file_context& files, std::string& own) {
    if (res.has_content_type())
        if (auto set = res.get("Content-Type")) return own = *set;
    if (auto by_name = type_by_extension(extension_of(name)); !by_name.empty()) return by_name;
    if (file.content) return detect_content_type(std::string_view(*file.content).substr(0, sniff_length));
    auto head = files.read_at(*file.file, 0, std::size_t(std::min<std::uint64_t>(size, sniff_length)));
    if (head.error) {
        report_site_fault("read", name, head.error);
        return std::nullopt;
    }
    return detect_content_type(head.bytes);
}

// 30 random bytes in hex: a boundary that no file's content will contain by chance. Drawn
// from the system for each answer: a multipart answer is rare, and a generator of the loop's
// would be state shared between connections.
std::string random_boundary() {
    unsigned char bytes[30];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += std::size_t(n);
        else if (n < 0 && errno != EINTR) break;
    }
    if (got < sizeof bytes) {
        // No system randomness (a seccomp filter, say): a seeded generator still makes a
        // boundary a file is very unlikely to hold.
        std::random_device rd;
        for (; got < sizeof bytes; ++got) bytes[got] = static_cast<unsigned char>(rd());
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

// "bytes first-last/size", written on the stack: the usual range's answer allocates nothing for it.
class content_range {
public:
    content_range(const byte_range& r, std::uint64_t size) {
        char* p = text_;
        p = put(p, "bytes ");
        p = std::to_chars(p, p + 20, r.first).ptr;
        *p++ = '-';
        p = std::to_chars(p, p + 20, r.last()).ptr;
        *p++ = '/';
        p = std::to_chars(p, p + 20, size).ptr;
        size_ = std::size_t(p - text_);
    }
    operator std::string_view() const { return {text_, size_}; }

private:
    static char* put(char* p, std::string_view s) { return std::copy(s.begin(), s.end(), p); }
    char text_[6 + 3 * 20 + 2];
    std::size_t size_;
};

struct body_target {
    response& res;
    const opened_file& file;
    file_context& files;
    // No header can be there yet but the ones this answer added itself.
    bool fresh;
};

void send_whole(body_target t, std::uint64_t size) {
    t.res.set_status(200);
    if (t.file.content)
        t.res.write_shared(t.file.content);
    else
        t.res.write_file(t.file.file, 0, size);
}

void send_single(body_target t, const byte_range& r, std::uint64_t size) {
    t.res.set_status(206);
    if (t.fresh) t.res.add(header::content_range, content_range(r, size));
    else t.res.set(header::content_range.text(), content_range(r, size));
    // A short range is read and leaves with the head in one send, as a small file does.
    if (t.file.content) return t.res.write(std::string_view(*t.file.content).substr(r.first, r.length));
    if (r.length <= small_file_bytes)
        if (auto bytes = t.files.read_exactly(*t.file.file, r.first, std::size_t(r.length)))
            return t.res.write_shared(std::move(bytes));
    t.res.write_file(t.file.file, r.first, r.length);
}

void send_multipart(body_target t, const std::vector<byte_range>& ranges, std::uint64_t size,
                    std::string_view type) {
    const auto boundary = random_boundary();
    const std::string type_line = type.empty() ? "" : "Content-Type: " + std::string(type) + "\r\n";
    t.res.set_status(206);
    t.res.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    bool first = true;
    for (const auto& r : ranges) {
        t.res.write((first ? "--" : "\r\n--") + boundary + "\r\nContent-Range: " +
                    std::string(content_range(r, size)) + "\r\n" + type_line + "\r\n");
        t.res.write_file(t.file.file, r.first, r.length);
        first = false;
    }
    t.res.write("\r\n--" + boundary + "--\r\n");
}

}  // namespace

// A date later than now came from no Last-Modified of ours, which is never later than its
// Date: it proves nothing about the copy the client holds, so it does not earn a 304.
bool not_modified_since(const request& req, std::time_t last_modified, std::time_t now) {
    if (last_modified == 0 || !req.is_get_or_head()) return false;
    auto date = header_date(req, "If-Modified-Since");
    return date && *date <= now && last_modified <= *date;
}

namespace {

// Every precondition header's name starts with "If-": a request with none of them (the usual
// one) needs no lookups.
bool has_precondition_header(const request& req) {
    for (const auto& h : req.headers)
        if (h.name.size() > 3 && ascii_lower(h.name[0]) == 'i' && ascii_lower(h.name[1]) == 'f' && h.name[2] == '-')
            return true;
    return false;
}

}  // namespace

precondition_result evaluate_preconditions(const request& req, std::time_t mtime, std::time_t now) {
    if (!has_precondition_header(req)) return {precondition::proceed, true};
    const std::time_t told = last_modified(mtime, now);
    const auto if_match = read_tag_condition(req, "If-Match");
    if (if_match == tag_condition::tags) return {precondition::failed, false};
    if (if_match == tag_condition::absent && told != 0) {
        auto date = header_date(req, "If-Unmodified-Since");
        if (date && told > *date) return {precondition::failed, false};
    }
    const auto if_none_match = read_tag_condition(req, "If-None-Match");
    if (if_none_match == tag_condition::any)
        return {req.is_get_or_head() ? precondition::not_modified : precondition::failed, false};
    if (if_none_match == tag_condition::absent && not_modified_since(req, told, now))
        return {precondition::not_modified, false};
    return {precondition::proceed, if_range_holds(req, mtime, now)};
}

void write_not_modified(response& res) {
    res.set_status(304);
    res.erase("Content-Type");
    res.erase("Content-Encoding");
    res.clear_body();
}

void serve_content(response& res, const request& req, std::string_view name, const opened_file& file) {
    // Taken once, before the wire code reads the same clock for Date, so Last-Modified is never
    // the later of the two.
    const std::time_t now = std::time(nullptr);
    const std::time_t mtime = file.st.st_mtime;
    const auto size = std::uint64_t(file.st.st_size);
    // A handler before this one may have set headers; without any, the ones below can only be
    // added, which spares each a scan for an earlier value.
    const bool fresh = res.header_count() == 0;
    auto put = [&res, fresh](const header_name& name, std::string_view value) {
        fresh ? res.add(name, value) : res.set(name.text(), value);
    };
    if (const auto told = last_modified(mtime, now); told != 0) put(header::last_modified, req.files->date_text(told));

    const auto pre = evaluate_preconditions(req, mtime, now);
    if (pre.outcome == precondition::not_modified) return write_not_modified(res);
    if (pre.outcome == precondition::failed) return write_precondition_failed(res);

    range_set ranges;
    if (auto range = req.header("Range"); range && pre.honour_range && req.is_get_or_head())
        ranges = parse_ranges(*range, size);
    if (ranges.status == range_status::unsatisfiable) {
        res.set("Content-Range", "bytes */" + std::to_string(size));
        return error(res, 416, "invalid range: failed to overlap");
    }

    std::string handler_type;
    const auto type = content_type(res, name, file, size, *req.files, handler_type);
    if (!type) return error(res, internal_error);
    put(header::accept_ranges, "bytes");

    const body_target target{res, file, *req.files, fresh};
    if (ranges.status == range_status::whole) {
        put(header::content_type, *type);
        send_whole(target, size);
    } else if (ranges.ranges.size() == 1) {
        put(header::content_type, *type);
        send_single(target, ranges.ranges.front(), size);
    } else {
        send_multipart(target, ranges.ranges, size, *type);
    }
}

}  // namespace vitrine::web
