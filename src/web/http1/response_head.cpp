// Status line and header block.
#include "web/http1/response_head.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "web/text/case_fold.hpp"
#include "web/text/http_date.hpp"

namespace vitrine::web::http1 {

namespace {

// The status lines of the usual answers, whole.
std::string_view usual_status_line(int status) {
    switch (status) {
        case 200: return "HTTP/1.1 200 OK\r\n";
        case 206: return "HTTP/1.1 206 Partial Content\r\n";
        case 301: return "HTTP/1.1 301 Moved Permanently\r\n";
        case 304: return "HTTP/1.1 304 Not Modified\r\n";
        case 404: return "HTTP/1.1 404 Not Found\r\n";
        // The empty view tells serialize_head to build the line itself from the number and
        // reason_phrase. That function is not asked for the codes above, so their wording has to
        // be kept the same in both places.
        default: return {};
    }
}

// Bytes written into room already made, so that the head costs one size check.
class head_writer {
public:
    // Takes a pointer into memory that is already sized. Nothing here checks for its end, so
    // whatever is written through put or number has to be counted in serialize_head's resize.
    explicit head_writer(char* at) : at_(at) {}
    void put(std::string_view s) {
        std::memcpy(at_, s.data(), s.size());
        at_ += s.size();
    }
    template <class Number>
    void number(Number n) {
        // Twenty characters hold the widest 64-bit value, 18446744073709551615, and the lowest
        // negative one with its sign. The returned pointer is one past the last digit, where the
        // next put continues.
        at_ = std::to_chars(at_, at_ + 20, n).ptr;
    }
    char* end() const { return at_; }

private:
    char* at_;
};

// Room reserved for one number; it must not be less than the 20 that head_writer::number hands to
// to_chars.
constexpr std::size_t max_number = 20;

}  // namespace

std::string_view reason_phrase(int status) {
    // The phrases of the IANA registry and a few in wide use; a client reads only the code.
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 444: return "Connection Closed Without Response";
        case 451: return "Unavailable For Legal Reasons";
        case 499: return "Client Closed Request";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        case 599: return "Network Connect Timeout Error";
        default: return "Status";
    }
}

std::string_view date_text::now() {
    const std::time_t t = std::time(nullptr);
    // The empty test covers a first call, when second_ is still 0 and no text exists. Comparing
    // for a difference, not for a later time, also reformats after the clock is set back.
    if (t != second_ || text_.empty()) {
        second_ = t;
        text_ = format_http_date(t);
    }
    // This is a view into text_: use or copy it before a later call reformats the text.
    return text_;
}

void serialize_head(std::string& out, const response& res, framing f) {
    std::string_view status_line = usual_status_line(res.status());
    // Left empty for a usual status, so that it adds nothing to the size below.
    const std::string_view reason = status_line.empty() ? reason_phrase(res.status()) : std::string_view();
    // Declared at function scope because date may become a view of it and is read until the Date
    // line is written.
    std::string formatted_date;
    std::string_view date = f.date;
    if (!res.has_date() && date.empty()) date = formatted_date = format_http_date(std::time(nullptr));
    const std::string_view lines = res.header_lines();

    const std::size_t start = out.size();
    // An upper bound, not the exact length: 16 covers "HTTP/1.1 ", a space and CRLF (12 bytes), 8
    // is "Date: " with CRLF, 18 is "Content-Length: " with CRLF, 26 covers the longer Connection
    // line (24), and 2 is the closing empty line. Anything more written below needs its own term
    // here, or the writer runs past the end.
    out.resize(start + status_line.size() + reason.size() + max_number + 16 + lines.size() + date.size() + 8 +
               max_number + 18 + 26 + 2);
    // The pointer is taken after the resize, which may move the buffer, so out must not grow while
    // w is in use. Beginning at start keeps what out already held.
    head_writer w(out.data() + start);
    // Status 418, say, is in neither table and gives "HTTP/1.1 418 Status": 21 bytes with CRLF, of
    // the 42 reserved.
    if (status_line.empty()) {
        w.put("HTTP/1.1 ");
        w.number(res.status());
        w.put(" ");
        w.put(reason);
        w.put("\r\n");
    } else {
        w.put(status_line);
    }
    // With no header to drop, the ready block goes out in one copy; otherwise the headers are
    // written one by one.
    if (!res.has_framing_header()) {
        w.put(lines);
    } else {
        res.for_each_header([&](std::string_view name, std::string_view value) {
            // Skips this header only. A handler's length beside the one written below could give
            // the body two different ends.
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
    // A length of 0 is written too: without it a client on a kept connection could not tell that
    // the answer has ended.
    if (status_has_body(res.status())) {
        w.put("Content-Length: ");
        w.number(res.content_length());
        w.put("\r\n");
    }
    // At most one of these two lines is written. Keeping a 1.1 connection or closing a 1.0 one is
    // that version's default and needs no line.
    if (!f.keep_alive && f.version >= 11) w.put("Connection: close\r\n");
    if (f.keep_alive && f.version == 10) w.put("Connection: keep-alive\r\n");
    w.put("\r\n");
    // Cuts off the unused part of the bound, such as a Date text that was counted although the
    // handler set its own.
    out.resize(std::size_t(w.end() - out.data()));
}

}  // namespace vitrine::web::http1
