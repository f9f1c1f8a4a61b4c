// The request head: where it ends, the limits as it arrives, and the checks of what it says.
#include "web/http1/request_head.hpp"

#include <algorithm>

#include "web/text/case_fold.hpp"
#include "web/text/char_classes.hpp"
#include "web/text/url.hpp"

namespace vitrine::web::http1 {

namespace {

// The request line's length without its line ending, as far as it has arrived.
std::size_t request_line_length(std::string_view bytes) {
    auto eol = bytes.find('\n');
    if (eol == std::string_view::npos) eol = bytes.size();
    return eol > 0 && bytes[eol - 1] == '\r' ? eol - 1 : eol;
}

// Transfer-Encoding, every field's codings in order (RFC 9112 section 6.3): a list of codings,
// chunked last and once, or the length cannot be known (400); codings before it we do not
// implement (501).
std::optional<fixed_answer> check_codings(std::string_view codings) {
    std::size_t chunked = 0, others = 0;
    bool chunked_last = false;
    for (;;) {
        const auto comma = codings.find(',');
        if (const auto coding = trim_ows(codings.substr(0, comma)); !coding.empty()) {
            // transfer-coding = token *( OWS ";" OWS transfer-parameter )
            const auto name = trim_ows(coding.substr(0, coding.find(';')));
            if (name.empty() || !std::all_of(name.begin(), name.end(), is_tchar)) return bad_request;
            chunked_last = ascii_iequals(coding, "chunked");
            ++(chunked_last ? chunked : others);
        }
        if (comma == std::string_view::npos) break;
        codings.remove_prefix(comma + 1);
    }
    if (!chunked_last || chunked > 1) return bad_request;
    if (others > 0) return not_implemented;
    return std::nullopt;
}

}  // namespace

head_step parse_head(head_reader& reader, request& req, std::string_view bytes, const head_limits& limits) {
    head_step step;
    auto rejected = [&](fixed_answer answer) { return head_step{head_state::rejected, step.used, answer}; };
    if (reader.scanned_ == 0) {
        // RFC 9112 section 2.2: empty lines before the request line (a CRLF after a body) are ignored.
        for (;;) {
            const std::size_t n = bytes.starts_with("\r\n") ? 2 : bytes.starts_with('\n') ? 1 : 0;
            if (n == 0) break;
            if (++reader.empty_lines_ > limits.max_empty_lines) return rejected(bad_request);
            bytes.remove_prefix(n);
            step.used += n;
        }
        if (bytes.empty() || bytes == "\r") return step;
        // The usual head, whole and valid, in one pass; anything else is read as below.
        if (const std::size_t n = parse_usual_head(bytes, req, reader.facts_, limits);
            n > 0 && n <= limits.max_head)
            return {head_state::done, step.used + n, {}};
        req.method.clear();
        req.target.clear();
        req.version = 11;
        req.headers.clear();
        reader.facts_ = {};
    }
    if (request_line_length(bytes) > limits.max_line) return rejected(uri_too_long);

    const std::size_t from = reader.scanned_ >= 3 ? reader.scanned_ - 3 : 0;
    const std::size_t end = bytes.find("\r\n\r\n", from);
    bool malformed = false;
    if (end == std::string_view::npos) {
        // A CR last in the bytes is looked at again once its successor has arrived.
        const std::size_t start = reader.scanned_ > 0 && bytes[reader.scanned_ - 1] == '\r' ? reader.scanned_ - 1 : reader.scanned_;
        for (std::size_t i = bytes.find_first_of("\r\n", start); i != std::string_view::npos;
             i = bytes.find_first_of("\r\n", i + 1)) {
            if (bytes[i] == '\n') {
                ++reader.lines_;
                malformed = malformed || i == 0 || bytes[i - 1] != '\r';
                // The request line is whole: one that can never be served (HTTP/0.9's
                // "GET /x", say) is answered now, not when a blank line that will not come has.
                if (reader.lines_ == 1 && !malformed && !reader.line_checked_) {
                    head_facts facts;
                    if (auto refused = parse_request_line(bytes.substr(0, i - 1), req, facts)) return rejected(*refused);
                    reader.line_checked_ = true;
                }
            } else {
                malformed = malformed || (i + 1 < bytes.size() && bytes[i + 1] != '\n');
            }
        }
        reader.scanned_ = bytes.size();
        if (reader.lines_ > limits.max_fields + 1 || bytes.size() >= limits.max_head) return rejected(fields_too_large);
        // A bare LF or CR can never end a head: say so now rather than wait for a blank line
        // that will not come.
        if (!malformed) return step;
    }
    const std::string_view head = malformed ? bytes : bytes.substr(0, end + 4);
    if (head.size() > limits.max_head) return rejected(fields_too_large);
    if (auto refused = parse_request_head(head, req, reader.facts_, limits)) return rejected(*refused);
    return {head_state::done, step.used + head.size(), {}};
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
    } else {
        auto decoded = unescape(req.raw_path);
        if (!decoded) return false;
        req.path = std::move(*decoded);
    }
    req.path_clean = is_clean_path(req.path);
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
        if (auto refused = check_codings(facts.coding)) return refused;
    }
    if (!split_target(req)) return bad_request;
    return std::nullopt;
}

bool wants_keep_alive(const head_facts& facts) {
    if (facts.connection_close) return false;
    if (facts.version < 11) return facts.connection_keep_alive;
    return true;
}

}  // namespace vitrine::web::http1
