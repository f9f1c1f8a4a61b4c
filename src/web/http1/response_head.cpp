// Status line and header block.
#include "web/http1/response_head.hpp"

#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "web/text/case_fold.hpp"
#include "web/files/http_date.hpp"

namespace vitrine::web {

namespace http = boost::beast::http;

namespace {

// The status lines of the usual answers, whole.
std::string_view usual_status_line(int status) {
    switch (status) {
        case 200: return "HTTP/1.1 200 OK\r\n";
        case 206: return "HTTP/1.1 206 Partial Content\r\n";
        case 301: return "HTTP/1.1 301 Moved Permanently\r\n";
        case 304: return "HTTP/1.1 304 Not Modified\r\n";
        case 404: return "HTTP/1.1 404 Not Found\r\n";
        default: return {};
    }
}

// Bytes written into room already made, so that the head costs one size check.
class head_writer {
public:
    explicit head_writer(char* at) : at_(at) {}
    void put(std::string_view s) {
        std::memcpy(at_, s.data(), s.size());
        at_ += s.size();
    }
    template <class Number>
    void number(Number n) {
        at_ = std::to_chars(at_, at_ + 20, n).ptr;
    }
    char* end() const { return at_; }

private:
    char* at_;
};

constexpr std::size_t max_number = 20;

}  // namespace

std::string_view reason_phrase(int status) {
    auto r = http::obsolete_reason(static_cast<http::status>(status));
    if (r == "<unknown-status>") return "Status";
    return {r.data(), r.size()};
}

std::string_view date_text::now() {
    const std::time_t t = std::time(nullptr);
    if (t != second_ || text_.empty()) {
        second_ = t;
        text_ = format_http_date(t);
    }
    return text_;
}

void serialize_head(std::string& out, const response& res, framing f) {
    std::string_view status_line = usual_status_line(res.status());
    const std::string_view reason = status_line.empty() ? reason_phrase(res.status()) : std::string_view();
    std::string formatted_date;
    std::string_view date = f.date;
    if (!res.has_date() && date.empty()) date = formatted_date = format_http_date(std::time(nullptr));
    const std::string_view lines = res.header_lines();

    const std::size_t start = out.size();
    out.resize(start + status_line.size() + reason.size() + max_number + 16 + lines.size() + date.size() + 8 +
               max_number + 18 + 26 + 2);
    head_writer w(out.data() + start);
    if (status_line.empty()) {
        w.put("HTTP/1.1 ");
        w.number(res.status());
        w.put(" ");
        w.put(reason);
        w.put("\r\n");
    } else {
        w.put(status_line);
    }
    if (!res.has_framing_header()) {
        w.put(lines);
    } else {
        res.for_each_header([&](std::string_view name, std::string_view value) {
            if (is_framing_header(name)) return;
            w.put(name);
            w.put(": ");
            w.put(value);
            w.put("\r\n");
        });
    }
    if (!res.has_date()) {
        w.put("Date: ");
        w.put(date);
        w.put("\r\n");
    }
    if (status_has_body(res.status())) {
        w.put("Content-Length: ");
        w.number(res.content_length());
        w.put("\r\n");
    }
    if (!f.keep_alive && f.version >= 11) w.put("Connection: close\r\n");
    if (f.keep_alive && f.version == 10) w.put("Connection: keep-alive\r\n");
    w.put("\r\n");
    out.resize(std::size_t(w.end() - out.data()));
}

}  // namespace vitrine::web
