// The answer's head as it goes on the wire: status line, header block, framing headers, Date.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "web/handler/response.hpp"

namespace vitrine::web::http1 {

// 1xx, 204 and 304 answers carry no body and no Content-Length.
constexpr bool status_has_body(int status) { return status >= 200 && status != 204 && status != 304; }

// The reason phrase of a status code, "Status" for one without a name.
std::string_view reason_phrase(int status);

// The Date text of the current second, formatted once a second by whoever keeps it (each event
// loop keeps one): a function of the second alone.
class date_text {
public:
    std::string_view now();

private:
    std::time_t second_ = 0;
    std::string text_;
};

struct framing {
    bool keep_alive = true;
    unsigned version = 11;  // of the request: 1.0 needs keep-alive said, 1.1 needs close said
    std::string_view date = {};  // the Date text; empty: the current time, formatted here
};

// Appends "HTTP/1.1 status reason", the handler's headers (CR, LF and NUL made spaces), a Date
// unless the handler set one, Content-Length from res.content_length() when the status has a
// body, and the Connection header persistence needs. A Content-Length, Connection or
// Transfer-Encoding that a handler set is left out: framing is the server's alone.
void serialize_head(std::string& out, const response& res, framing f);

}  // namespace vitrine::web::http1
