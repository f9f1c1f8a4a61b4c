// The request grammar of RFC 9112, one pass over each line: a byte's class is a table lookup.
#include "web/http1/head_parser.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include "web/text/case_fold.hpp"
#include "web/text/char_classes.hpp"

namespace vitrine::web::http1 {

namespace {

enum : unsigned char {
    c_token = 1,   // tchar
    c_value = 2,   // field-vchar, SP and HTAB; also what a quoted-pair may escape
    c_qdtext = 4,  // qdtext of a quoted-string
    c_host = 8,    // what uri-host [":" port] may hold: reg-name, IPv4 or IP-literal characters
};

constexpr std::array<unsigned char, 256> make_classes() {
    std::array<unsigned char, 256> t{};
    constexpr std::string_view token_marks = "!#$%&'*+-.^_`|~";
    constexpr std::string_view host_marks = "-._~!$&'()*+,;=:%[]";
    for (int i = 0; i < 256; ++i) {
        const char c = char(i);
        unsigned char k = 0;
        if (is_alnum(c) || token_marks.find(c) != std::string_view::npos) k |= c_token;
        if (i == '\t' || (i >= 0x20 && i != 0x7f)) k |= c_value;
        if (is_alnum(c) || host_marks.find(c) != std::string_view::npos) k |= c_host;
        if (i == '\t' || i == ' ' || i == 0x21 || (i >= 0x23 && i <= 0x5b) || (i >= 0x5d && i <= 0x7e) || i >= 0x80)
            k |= c_qdtext;
        t[std::size_t(i)] = k;
    }
    return t;
}
constexpr std::array<unsigned char, 256> classes = make_classes();

constexpr bool is(char c, unsigned char k) { return (classes[static_cast<unsigned char>(c)] & k) != 0; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    const char l = ascii_lower(c);
    return l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
}

std::size_t skip_ws(std::string_view s, std::size_t i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return i;
}

// uri-host [":" port]: reg-name, IPv4 or IP-literal characters only; empty is allowed. Every
// byte's class is taken, without a branch per byte: a fault is rare.
bool valid_host(std::string_view host) {
    unsigned char all = c_host;
    for (char c : host) all &= classes[static_cast<unsigned char>(c)];
    return all != 0;
}

// The first byte at or after i that is below `below` or DEL: eight bytes at a time, since
// targets and values are mostly long runs of plain bytes. Bytes of 0x80 and above pass. In a
// word, the lowest byte marked is the first stop: a false mark can only lie above a true one.
std::size_t plain_run_end(std::string_view s, std::size_t i, unsigned char below) {
    constexpr std::uint64_t ones = 0x0101010101010101, tops = 0x8080808080808080;
    auto stops = [&](std::size_t at) {
        std::uint64_t x;
        std::memcpy(&x, s.data() + at, 8);
        const std::uint64_t del = x ^ (ones * 0x7f);
        return (((x - ones * below) & ~x) | ((del - ones) & ~del)) & tops;
    };
    for (; i + 8 <= s.size(); i += 8)
        if (const std::uint64_t m = stops(i)) {
            if constexpr (std::endian::native == std::endian::little) return i + std::size_t(std::countr_zero(m)) / 8;
            else return i + std::size_t(std::countl_zero(m)) / 8;
        }
    // The last few bytes as one word that overlaps the ones before: the usual run has no stop.
    if (i < s.size() && s.size() >= 8 && stops(s.size() - 8) == 0) return s.size();
    while (i < s.size() && static_cast<unsigned char>(s[i]) >= below && s[i] != 0x7f) ++i;
    return i;
}

// #token: elements split by commas, each empty or a token once its whitespace is gone.
template <class F>
bool for_each_token(std::string_view list, F&& f) {
    for (;;) {
        const auto comma = list.find(',');
        const auto element = trim_ows(list.substr(0, comma));
        for (char c : element)
            if (!is(c, c_token)) return false;
        if (!element.empty()) f(element);
        if (comma == std::string_view::npos) return true;
        list.remove_prefix(comma + 1);
    }
}

// Content-Length: 1*DIGIT, or a list of equal ones (RFC 9110 section 8.6), equal to any
// Content-Length before it.
bool take_length(std::string_view value, head_facts& facts) {
    for (;;) {
        const auto comma = value.find(',');
        const auto element = trim_ows(value.substr(0, comma));
        if (element.empty()) return false;
        constexpr auto max = std::numeric_limits<std::uint64_t>::max();
        std::uint64_t n = 0;
        for (char c : element) {
            const auto d = std::uint64_t(c - '0');
            if (!is_digit(c) || n > max / 10 || (n == max / 10 && d > max % 10)) return false;
            n = n * 10 + d;
        }
        if (facts.lengths > 0 && n != facts.length) return false;
        facts.length = n;
        ++facts.lengths;
        if (comma == std::string_view::npos) return true;
        value.remove_prefix(comma + 1);
    }
}

// Whether the codings of one field, read as a list up to its first fault, end in chunked, and
// name it once: a later Transfer-Encoding or Content-Length is then refused where it is met.
// The list as a whole is judged once the head is read.
bool ends_in_chunked(std::string_view value) {
    std::size_t i = 0, chunked = 0;
    bool last = false, need_comma = false;
    for (;;) {
        i = skip_ws(value, i);
        if (i == value.size()) break;
        if (value[i] == ',') {
            need_comma = false;
            ++i;
            continue;
        }
        if (!is(value[i], c_token) || need_comma) break;
        const std::size_t start = i;
        while (i < value.size() && is(value[i], c_token)) ++i;
        last = ascii_iequals(value.substr(start, i - start), "chunked");
        chunked += last;
        need_comma = true;
    }
    return last && chunked == 1;
}

enum class field_kind : unsigned char { other, host, content_length, transfer_encoding, connection, proxy_connection };

field_kind kind_of(std::string_view name) {
    switch (name.size()) {
        case 4: return ascii_iequals(name, "host") ? field_kind::host : field_kind::other;
        case 10: return ascii_iequals(name, "connection") ? field_kind::connection : field_kind::other;
        case 14: return ascii_iequals(name, "content-length") ? field_kind::content_length : field_kind::other;
        case 16: return ascii_iequals(name, "proxy-connection") ? field_kind::proxy_connection : field_kind::other;
        case 17: return ascii_iequals(name, "transfer-encoding") ? field_kind::transfer_encoding : field_kind::other;
        default: return field_kind::other;
    }
}

// The framing fields may appear once each way: a length beside a coding, a coding after
// chunked, or lengths that differ could be read two ways by the hops of a chain.
bool take_framing(field_kind kind, std::string_view value, head_facts& facts) {
    switch (kind) {
        case field_kind::content_length:
            return !facts.te_chunked && take_length(value, facts);
        case field_kind::transfer_encoding: {
            if (facts.te_chunked || facts.lengths > 0) return false;
            if (facts.has_te) facts.coding += ',';
            facts.coding += value;
            facts.has_te = true;
            facts.te_chunked = ends_in_chunked(value);
            return true;
        }
        case field_kind::connection:
            return for_each_token(value, [&](std::string_view t) {
                facts.connection_close = facts.connection_close || ascii_iequals(t, "close");
                facts.connection_keep_alive = facts.connection_keep_alive || ascii_iequals(t, "keep-alive");
            });
        case field_kind::proxy_connection:
            return for_each_token(value, [](std::string_view) {});
        default:
            return true;
    }
}

// One field line without its CRLF: name ":" OWS value OWS. False when it is malformed, a line
// that starts with whitespace among them.
bool split_field(std::string_view line, std::string_view& name, std::string_view& value) {
    std::size_t i = 0;
    while (i < line.size() && is(line[i], c_token)) ++i;
    if (i == 0 || i == line.size() || line[i] != ':') return false;
    name = line.substr(0, i);
    const std::size_t start = skip_ws(line, i + 1);
    for (std::size_t j = plain_run_end(line, start, 0x20); j < line.size(); j = plain_run_end(line, j + 1, 0x20))
        if (line[j] != '\t') return false;
    value = trim_ows(line.substr(start));
    return true;
}

// chunk-ext: *( BWS ";" BWS name [ BWS "=" BWS value ] ), the value a token or a quoted-string.
bool valid_extensions(std::string_view ext) {
    const std::size_t n = ext.size();
    std::size_t at = 0;
    auto token = [&] {
        const std::size_t start = at;
        while (at < n && is(ext[at], c_token)) ++at;
        return at > start;
    };
    auto quoted = [&] {
        for (++at; at < n; ++at) {
            if (ext[at] == '"') {
                ++at;
                return true;
            }
            if (ext[at] == '\\') {
                if (++at == n || !is(ext[at], c_value)) return false;
            } else if (!is(ext[at], c_qdtext)) {
                return false;
            }
        }
        return false;
    };
    while (at < n) {
        at = skip_ws(ext, at);
        if (at == n || ext[at] != ';') return false;
        at = skip_ws(ext, at + 1);
        if (!token()) return false;
        const std::size_t after_name = at;
        at = skip_ws(ext, at);
        if (at == n) return at == after_name;  // no whitespace ends the line
        if (ext[at] == ';') continue;
        if (ext[at] != '=') return false;
        at = skip_ws(ext, at + 1);
        if (!(at < n && ext[at] == '"' ? quoted() : token())) return false;
    }
    return true;
}

}  // namespace

std::optional<fixed_answer> parse_request_line(std::string_view line, request& req, head_facts& facts) {
    const std::size_t n = line.size();
    std::size_t i = 0;
    while (i < n && is(line[i], c_token)) ++i;
    if (i == 0 || i == n || line[i] != ' ') return bad_request;
    const std::size_t target = ++i;
    i = plain_run_end(line, i, 0x21);
    if (i == target || i == n || line[i] != ' ') return bad_request;
    const auto v = line.substr(i + 1);
    if (v.size() != 8 || !v.starts_with("HTTP/") || !is_digit(v[5]) || v[6] != '.' || !is_digit(v[7])) return bad_request;
    if (v[5] != '1') return version_not_supported;
    facts.version = v[7] == '0' ? 10 : 11;
    req.version = facts.version;
    req.method.assign(line.substr(0, target - 1));
    req.target.assign(line.substr(target, i - target));
    return std::nullopt;
}

std::optional<fixed_answer> parse_request_head(std::string_view head, request& req, head_facts& facts,
                                               const head_limits& limits) {
    std::size_t eol = head.find('\n');
    if (eol == std::string_view::npos || eol == 0 || head[eol - 1] != '\r') return bad_request;
    if (auto refused = parse_request_line(head.substr(0, eol - 1), req, facts)) return refused;
    auto& fields = req.headers;
    for (std::size_t p = eol + 1;;) {
        eol = head.find('\n', p);
        if (eol == std::string_view::npos || eol == p || head[eol - 1] != '\r') return bad_request;
        const auto line = head.substr(p, eol - 1 - p);
        p = eol + 1;
        if (line.empty()) return p == head.size() ? std::nullopt : std::optional<fixed_answer>(bad_request);
        std::string_view name, value;
        if (!split_field(line, name, value)) return bad_request;
        // The next line continues this one (obs-fold): a hop before us might not join them, and
        // so read the framing another way (RFC 9112 section 5.2 allows refusing it).
        if (p < head.size() && (head[p] == ' ' || head[p] == '\t')) return bad_request;
        const field_kind kind = kind_of(name);
        if (!take_framing(kind, value, facts)) return bad_request;
        if (++facts.fields > limits.max_fields) return fields_too_large;
        if (fields.empty()) fields.reserve(8);  // one allocation for the usual head
        fields.push_back({std::string(name), std::string(value)});
        if (kind == field_kind::host) {
            ++facts.hosts;
            facts.bad_host = facts.bad_host || !valid_host(value);
        }
    }
}

std::size_t parse_usual_head(std::string_view s, request& req, head_facts& facts, const head_limits& limits) {
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n && is(s[i], c_token)) ++i;
    if (i == 0 || i == n || s[i] != ' ') return 0;
    const std::size_t target = ++i;
    i = plain_run_end(s, i, 0x21);
    // " HTTP/1.x" CR LF
    if (i == target || n - i < 11 || s[i] != ' ' || i + 9 > limits.max_line) return 0;
    const char* v = s.data() + i + 1;
    if (std::memcmp(v, "HTTP/1.", 7) != 0 || !is_digit(v[7]) || v[8] != '\r' || v[9] != '\n') return 0;
    facts.version = v[7] == '0' ? 10 : 11;
    req.version = facts.version;
    req.method.assign(s.substr(0, target - 1));
    req.target.assign(s.substr(target, i - target));
    auto& fields = req.headers;
    for (std::size_t p = i + 11;;) {
        if (n - p < 2) return 0;
        if (s[p] == '\r') return s[p + 1] == '\n' ? p + 2 : 0;
        std::size_t k = p;
        while (k < n && is(s[k], c_token)) ++k;
        if (k == p || k == n || s[k] != ':') return 0;
        const auto name = s.substr(p, k - p);
        const std::size_t start = skip_ws(s, k + 1);
        // The value's first control byte is the CR of its line ending.
        const std::size_t end = plain_run_end(s, start, 0x20);
        if (n - end < 2 || s[end] != '\r' || s[end + 1] != '\n') return 0;
        const auto value = trim_ows(s.substr(start, end - start));
        p = end + 2;
        if (p < n && (s[p] == ' ' || s[p] == '\t')) return 0;
        const field_kind kind = kind_of(name);
        if (!take_framing(kind, value, facts)) return 0;
        if (++facts.fields > limits.max_fields) return 0;
        if (fields.empty()) fields.reserve(8);
        fields.push_back({std::string(name), std::string(value)});
        if (kind == field_kind::host) {
            ++facts.hosts;
            facts.bad_host = facts.bad_host || !valid_host(value);
        }
    }
}

chunked_decoder::result chunked_decoder::put(std::string_view in, const head_limits& limits, std::uint64_t max_data) {
    std::size_t used = 0;
    while (used < in.size()) {
        switch (phase_) {
            case phase::size_line:
            case phase::trailer: {
                const std::size_t limit = phase_ == phase::size_line ? limits.max_chunk_line : limits.max_trailer_line;
                const auto rest = in.substr(used);
                const auto window = rest.substr(0, limit + 2);
                const auto nl = window.find('\n');
                if (nl == std::string_view::npos) {
                    // A CR that no LF follows can never end the line.
                    const auto cr = window.find('\r');
                    const bool bare_cr = cr != std::string_view::npos && cr + 1 < window.size();
                    return {used, bare_cr || rest.size() > limit + 1 ? state::bad : state::more};
                }
                if (nl == 0 || rest[nl - 1] != '\r') return {used, state::bad};
                const auto line = rest.substr(0, nl - 1);
                if (line.size() > limit || line.find('\r') != std::string_view::npos) return {used, state::bad};
                if (phase_ == phase::size_line) {
                    // A size past the limit is left unread, with what follows it.
                    if (!size_line(line, max_data)) return {used, over_ ? state::over_limit : state::bad};
                    used += nl + 1;
                } else if (used += nl + 1; line.empty()) {
                    phase_ = phase::done;
                } else {
                    trailers_ += line.size() + 2;
                    if (trailers_ > limits.max_trailers || !trailer_line(line)) return {used, state::bad};
                }
                break;
            }
            case phase::data: {
                const std::uint64_t n = std::min<std::uint64_t>(left_, in.size() - used);
                used += std::size_t(n);
                left_ -= n;
                if (left_ == 0) phase_ = phase::data_cr;
                break;
            }
            case phase::data_cr:
                if (in[used++] != '\r') return {used, state::bad};
                phase_ = phase::data_lf;
                break;
            case phase::data_lf:
                if (in[used++] != '\n') return {used, state::bad};
                phase_ = phase::size_line;
                break;
            case phase::done:
                return {used, state::done};
        }
    }
    return {used, phase_ == phase::done ? state::done : state::more};
}

// chunk-size [ chunk-ext ]: 1*HEXDIG, leading zeros allowed (the line's limit bounds them).
bool chunked_decoder::size_line(std::string_view line, std::uint64_t max_data) {
    std::size_t i = 0;
    std::uint64_t size = 0;
    for (int d; i < line.size() && (d = hex_value(line[i])) >= 0; ++i) {
        if (size > std::numeric_limits<std::uint64_t>::max() >> 4) return false;
        size = size << 4 | std::uint64_t(d);
    }
    if (i == 0) return false;
    if (size > 0 && size > max_data - total_) {
        over_ = true;
        return false;
    }
    if (!valid_extensions(line.substr(i))) return false;
    if (size == 0) {
        phase_ = phase::trailer;
    } else {
        left_ = size;
        total_ += size;
        phase_ = phase::data;
    }
    return true;
}

// Trailer fields are checked as header fields are, then dropped: merged into the header
// section they would be taken for fields the client never sent up front (a Range, a
// precondition), which RFC 9110 section 6.5.1 forbids. Framing fields have no place there.
bool chunked_decoder::trailer_line(std::string_view line) {
    std::string_view name, value;
    if (!split_field(line, name, value)) return false;
    head_facts framing;
    framing.te_chunked = true;  // a length or a coding after chunked is refused
    return take_framing(kind_of(name), value, framing);
}

}  // namespace vitrine::web::http1
