// The one plain-text error reply every failure answer uses, and the fixed answers.
#pragma once

#include <string_view>
#include <system_error>

#include "web/handler/response.hpp"

namespace vitrine::web {

// Status code, "text/plain; charset=utf-8", nosniff, body = message + "\n".
// Any body written before is dropped, so the answer is only the error.
void error(response& res, int status, std::string_view message);

// An answer whose text never changes.
struct fixed_answer {
    int status = 0;
    std::string_view message;
};

inline constexpr fixed_answer bad_request{400, "400 Bad Request"};
inline constexpr fixed_answer forbidden{403, "403 Forbidden"};
inline constexpr fixed_answer not_found{404, "404 page not found"};
inline constexpr fixed_answer request_timeout{408, "408 Request Timeout"};
inline constexpr fixed_answer uri_too_long{414, "414 URI Too Long"};
inline constexpr fixed_answer fields_too_large{431, "431 Request Header Fields Too Large"};
inline constexpr fixed_answer internal_error{500, "500 Internal Server Error"};
inline constexpr fixed_answer not_implemented{501, "501 Not Implemented"};
inline constexpr fixed_answer unavailable{503, "503 Service Unavailable"};
inline constexpr fixed_answer version_not_supported{505, "505 HTTP Version Not Supported"};

inline void error(response& res, fixed_answer answer) { error(res, answer.status, answer.message); }

// 503 with a Retry-After, for a request that could not be served for want of descriptors.
void error_out_of_descriptors(response& res);

}  // namespace vitrine::web
