// The HTTP/1.1 grammar of a request (RFC 9112): the request line, the field lines of a whole
// head, and the framing of a chunked body. Bytes in, a request and its framing facts out, or the
// answer that refuses them; no I/O and no state beyond one message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "web/handler/errors.hpp"
#include "web/handler/request.hpp"
#include "web/http1/limits.hpp"

namespace vitrine::web::http1 {

// What the framing checks need to know of a head, gathered while it is parsed.
struct head_facts {
    unsigned version = 0;  // 10 or 11; a higher 1.x minor version counts as 11
    std::size_t fields = 0;
    std::size_t hosts = 0;
    std::size_t lengths = 0;       // Content-Length fields
    std::uint64_t length = 0;      // their value, once lengths > 0
    bool bad_host = false;
    bool has_te = false;
    bool te_chunked = false;       // the codings so far end in chunked
    std::string coding;            // every Transfer-Encoding value, joined by ","
    // Connection is a list: every field line counts (RFC 9110 section 5.3).
    bool connection_close = false;
    bool connection_keep_alive = false;
    bool operator==(const head_facts&) const = default;
};

// A request line without its line ending into the request's method, target and version;
// nullopt when it is valid. HTTP/1.x with x above 1 is served as 1.1 (RFC 9110 section 2.5);
// another major version is answered 505.
std::optional<fixed_answer> parse_request_line(std::string_view line, request& req, head_facts& facts);

// A head into the request: the request line, the field lines and the empty line that ends
// them, each line ended by CRLF. Bytes that stop before the empty line are refused: the caller
// gives them only when a bare CR or LF shows they can never end right. The first fault met, in
// order, decides the answer. nullopt when the head is valid.
std::optional<fixed_answer> parse_request_head(std::string_view head, request& req, head_facts& facts,
                                               const head_limits& limits);

// The usual head, whole at the start of bytes: a request line of HTTP/1.x, field lines whose
// values hold no control byte (HTAB neither), each line ended by CRLF, then the empty line. Its
// length, with req and facts filled as parse_request_head fills them; 0 for anything else,
// which is left to parse_request_head with req's method, target, version and fields and the
// facts filled afresh. Of the limits, max_line and max_fields are applied; max_head is the caller's.
std::size_t parse_usual_head(std::string_view bytes, request& req, head_facts& facts, const head_limits& limits);

// The framing of a chunked body (RFC 9112 section 7.1), read as it arrives: chunk data and the
// line endings after it are used as they come; a size line and a trailer field line are used
// only once whole, and refused once longer than their limits, so the caller holds at most a
// limit's worth of either.
class chunked_decoder {
public:
    enum class state : unsigned char {
        more,        // every byte given was used, or the rest is an unfinished line: give more
        done,        // the body ended; `used` bytes of this call belong to it
        bad,         // malformed, or metadata longer than its limit: answer 400 and close
        over_limit,  // the data would pass the limit on what is read: stop reading it
    };
    struct result {
        std::size_t used = 0;
        state what = state::more;
    };

    // max_data: how much chunk data in all may be read.
    result put(std::string_view in, const head_limits& limits, std::uint64_t max_data);

private:
    enum class phase : unsigned char { size_line, data, data_cr, data_lf, trailer, done };
    bool size_line(std::string_view line, std::uint64_t max_data);
    bool trailer_line(std::string_view line);

    std::uint64_t left_ = 0;   // of the current chunk's data
    std::uint64_t total_ = 0;  // data announced so far
    std::size_t trailers_ = 0; // trailer bytes so far
    phase phase_ = phase::size_line;
    bool over_ = false;
};

}  // namespace vitrine::web::http1
