// Reading one request head: Beast's parser writing straight into a request, the facts the
// framing checks need, the limits, and the checks themselves. No I/O here.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "web/handler/errors.hpp"
#include "web/handler/request.hpp"

namespace vitrine::web {

struct head_limits {
    std::size_t max_line = 8 << 10;    // a longer request line is answered 414
    std::size_t max_fields = 100;      // more header fields are answered 431
    std::size_t max_head = 64 << 10;   // a longer head (line and fields) is answered 431
    std::size_t max_empty_lines = 8;   // empty lines ignored before the request line
};

// What the framing checks need to know of a head, gathered while it is parsed.
struct head_facts {
    unsigned version = 0;  // as sent: 10 * major + minor
    std::size_t fields = 0;
    std::size_t hosts = 0;
    std::size_t lengths = 0;
    bool bad_host = false;
    bool has_te = false;
    std::string coding;  // every Transfer-Encoding value, joined by ","
    // Connection is a list: every field line counts (RFC 9110 section 5.3).
    bool connection_close = false;
    bool connection_keep_alive = false;
};

// Beast's parser writing the head into a request, with no field container in between. The
// request is a fresh one, owned by the connection; a body is counted and dropped.
class request_parser final : public boost::beast::http::basic_parser<true> {
public:
    request_parser(request& req, const head_limits& limits);

    const head_facts& facts() const { return facts_; }

private:
    using string_view = boost::beast::string_view;
    using error_code = boost::beast::error_code;

    void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                         error_code& ec) override;
    void on_response_impl(int, string_view, int, error_code& ec) override { ec = {}; }
    void on_field_impl(boost::beast::http::field name, string_view name_string, string_view value,
                       error_code& ec) override;
    void on_header_impl(error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override { ec = {}; }
    std::size_t on_body_impl(string_view body, error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) override { ec = {}; }
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override;
    void on_finish_impl(error_code& ec) override { ec = {}; }

    request& req_;
    const head_limits& limits_;
    head_facts facts_;
    // Of the bytes not yet given to the parser: how far they were searched for the head's end,
    // and how many lines that search passed.
    std::size_t scanned_ = 0;
    std::size_t lines_ = 0;
    std::size_t empty_lines_ = 0;
    bool header_done_ = false;

    friend struct head_step parse_head(request_parser&, std::string_view, const head_limits&);
};

enum class head_state {
    need_more,  // no whole head yet: read more and call again with every byte so far
    done,       // the head is parsed into the request; `used` bytes of it were consumed
    rejected,   // answer `answer` and close
};

struct head_step {
    head_state state = head_state::need_more;
    std::size_t used = 0;  // bytes to drop from the front of the input
    fixed_answer answer{};
};

// Looks at the bytes received and not yet consumed (`used` of them are, once dropped by the
// caller: leading empty lines, then the whole head). The parser is given the head only once it
// is whole; the limits are applied as the bytes arrive, so a head that can only be refused is
// refused before it is whole. A body after the head is left for the caller.
head_step parse_head(request_parser& parser, std::string_view bytes, const head_limits& limits);

// Checks of a parsed head that the parser leaves to us, and the split of its target into path
// and query; nullopt when the request may proceed.
std::optional<fixed_answer> check_head(const head_facts& facts, request& req);

// Fills path, raw_path and query from the request-target; false when it cannot be used.
bool split_target(request& req);

// Persistence as the Connection fields say, with each version's default; close always wins.
bool wants_keep_alive(const head_facts& facts);

// What a parse error is answered with.
fixed_answer answer_for(const boost::beast::error_code& ec, std::string_view head);

// True for an error of the parser itself (malformed input), not a closed stream.
bool is_parse_error(const boost::beast::error_code& ec);

}  // namespace vitrine::web
