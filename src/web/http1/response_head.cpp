// Status line and header block.
#include "web/http1/response_head.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "web/text/case_fold.hpp"
#include "web/files/http_date.hpp"

namespace vitrine::web {

namespace {

// Whether any byte is at or below '\r', where CR, LF and NUL all lie: eight bytes at a time,
// since the usual value is shorter than a vector loop's first step. A byte below 14 is the only
// kind whose subtraction borrows into its own top bit while that bit was clear.
bool has_low_byte(std::string_view value) {
    constexpr std::uint64_t ones = 0x0101010101010101, tops = 0x8080808080808080;
    auto low = [&](std::uint64_t x) { return (x - ones * ('\r' + 1)) & ~x & tops; };
    std::uint64_t found = 0;
    std::size_t i = 0;
    for (; i + 8 <= value.size(); i += 8) {
        std::uint64_t x;
        std::memcpy(&x, value.data() + i, 8);
        found |= low(x);
    }
    if (i < value.size()) {
        std::uint64_t x = ~std::uint64_t{0};  // padding that is never low
        std::memcpy(&x, value.data() + i, value.size() - i);
        found |= low(x);
    }
    return found != 0;
}

// Header values reach the wire on one line whatever a handler put in them.
void append_sanitized(std::string& out, std::string_view value) {
    const auto start = out.size();
    out.append(value);
    if (!has_low_byte(value)) return;
    for (auto i = start; i < out.size(); ++i)
        if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') out[i] = ' ';
}

template <class Number>
void append_number(std::string& out, Number n) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, end);
}

bool is_framing_header(std::string_view name) {
    return ascii_iequals(name, "Content-Length") || ascii_iequals(name, "Connection") ||
           ascii_iequals(name, "Transfer-Encoding");
}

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
    if (t != second_ || text_.empty()) {
        second_ = t;
        text_ = format_http_date(t);
    }
    return text_;
}

void serialize_head(std::string& out, const response& res, framing f) {
    out += "HTTP/1.1 ";
    append_number(out, res.status());
    out += ' ';
    out += reason_phrase(res.status());
    out += "\r\n";
    bool has_date = false;
    for (const auto& h : res.headers()) {
        if (is_framing_header(h.name)) continue;
        has_date = has_date || ascii_iequals(h.name, "Date");
        append_sanitized(out, h.name);
        out += ": ";
        append_sanitized(out, h.value);
        out += "\r\n";
    }
    if (!has_date) {
        out += "Date: ";
        if (f.date.empty())
            out += format_http_date(std::time(nullptr));
        else
            out += f.date;
        out += "\r\n";
    }
    if (status_has_body(res.status())) {
        out += "Content-Length: ";
        append_number(out, res.content_length());
        out += "\r\n";
    }
    if (!f.keep_alive && f.version >= 11) out += "Connection: close\r\n";
    if (f.keep_alive && f.version == 10) out += "Connection: keep-alive\r\n";
    out += "\r\n";
}

}  // namespace vitrine::web
