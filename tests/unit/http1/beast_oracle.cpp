// Our session and Beast's parser over the same bytes, and the differences between them that
// are meant.
#include "unit/http1/beast_oracle.hpp"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <algorithm>
#include <optional>

#include "web/http1/request_head.hpp"
#include "web/http1/session.hpp"
#include "web/text/case_fold.hpp"
#include "web/text/char_classes.hpp"

namespace vitrine::test {

namespace http = boost::beast::http;
using web::fixed_answer;

std::string verdict::describe() const {
    switch (what) {
        case wait: return "wait";
        case refuse: return "refuse " + std::to_string(status);
        case answer: break;
    }
    std::string out = "answer " + method + " " + target + " " + std::to_string(version) + (keep ? " keep" : " close") +
                      " unread " + std::to_string(unread) + " {";
    for (const auto& f : fields) out += f.name + ": " + f.value + "; ";
    return out + "}";
}

namespace {

// Fields other than the kind and the status keep their defaults, so two refusals are equal exactly
// when their statuses are.
verdict refusal(int status) {
    verdict v;
    v.what = verdict::refuse;
    v.status = status;
    return v;
}

}  // namespace

// Feeds the session the bytes before the cut and hands over the rest the first time it asks for
// more; when it asks again the input is used up and the verdict is to wait. With the cut at or
// past the end, the second part is empty and counts as given.
verdict ours(std::string_view input, const oracle_limits& limits, std::size_t cut) {
    web::http1::session_limits sl;
    sl.head = limits.head;
    sl.max_drain_bytes = limits.max_drain_bytes;
    web::http1::session s(sl);
    web::request scratch;
    const std::string first(input.substr(0, cut)), second(cut < input.size() ? input.substr(cut) : "");
    bool second_given = second.empty();
    s.received(first);
    // The bound turns a session that never settles into a failed comparison instead of a hung
    // test: the status -1 returned below equals no status that beast() gives.
    for (int guard = 0; guard < 100; ++guard) {
        web::request* r = nullptr;
        const auto a = s.next(scratch, r, false);
        switch (a.what) {
            case web::http1::action::need_bytes:
                s.keep_unread();
                if (second_given) return {};
                second_given = true;
                s.received(second);
                continue;
            case web::http1::action::send_continue:
                continue;
            case web::http1::action::answer:
            case web::http1::action::answer_options: {
                verdict v{verdict::answer, 0, r->method, r->target, r->version, r->headers, a.keep, 0};
                s.answered();
                s.keep_unread();
                // Bytes not yet handed over count too, so the number does not depend on the cut:
                // "abcGET" after a length of 3, cut before its last byte, leaves 2 in the session
                // and 1 in the second part, 3 in all. A connection that closes reports 0, as in
                // beast().
                v.unread = a.keep ? s.unread().size() + (second_given ? 0 : second.size()) : 0;
                return v;
            }
            case web::http1::action::refuse:
                return refusal(a.refusal.status);
            case web::http1::action::close:
                return {};
        }
    }
    return refusal(-1);
}

namespace {

// What Beast's parser leaves to its user: the framing facts, as the server gathered them.
struct beast_facts {
    unsigned version = 0;
    std::size_t fields = 0, hosts = 0, lengths = 0;
    bool bad_host = false, has_te = false;
    std::string coding;
    bool connection_close = false, connection_keep_alive = false;
};

bool valid_host(std::string_view host) {
    static constexpr std::string_view extra = "-._~!$&'()*+,;=:%[]";
    for (char c : host)
        if (!web::is_alnum(c) && extra.find(c) == std::string_view::npos) return false;
    return true;
}

// Beast calls the hooks below while put() runs. They copy the request line and fields into the
// caller's request, since the views passed in do not outlive the call, and gather in facts what
// beast_check() needs. An error code set in a hook comes back from put().
class beast_parser final : public http::basic_parser<true> {
public:
    beast_parser(web::request& req, const web::http1::head_limits& limits) : req_(req), limits_(limits) {
        header_limit(static_cast<std::uint32_t>(limits.max_head));
        // Lifts Beast's default body limit. Were one in force while the head is read, a larger
        // Content-Length would end the parse with an error there, and beast() could not answer it
        // and close.
        body_limit(boost::none);
    }
    beast_facts facts;

private:
    using string_view = boost::beast::string_view;
    using error_code = boost::beast::error_code;
    void on_request_impl(http::verb, string_view method, string_view target, int version, error_code& ec) override {
        ec = {};
        req_.method.assign(method.data(), method.size());
        req_.target.assign(target.data(), target.size());
        facts.version = unsigned(version);
    }
    void on_response_impl(int, string_view, int, error_code& ec) override { ec = {}; }
    void on_field_impl(http::field name, string_view name_string, string_view raw_value, error_code& ec) override {
        ec = {};
        // Trailer fields arrive through the same hook once on_header_impl() has run. Counting them
        // would let a long trailer run into max_fields and be refused.
        if (header_done_) return;  // trailer fields are dropped
        if (++facts.fields > limits_.max_fields) {
            ec = http::error::header_limit;
            return;
        }
        const auto value = web::trim_ows({raw_value.data(), raw_value.size()});
        req_.headers.push_back({std::string(name_string), std::string(value)});
        switch (name) {
            case http::field::host:
                ++facts.hosts;
                facts.bad_host = facts.bad_host || !valid_host(value);
                break;
            case http::field::content_length:
                ++facts.lengths;
                break;
            case http::field::transfer_encoding:
                // has_te, not an empty coding, tells a first field from a later one, so gzip and
                // chunked on two lines become "gzip,chunked", and an empty first value still
                // leaves its comma.
                if (facts.has_te) facts.coding += ',';
                facts.coding += value;
                facts.has_te = true;
                break;
            case http::field::connection: {
                http::token_list tokens{value};
                facts.connection_close = facts.connection_close || tokens.exists("close");
                facts.connection_keep_alive = facts.connection_keep_alive || tokens.exists("keep-alive");
                break;
            }
            default:
                break;
        }
    }
    void on_header_impl(error_code& ec) override {
        ec = {};
        header_done_ = true;
        req_.version = facts.version >= 11 ? 11 : 10;
    }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override { ec = {}; }
    std::size_t on_body_impl(string_view body, error_code& ec) override {
        ec = {};
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) override { ec = {}; }
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
        ec = {};
        return body.size();
    }
    void on_finish_impl(error_code& ec) override { ec = {}; }

    web::request& req_;
    const web::http1::head_limits& limits_;
    bool header_done_ = false;
};

// Beast takes HTTP/1.0 and 1.1 only; a well-formed other version deserves 505, not 400.
bool other_http_version(std::string_view head) {
    // Looks at the last nine bytes of the first line: in "GET / HTTP/2.0" they are " HTTP/2.0",
    // with the major digit at index 6 and the minor at 8. The test for eol < 9 keeps the
    // subtraction from wrapping.
    auto eol = head.find("\r\n");
    if (eol == std::string_view::npos || eol < 9) return false;
    auto v = head.substr(eol - 9, 9);
    return v[0] == ' ' && v.substr(1, 5) == "HTTP/" && web::is_digit(v[6]) && v[7] == '.' && web::is_digit(v[8]) &&
           v[6] != '1';
}

bool has_obs_fold(std::string_view head) {
    // Beast joins a folded line to the one before it without an error, so the fold has to be found
    // in the raw bytes: a space or tab right after a line feed.
    for (std::size_t i = head.find('\n'); i != std::string_view::npos && i + 1 < head.size(); i = head.find('\n', i + 1))
        if (head[i + 1] == ' ' || head[i + 1] == '\t') return true;
    return false;
}

// HTTP/1.2 to 1.9 given to Beast as 1.1.
std::optional<std::string> higher_minor_version_line(std::string_view bytes) {
    // Returns a copy of the first line, line feed included, with the minor digit changed to 1, or
    // nothing when the version is not one of these. "GET / HTTP/1.2" becomes "GET / HTTP/1.1" at
    // the same length, so an offset in the copy holds in the original bytes too.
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

// The order decides the status when several rules are broken: a version other than 1.x comes
// first, then Host, then the framing, then the target.
std::optional<fixed_answer> beast_check(const beast_facts& facts, web::request& req) {
    const unsigned v = facts.version;
    if (v / 10 != 1) return web::version_not_supported;
    if (facts.bad_host) return web::bad_request;
    if (facts.hosts > 1 || (v >= 11 && facts.hosts == 0)) return web::bad_request;
    if (facts.has_te) {
        if (facts.lengths > 0 || v == 10) return web::bad_request;
        // The joined value has to be the one word, so "gzip, chunked" and a list with an empty
        // element, ", chunked", both give 501 here.
        if (!web::ascii_iequals(web::trim_ows(facts.coding), "chunked")) return web::not_implemented;
    }
    if (!web::http1::split_target(req)) return web::bad_request;
    return std::nullopt;
}

}  // namespace

verdict beast(std::string_view bytes, const oracle_limits& limits) {
    const auto& hl = limits.head;
    web::request req;
    beast_parser parser(req, hl);
    const auto refused = refusal;
    for (std::size_t empty = 0;;) {
        const std::size_t n = bytes.starts_with("\r\n") ? 2 : bytes.starts_with('\n') ? 1 : 0;
        if (n == 0) break;
        if (++empty > hl.max_empty_lines) return refused(400);
        bytes.remove_prefix(n);
    }
    // A lone CR may yet turn out to be the start of one more empty line, so it waits.
    if (bytes.empty() || bytes == "\r") return {};
    {
        // The length leaves out the line's CR and LF. Without a line feed yet, everything received
        // counts as the line, so one too long is refused before its end has come.
        auto eol = bytes.find('\n');
        if (eol == std::string_view::npos) eol = bytes.size();
        if ((eol > 0 && bytes[eol - 1] == '\r' ? eol - 1 : eol) > hl.max_line) return refused(414);
    }
    const std::size_t end = bytes.find("\r\n\r\n");
    bool malformed = false;
    if (end == std::string_view::npos) {
        // The head has no end yet. A CR followed by something other than LF, or an LF without a CR
        // before it, cannot be mended by later bytes, so such input goes on to the parser for its
        // status; a CR as the last byte is left undecided.
        std::size_t lines = 0;
        for (std::size_t i = bytes.find_first_of("\r\n"); i != std::string_view::npos; i = bytes.find_first_of("\r\n", i + 1)) {
            if (bytes[i] == '\n') {
                ++lines;
                malformed = malformed || i == 0 || bytes[i - 1] != '\r';
            } else {
                malformed = malformed || (i + 1 < bytes.size() && bytes[i + 1] != '\n');
            }
        }
        // The request line takes one line beyond the fields. The size is compared with >= because
        // at least one byte of the head's end is still to come, whereas a whole head of exactly
        // max_head bytes passes below.
        if (lines > hl.max_fields + 1 || bytes.size() >= hl.max_head) return refused(431);
        if (!malformed) return {};
    }
    const std::string_view head = malformed ? bytes : bytes.substr(0, end + 4);
    if (head.size() > hl.max_head) return refused(431);
    boost::beast::error_code ec;
    std::size_t used = 0;
    // The parser gets the altered first line, then the rest from the original bytes. Given the
    // line alone it reports need_more, which is expected here and cleared; any other error stays.
    if (auto line = higher_minor_version_line(head)) {
        used = parser.put(boost::asio::buffer(line->data(), line->size()), ec);
        if (ec == http::error::need_more && used == line->size()) {
            ec = {};
            used += parser.put(boost::asio::buffer(head.data() + used, head.size() - used), ec);
        }
    } else {
        used = parser.put(boost::asio::buffer(head.data(), head.size()), ec);
    }
    if (ec) {
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return refused(431);
        if (ec == http::error::bad_version && other_http_version(head)) return refused(505);
        return refused(400);
    }
    // The fold is looked for after the parser's own errors, so a head with both a fold and too
    // many fields is told as 431 rather than 400.
    if (!parser.is_header_done() || has_obs_fold(head)) return refused(400);
    if (auto r = beast_check(parser.facts, req)) return refused(r->status);
    bytes.remove_prefix(used);

    verdict v{verdict::answer, 0, req.method, req.target, req.version, req.headers, false, 0};
    // Version 1.1 stays open unless close is named, 1.0 closes unless keep-alive is, and close
    // wins when both are named.
    v.keep = !parser.facts.connection_close && (parser.facts.version >= 11 || parser.facts.connection_keep_alive);
    const auto answered = [&](bool keep) {
        v.keep = v.keep && keep;
        v.unread = v.keep ? bytes.size() : 0;
        return v;
    };
    if (parser.is_done()) return answered(true);
    // A declared length of 5000 against a drain limit of 1000 is answered at once and the
    // connection closed, with no body read. A chunked body declares no total, so the limit set
    // next catches it while it is read.
    if (auto length = parser.content_length(); length && *length > limits.max_drain_bytes) return answered(false);
    parser.body_limit(limits.max_drain_bytes);
    while (!bytes.empty()) {
        // Beast asserts when it looks at a last chunk again with fewer than five bytes.
        if (parser.chunked() && bytes.size() < 5) break;
        ec = {};
        const std::size_t n = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
        // The consumed bytes are dropped before the outcome is looked at, so the unread count is
        // right when this put() finished the message.
        bytes.remove_prefix(n);
        if (parser.is_done()) return answered(true);
        if (ec == http::error::body_limit) return answered(false);
        if (ec == http::error::need_more) break;
        if (ec) return refused(400);
        if (n == 0) break;
    }
    return {};
}

namespace {

std::string_view head_of(std::string_view input) {
    while (input.starts_with("\r\n") || input.starts_with('\n')) input.remove_prefix(input[0] == '\n' ? 1 : 2);
    const auto end = input.find("\r\n\r\n");
    return end == std::string_view::npos ? input : input.substr(0, end + 4);
}

std::string_view body_of(std::string_view input) {
    const auto head = head_of(input);
    return input.substr(std::size_t(head.data() - input.data()) + head.size());
}

// The Transfer-Encoding values of a head, joined, as our parser reads them.
std::string codings_of(std::string_view head, const web::http1::head_limits& limits) {
    web::request req;
    web::http1::head_reader reader;
    web::http1::parse_head(reader, req, head, limits);
    return reader.facts().coding;
}

// last is rewritten by each non-empty element, so at the end it speaks of the final one: "chunked,
// gzip" fails on last, "chunked, chunked" on the count, and ", chunked" passes. A list without
// elements fails.
bool chunked_last_once(std::string_view codings) {
    std::size_t chunked = 0;
    bool last = false;
    for (;;) {
        const auto comma = codings.find(',');
        if (const auto c = web::trim_ows(codings.substr(0, comma)); !c.empty()) {
            last = web::ascii_iequals(c, "chunked");
            chunked += last;
        }
        if (comma == std::string_view::npos) return last && chunked == 1;
        codings.remove_prefix(comma + 1);
    }
}

bool codings_malformed(std::string_view codings) {
    for (;;) {
        const auto comma = codings.find(',');
        if (const auto c = web::trim_ows(codings.substr(0, comma)); !c.empty()) {
            const auto name = web::trim_ows(c.substr(0, c.find(';')));
            if (name.empty() || !std::all_of(name.begin(), name.end(), web::is_tchar)) return true;
        }
        if (comma == std::string_view::npos) return false;
        codings.remove_prefix(comma + 1);
    }
}

bool folded(std::string_view text) {
    for (std::size_t i = text.find('\n'); i != std::string_view::npos && i + 1 < text.size(); i = text.find('\n', i + 1))
        if (text[i + 1] == ' ' || text[i + 1] == '\t') return true;
    return false;
}

// A byte in the chunked body's lines that a line may not hold, by RFC 9112: a control other
// than HTAB (a bare LF included), which Beast lets through inside a quoted extension value.
bool control_in_quotes(std::string_view body) {
    // The quote state runs on past line ends, so when a quoted value is never closed, the CR that
    // ends its line is the control found. A backslash takes the next byte with it, so an escaped
    // quote does not close the string, but that byte is still tested.
    bool quoted = false;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(body[i]);
        if (quoted && c == '\\' && i + 1 < body.size()) {
            const unsigned char e = static_cast<unsigned char>(body[++i]);
            if ((e < 0x20 && e != '\t') || e == 0x7f) return true;
            continue;
        }
        if (c == '"') quoted = !quoted;
        if (quoted && ((c < 0x20 && c != '\t') || c == 0x7f)) return true;
    }
    return false;
}

bool bare_cr_or_lf(std::string_view body) {
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\n' && (i == 0 || body[i - 1] != '\r')) return true;
        if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] != '\n') return true;
    }
    return false;
}

}  // namespace

std::string why_they_differ(std::string_view input, const oracle_limits& limits, const verdict& o, const verdict& b) {
    // The checks below run in order, and the first that fits both the verdicts and the input gives
    // the reason. An empty result from the end of the function, unlike this one, means a
    // difference that is not on the list.
    if (o == b) return {};
    const auto head = head_of(input);
    const bool o_refused = o.what == verdict::refuse, b_refused = b.what == verdict::refuse;
    const std::string codings = codings_of(head, limits.head);
    if (o_refused && o.status == 400 && b_refused && b.status == 501 &&
        (!chunked_last_once(codings) || codings_malformed(codings)))
        return "Transfer-Encoding that is not a list of codings, or without chunked last, or with chunked twice: the "
               "length cannot be known, 400 (RFC 9112 section 6.3), where Beast's user said 501";
    if (b_refused && b.status == 501 && chunked_last_once(codings) &&
        codings.find_first_not_of(", \tchunkedCHUNKED") == std::string::npos)
        return "empty elements of the Transfer-Encoding list are ignored (RFC 9110 section 5.6.1), so \", chunked\" "
               "is chunked; Beast's user said 501";
    if (o_refused && o.status == 400 && b_refused && b.status == 431 && folded(head))
        return "a folded field line is refused where it is met; Beast joined it and went on to count the fields";
    const auto eol = head.find('\n');
    const bool crlf = eol != std::string_view::npos && eol > 0 && head[eol - 1] == '\r';
    web::request req;
    web::http1::head_facts facts;
    const auto line_refused = crlf ? web::http1::parse_request_line(head.substr(0, eol - 1), req, facts) : std::nullopt;
    if (o_refused && o.status == 400 && b_refused && b.status == 505 && (!crlf || line_refused))
        return "a request line malformed before its version, or ended by a bare LF, is 400 whatever version "
               "ends it; the version check before looked only at the line's last nine bytes";
    if (o_refused && line_refused && o.status == line_refused->status && b_refused && b.status == 431)
        return "a request line is judged as soon as it is whole, before the limits on the rest of the head";
    // What Beast says once the rest of a head or trailer it waits for has come.
    const verdict settled = b.what == verdict::wait ? beast(std::string(input) + "\r\n\r\n", limits) : b;
    if (o_refused && o.status == 400 && settled.what == verdict::answer && folded(body_of(input)))
        return "a folded trailer field line is refused, as a folded header field line is; Beast joined it";
    if (o_refused && o.status == 400 && settled.what != verdict::refuse && control_in_quotes(body_of(input)))
        return "a control character inside a quoted chunk extension is refused, the line's end among them (RFC "
               "9112 section 7.1.1); Beast took any byte there, and read on past the line for the closing quote";
    if (o_refused && o.status == 400 && bare_cr_or_lf(body_of(input))) {
        // A chunk size of 6000 is hexadecimal, 24576 bytes, over a drain limit of 1000, so once
        // the line's CRLF has come Beast's side answers and closes; that is the verdict asked for
        // here.
        if (settled.what == verdict::answer && !settled.keep)
            return "a bare CR or LF in a chunk-size line is refused where it is met, before the size is looked at; "
                   "Beast waits for a CRLF, then stops at a size past the drain limit";
    }
    if (o_refused && b.what == verdict::wait) {
        // Refused as soon as the fault is whole: once the rest of its head or its trailer has
        // come, Beast refuses it too.
        const std::string completed = std::string(input) + "\r\n\r\n";
        const verdict later = beast(completed, limits);
        // The call to itself goes one level deep: later is a refusal by then, and this block is
        // entered with a waiting verdict. It accepts a status unlike ours when that difference is
        // itself one of those meant.
        if (later.what == verdict::refuse && (later.status == o.status || !why_they_differ(completed, limits, o, later).empty()))
            return "refused as soon as the fault is whole (a request line that can never be served, a broken line "
                   "ending after chunk data, a bad trailer line); Beast waits for the rest of its head or trailer";
    }
    return {};
}

}  // namespace vitrine::test
