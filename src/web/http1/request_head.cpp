// The request head: parser callbacks, limits, and the checks the parser leaves to us.
#include "web/http1/request_head.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "web/text/case_fold.hpp"
#include "web/text/char_classes.hpp"
#include "web/text/url.hpp"

namespace vitrine::web {

namespace http = boost::beast::http;

namespace {

// uri-host [":" port]: reg-name, IPv4 or IP-literal characters only; empty is allowed.
bool valid_host(std::string_view host) {
    static constexpr std::string_view extra = "-._~!$&'()*+,;=:%[]";
    for (char c : host)
        if (!is_alnum(c) && extra.find(c) == std::string_view::npos) return false;
    return true;
}

// The parser takes only HTTP/1.x; a well-formed other version deserves 505, not 400.
bool other_http_version(std::string_view head) {
    auto eol = head.find("\r\n");
    if (eol == std::string_view::npos || eol < 9) return false;
    auto v = head.substr(eol - 9, 9);
    return v[0] == ' ' && v.substr(1, 5) == "HTTP/" && is_digit(v[6]) && v[7] == '.' && is_digit(v[8]) && v[6] != '1';
}

// A line of the head that starts with whitespace continues the one before (obs-fold). The
// parser would join them; a server or proxy in front of us might not, and so read the framing
// another way, so a folded head is refused instead (RFC 9112 section 5.2 allows either).
bool has_obs_fold(std::string_view head) {
    for (std::size_t i = head.find('\n'); i != std::string_view::npos && i + 1 < head.size(); i = head.find('\n', i + 1))
        if (head[i + 1] == ' ' || head[i + 1] == '\t') return true;
    return false;
}

// The request line's length without its line ending, as far as it has arrived.
std::size_t request_line_length(std::string_view bytes) {
    auto eol = bytes.find('\n');
    if (eol == std::string_view::npos) eol = bytes.size();
    return eol > 0 && bytes[eol - 1] == '\r' ? eol - 1 : eol;
}

// A whole request line of HTTP/1.2 to 1.9, rewritten as 1.1: RFC 9110 section 2.5 has such a
// message processed as the highest minor version the server implements.
std::optional<std::string> higher_minor_version_line(std::string_view bytes) {
    const auto eol = bytes.find('\n');
    if (eol == std::string_view::npos) return std::nullopt;
    const std::size_t end = eol > 0 && bytes[eol - 1] == '\r' ? eol - 1 : eol;
    if (end < 9) return std::nullopt;
    const auto v = bytes.substr(end - 9, 9);
    if (v.substr(0, 8) != " HTTP/1." || v[8] < '2' || v[8] > '9') return std::nullopt;
    std::string line(bytes.substr(0, eol + 1));
    line[end - 1] = '1';
    return line;
}

}  // namespace

request_parser::request_parser(request& req, const head_limits& limits) : req_(req), limits_(limits) {
    header_limit(static_cast<std::uint32_t>(limits.max_head));
    body_limit(boost::none);
}

void request_parser::on_request_impl(http::verb, string_view method, string_view target, int version,
                                     error_code& ec) {
    ec = {};
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    facts_.version = unsigned(version);
}

void request_parser::on_field_impl(http::field name, string_view name_string, string_view raw_value,
                                   error_code& ec) {
    ec = {};
    // Trailer fields of a chunked body come here too. They are dropped: merged into the header
    // section they would be taken for fields the client never sent up front (a Range, a
    // precondition), which RFC 9110 section 6.5.1 forbids.
    if (header_done_) return;
    if (++facts_.fields > limits_.max_fields) {
        ec = http::error::header_limit;
        return;
    }
    const auto value = trim_ows({raw_value.data(), raw_value.size()});
    auto& fields = req_.headers;
    if (fields.empty()) fields.reserve(8);  // one allocation for the usual head
    fields.push_back({std::string(name_string), std::string(value)});
    switch (name) {
        case http::field::host:
            ++facts_.hosts;
            facts_.bad_host = facts_.bad_host || !valid_host(value);
            break;
        case http::field::content_length:
            ++facts_.lengths;
            break;
        case http::field::transfer_encoding:
            if (facts_.has_te) facts_.coding += ',';
            facts_.coding += value;
            facts_.has_te = true;
            break;
        case http::field::connection: {
            http::token_list tokens{value};
            facts_.connection_close = facts_.connection_close || tokens.exists("close");
            facts_.connection_keep_alive = facts_.connection_keep_alive || tokens.exists("keep-alive");
            break;
        }
        default:
            break;
    }
}

void request_parser::on_header_impl(error_code& ec) {
    ec = {};
    header_done_ = true;
    // A higher 1.x minor version is answered as the highest we speak (RFC 9110 section 2.5).
    req_.version = facts_.version >= 11 ? 11 : 10;
}

std::size_t request_parser::on_body_impl(string_view body, error_code& ec) {
    ec = {};
    return body.size();
}

std::size_t request_parser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
    ec = {};
    return body.size();
}

head_step parse_head(request_parser& parser, std::string_view bytes, const head_limits& limits) {
    head_step step;
    auto rejected = [&](fixed_answer answer) { return head_step{head_state::rejected, step.used, answer}; };
    if (parser.scanned_ == 0) {
        // RFC 9112 section 2.2: empty lines before the request line (a CRLF after a body) are ignored.
        for (;;) {
            const std::size_t n = bytes.starts_with("\r\n") ? 2 : bytes.starts_with('\n') ? 1 : 0;
            if (n == 0) break;
            if (++parser.empty_lines_ > limits.max_empty_lines) return rejected(bad_request);
            bytes.remove_prefix(n);
            step.used += n;
        }
        if (bytes.empty() || bytes == "\r") return step;
    }
    if (request_line_length(bytes) > limits.max_line) return rejected(uri_too_long);

    // The head goes to the parser only once it is whole, in one call: the request it fills may
    // be shared with other connections between two reads.
    const std::size_t from = parser.scanned_ >= 3 ? parser.scanned_ - 3 : 0;
    const std::size_t end = bytes.find("\r\n\r\n", from);
    bool malformed = false;
    if (end == std::string_view::npos) {
        // A CR last in the bytes is looked at again once its successor has arrived.
        const std::size_t start = parser.scanned_ > 0 && bytes[parser.scanned_ - 1] == '\r' ? parser.scanned_ - 1 : parser.scanned_;
        for (std::size_t i = bytes.find_first_of("\r\n", start); i != std::string_view::npos;
             i = bytes.find_first_of("\r\n", i + 1)) {
            if (bytes[i] == '\n') {
                ++parser.lines_;
                malformed = malformed || i == 0 || bytes[i - 1] != '\r';
            } else {
                malformed = malformed || (i + 1 < bytes.size() && bytes[i + 1] != '\n');
            }
        }
        parser.scanned_ = bytes.size();
        if (parser.lines_ > limits.max_fields + 1 || bytes.size() >= limits.max_head) return rejected(fields_too_large);
        // A bare LF or CR can never end a head the parser takes: let it say so now rather than
        // wait for a blank line that will not come.
        if (!malformed) return step;
    }
    const std::string_view head = malformed ? bytes : bytes.substr(0, end + 4);
    if (head.size() > limits.max_head) return rejected(fields_too_large);

    boost::beast::error_code ec;
    std::size_t used = 0;
    if (auto line = higher_minor_version_line(head)) {
        // The parser knows 1.0 and 1.1 only: it is given the line as 1.1, then the rest.
        used = parser.put(boost::asio::buffer(line->data(), line->size()), ec);
        if (ec == http::error::need_more && used == line->size()) {
            ec = {};
            used += parser.put(boost::asio::buffer(head.data() + used, head.size() - used), ec);
        }
    } else {
        used = parser.put(boost::asio::buffer(head.data(), head.size()), ec);
    }
    if (ec) return rejected(answer_for(ec, head));
    if (!parser.is_header_done()) return rejected(bad_request);
    if (has_obs_fold(head)) return rejected(bad_request);
    return {head_state::done, step.used + used, {}};
}

fixed_answer answer_for(const boost::beast::error_code& ec, std::string_view head) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return fields_too_large;
    if (ec == http::error::bad_version && other_http_version(head)) return version_not_supported;
    return bad_request;
}

bool is_parse_error(const boost::beast::error_code& ec) {
    return ec.category() == make_error_code(http::error::bad_target).category() && ec != http::error::end_of_stream &&
           ec != http::error::partial_message;
}

bool split_target(request& req) {
    std::string_view t = req.target;
    if (t == "*") {  // asterisk-form: the server as a whole, for OPTIONS only
        req.path = req.raw_path = "*";
        return req.method == "OPTIONS";
    }
    if (t.find('#') != std::string_view::npos) return false;
    if (!t.starts_with('/')) {
        // absolute-form: scheme "://" authority [path]; the authority is not ours to check.
        auto scheme_end = t.find("://");
        if (scheme_end == std::string_view::npos) return false;
        auto scheme = t.substr(0, scheme_end);
        if (!ascii_iequals(scheme, "http") && !ascii_iequals(scheme, "https")) return false;
        t.remove_prefix(scheme_end + 3);
        auto path_start = t.find_first_of("/?");
        t = path_start == std::string_view::npos ? std::string_view{} : t.substr(path_start);
    }
    auto q = t.find('?');
    std::string_view raw = t.substr(0, q);
    if (q != std::string_view::npos) {
        req.has_query = true;
        req.query.assign(t.substr(q + 1));
    }
    req.raw_path.assign(raw.empty() ? std::string_view("/") : raw);
    if (req.raw_path.find('%') == std::string::npos) {
        req.path.assign(req.raw_path);
        return true;
    }
    auto decoded = unescape(req.raw_path);
    if (!decoded) return false;
    req.path = std::move(*decoded);
    return true;
}

std::optional<fixed_answer> check_head(const head_facts& facts, request& req) {
    const unsigned v = facts.version;
    if (v / 10 != 1) return version_not_supported;
    if (facts.bad_host) return bad_request;
    if (facts.hosts > 1 || (v >= 11 && facts.hosts == 0)) return bad_request;
    if (facts.has_te) {
        // Framing must never be read two ways: a length beside a coding, or a coding on 1.0.
        if (facts.lengths > 0 || v == 10) return bad_request;
        if (!ascii_iequals(trim_ows(facts.coding), "chunked")) return not_implemented;
    }
    if (!split_target(req)) return bad_request;
    return std::nullopt;
}

bool wants_keep_alive(const head_facts& facts) {
    if (facts.connection_close) return false;
    if (facts.version < 11) return facts.connection_keep_alive;
    return true;
}

}  // namespace vitrine::web
