// One connection: HTTP/1.x framing with Beast's parser, request checks, answers written with
// send/sendfile on the non-blocking socket, lingering close so a final answer is not lost.
#include "web/connection.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <span>
#include <vector>

#include "web/errors.hpp"
#include "web/fold.hpp"
#include "web/http_date.hpp"
#include "web/url.hpp"
#include "web/text.hpp"

namespace vitrine::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Beast's parser writing the head straight into a request, with no field container in between;
// the request is reused from one request to the next, so its strings keep their capacity. The
// facts the framing checks need are gathered on the way; a body is counted and dropped.
class request_reader final : public http::basic_parser<true> {
public:
    explicit request_reader(request& req) : req_(req) {
        req_.method.clear();
        req_.target.clear();
        req_.path.clear();
        req_.raw_path.clear();
        req_.query.clear();
        req_.has_query = false;
    }

    unsigned version = 0;  // as sent: 10 * major + minor
    std::size_t hosts = 0;
    std::size_t lengths = 0;
    bool bad_host = false;
    bool has_te = false;
    std::string coding;  // every Transfer-Encoding value, joined by ","
    // Connection is a list: every field line counts (RFC 9110 section 5.3).
    bool connection_close = false;
    bool connection_keep_alive = false;

private:
    void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int v,
                         beast::error_code& ec) override {
        ec = {};
        req_.method.assign(method.data(), method.size());
        req_.target.assign(target.data(), target.size());
        version = unsigned(v);
    }
    void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override { ec = {}; }

    void on_field_impl(http::field name, beast::string_view name_string, beast::string_view raw_value,
                       beast::error_code& ec) override {
        ec = {};
        // Trailer fields of a chunked body come here too. They are dropped: merged into the
        // header section they would be taken for fields the client never sent up front (a
        // Range, a precondition), which RFC 9110 section 6.5.1 forbids.
        if (header_done_) return;
        const auto value = trim_ows({raw_value.data(), raw_value.size()});
        auto& fields = req_.headers;
        if (used_ < fields.size()) {
            fields[used_].name.assign(name_string.data(), name_string.size());
            fields[used_].value.assign(value);
        } else {
            fields.push_back({std::string(name_string), std::string(value)});
        }
        ++used_;
        switch (name) {
            case http::field::host:
                ++hosts;
                bad_host = bad_host || !valid_host(value);
                break;
            case http::field::content_length:
                ++lengths;
                break;
            case http::field::transfer_encoding:
                if (has_te) coding += ',';
                coding += value;
                has_te = true;
                break;
            case http::field::connection:
                {
                    http::token_list tokens{value};
                    connection_close = connection_close || tokens.exists("close");
                    connection_keep_alive = connection_keep_alive || tokens.exists("keep-alive");
                }
                break;
            default:
                break;
        }
    }

    void on_header_impl(beast::error_code& ec) override {
        ec = {};
        header_done_ = true;
        req_.headers.resize(used_);
        req_.version = version >= 11 ? 11 : 10;
    }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code& ec) override { ec = {}; }
    std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
        ec = {};
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code& ec) override { ec = {}; }
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
        ec = {};
        return body.size();
    }
    void on_finish_impl(beast::error_code& ec) override { ec = {}; }

    // uri-host [":" port]: reg-name, IPv4 or IP-literal characters only; empty is allowed.
    static bool valid_host(std::string_view host) {
        static constexpr std::string_view extra = "-._~!$&'()*+,;=:%[]";
        for (char c : host) {
            bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            if (!alnum && extra.find(c) == std::string_view::npos) return false;
        }
        return true;
    }

    request& req_;
    std::size_t used_ = 0;
    bool header_done_ = false;
};

constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

const std::string& current_date() {
    thread_local std::time_t cached = 0;
    thread_local std::string text;
    std::time_t now = std::time(nullptr);
    if (now != cached) {
        cached = now;
        text = format_http_date(now);
    }
    return text;
}

std::string_view reason_phrase(int status) {
    auto r = http::obsolete_reason(static_cast<http::status>(status));
    if (r == "<unknown-status>") return "Status";
    return {r.data(), r.size()};
}

bool status_has_body(int status) { return status >= 200 && status != 204 && status != 304; }

// Header values reach the wire on one line whatever a handler put in them.
void append_sanitized(std::string& out, std::string_view value) {
    const auto start = out.size();
    out.append(value);
    for (auto i = start; i < out.size(); ++i)
        if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') out[i] = ' ';
}

// What the server itself answers before any handler runs.
struct rejection {
    int status;
    std::string_view message;
};

constexpr rejection bad_request{400, "400 Bad Request"};

constexpr rejection bad_version{505, "505 HTTP Version Not Supported"};

// The parser takes only HTTP/1.x; a well-formed other version deserves 505, not 400.
bool other_http_version(std::string_view head) {
    auto eol = head.find("\r\n");
    if (eol == std::string_view::npos || eol < 9) return false;
    auto v = head.substr(eol - 9, 9);
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return v[0] == ' ' && v.substr(1, 5) == "HTTP/" && digit(v[6]) && v[7] == '.' && digit(v[8]) && v[6] != '1';
}

// A line of the head that starts with whitespace continues the one before (obs-fold). The
// parser would join them; a server or proxy in front of us might not, and so read the framing
// another way, so a folded head is refused instead (RFC 9112 section 5.2 allows either).
bool has_obs_fold(std::string_view head) {
    for (std::size_t i = head.find('\n'); i != std::string_view::npos && i + 1 < head.size(); i = head.find('\n', i + 1))
        if (head[i + 1] == ' ' || head[i + 1] == '\t') return true;
    return false;
}

rejection reject_for(const beast::error_code& ec, std::string_view head) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
        return {431, "431 Request Header Fields Too Large"};
    if (ec == http::error::bad_version && other_http_version(head)) return bad_version;
    return bad_request;
}

// Fills path, raw_path and query from the request-target; false when it cannot be used.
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
    auto decoded = unescape(req.raw_path);
    if (!decoded) return false;
    req.path = std::move(*decoded);
    return true;
}

// Checks of the head that the parser leaves to us; nullopt when the request may proceed.
std::optional<rejection> check_head(const request_reader& head, request& req) {
    const unsigned v = head.version;
    if (v / 10 != 1) return bad_version;
    if (head.bad_host) return bad_request;
    if (head.hosts > 1 || (v >= 11 && head.hosts == 0)) return bad_request;
    if (head.has_te) {
        // Framing must never be read two ways: a length beside a coding, or a coding on 1.0.
        if (head.lengths > 0 || v == 10) return bad_request;
        if (!ascii_iequals(trim_ows(head.coding), "chunked")) return rejection{501, "501 Not Implemented"};
    }
    if (!split_target(req)) return bad_request;
    return std::nullopt;
}

// Persistence as the Connection fields say, with each version's default; close always wins.
bool wants_keep_alive(const request_reader& head) {
    if (head.connection_close) return false;
    if (head.version < 11) return head.connection_keep_alive;
    return !head.connection_close;
}

void run_handler(const handler& h, response& res, const request& req) {
    try {
        h(res, req);
        res.finish();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "http: handler failed for %s: %s\n", req.target.c_str(), e.what());
        res = response{};
        error(res, 500, "500 Internal Server Error");
    } catch (...) {
        std::fprintf(stderr, "http: handler failed for %s\n", req.target.c_str());
        res = response{};
        error(res, 500, "500 Internal Server Error");
    }
}

std::uint64_t announced_length(const response& res, bool head) {
    if (head)
        if (auto cl = res.get("Content-Length")) {
            std::uint64_t n = 0;
            auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
            if (ec == std::errc() && p == cl->data() + cl->size()) return n;
        }
    return res.body_size();
}

template <class Number>
void append_number(std::string& out, Number n) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, end);
}

// Appends the status line and header block; the framing headers are always the server's own.
void serialize_head(std::string& out, const response& res, bool head, bool keep_alive, unsigned version) {
    out += "HTTP/1.1 ";
    append_number(out, res.status());
    out += ' ';
    out += reason_phrase(res.status());
    out += "\r\n";
    bool has_date = false;
    for (const auto& h : res.headers()) {
        if (ascii_iequals(h.name, "Content-Length") || ascii_iequals(h.name, "Connection") ||
            ascii_iequals(h.name, "Transfer-Encoding"))
            continue;
        has_date = has_date || ascii_iequals(h.name, "Date");
        append_sanitized(out, h.name);
        out += ": ";
        append_sanitized(out, h.value);
        out += "\r\n";
    }
    if (!has_date) {
        out += "Date: ";
        out += current_date();
        out += "\r\n";
    }
    if (status_has_body(res.status())) {
        out += "Content-Length: ";
        append_number(out, announced_length(res, head));
        out += "\r\n";
    }
    if (!keep_alive && version >= 11) out += "Connection: close\r\n";
    if (keep_alive && version == 10) out += "Connection: keep-alive\r\n";
    out += "\r\n";
}

template <class Socket>
class connection {
public:
    connection(Socket socket, const handler& h, const server_options& options)
        : socket_(std::move(socket)), handler_(h), options_(options), buffer_(options.max_header_bytes + 65536) {}

    asio::awaitable<void> run() {
        boost::system::error_code ec;
        socket_.native_non_blocking(true, ec);
        if constexpr (std::is_same_v<Socket, asio::ip::tcp::socket>) socket_.set_option(asio::ip::tcp::no_delay(true), ec);
        while (co_await serve_one()) {
            if (buffer_.size() == 0 && buffer_.capacity() > 16384) buffer_.shrink_to_fit();
            // An idle connection keeps little: large request heads and answers give their memory back.
            if (out_.capacity() > 16384) std::string().swap(out_);
            if (req_.headers.capacity() > 64) req_ = request{};
        }
        if (peer_done_) {
            // The peer has finished sending, so nothing unread can reset the connection.
            socket_.close(ec);
            co_return;
        }
        co_await linger_close();
    }

private:
    // Reads, answers and drains one request; false when the connection is to close.
    asio::awaitable<bool> serve_one() {
        request_reader head(req_);
        head.header_limit(static_cast<std::uint32_t>(options_.max_header_bytes));
        head.body_limit(boost::none);
        auto ec = co_await read_head(head);
        if (ec) {
            if (is_parse_error(ec)) {
                auto data = buffer_.data();
                co_await reject(reject_for(ec, {static_cast<const char*>(data.data()), data.size()}), 11);
            } else if (ec == http::error::end_of_stream) {
                peer_done_ = true;
            }
            co_return false;
        }
        request& req = req_;
        if (auto r = check_head(head, req)) {
            co_await reject(*r, req.version);
            co_return false;
        }
        bool keep = wants_keep_alive(head);
        if (!head.is_done()) {
            int drained = co_await drain_body(head, req);
            if (drained < 0) co_return false;
            if (drained == 0) keep = false;
        }
        response res;
        res.head_request = req.is_head();
        if (req.path == "*")
            res.set("Allow", "OPTIONS, GET, HEAD, POST");
        else
            run_handler(handler_, res, req);
        keep = keep && !res.close_connection;
        bool ok = co_await send_response(res, req, keep);
        co_return ok && keep;
    }

    // Reads until the parser holds a whole head. Done here rather than by async_read_header so
    // that the head's own bytes can be looked at before they are consumed.
    asio::awaitable<beast::error_code> read_head(request_reader& parser) {
        for (;;) {
            if (buffer_.size() > 0) {
                beast::error_code ec;
                std::size_t used = parser.put(buffer_.data(), ec);
                if (!ec && parser.is_header_done()) {
                    bool folded = has_obs_fold({static_cast<const char*>(buffer_.data().data()), used});
                    buffer_.consume(used);
                    co_return folded ? http::error::bad_value : beast::error_code{};
                }
                buffer_.consume(used);
                if (ec != http::error::need_more) co_return ec;
            }
            std::size_t room = beast::read_size(buffer_, 65536);
            if (room == 0) co_return http::error::buffer_overflow;
            auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(room), as_tuple);
            buffer_.commit(n);
            if (ec == asio::error::eof)
                co_return parser.got_some() || buffer_.size() > 0 ? http::error::partial_message
                                                                   : http::error::end_of_stream;
            if (ec) co_return ec;
        }
    }

    static bool is_parse_error(const beast::error_code& ec) {
        return ec.category() == http::make_error_code(http::error::bad_target).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message;
    }

    // 1: body read and dropped; 0: body left unread (the connection must close after the
    // answer); -1: the connection is gone or the framing is broken (already answered).
    asio::awaitable<int> drain_body(request_reader& parser, const request& req) {
        auto length = parser.content_length();
        if (length && *length > options_.max_drain_bytes) co_return 0;
        if (req.version >= 11)
            if (auto expect = req.header("Expect"); expect && ascii_iequals(trim_ows(*expect), "100-continue"))
                if (!co_await send_all("HTTP/1.1 100 Continue\r\n\r\n", false)) co_return -1;
        parser.body_limit(options_.max_drain_bytes);
        auto [ec, n] = co_await http::async_read(socket_, buffer_, parser, as_tuple);
        if (!ec) co_return 1;
        if (ec == http::error::body_limit) co_return 0;
        if (is_parse_error(ec)) co_await reject(bad_request, req.version);
        co_return -1;
    }

    asio::awaitable<void> reject(rejection r, unsigned version) {
        response res;
        error(res, r.status, r.message);
        out_.clear();
        serialize_head(out_, res, false, false, version);
        for (const auto& p : res.body()) out_ += std::get<std::string>(p);
        co_await send_all(out_, false);
    }

    // The head and the in-memory pieces leave together through one gathering sendmsg, read where
    // they lie; a file piece is sent from the kernel's page cache, what came before it marked as
    // more to come.
    asio::awaitable<bool> send_response(const response& res, const request& req, bool keep) {
        out_.clear();
        serialize_head(out_, res, res.head_request, keep, req.version);
        if (res.head_request || !status_has_body(res.status())) co_return co_await send_all(out_, false);
        gather_.assign(1, out_);
        for (const auto& piece : res.body()) {
            if (const auto* fp = std::get_if<file_piece>(&piece)) {
                if (!co_await send_gathered(true) || !co_await send_file(*fp)) co_return false;
                continue;
            }
            std::string_view bytes = std::holds_alternative<std::string>(piece)
                                         ? std::string_view(std::get<std::string>(piece))
                                         : std::string_view(*std::get<std::shared_ptr<const std::string>>(piece));
            if (!bytes.empty()) gather_.push_back(bytes);
        }
        co_return co_await send_gathered(false);
    }

    // Sends everything in gather_, in order, and empties it.
    asio::awaitable<bool> send_gathered(bool more) {
        std::span<std::string_view> left(gather_);
        while (!left.empty()) {
            std::array<iovec, 64> iov;
            const std::size_t n = std::min(left.size(), iov.size());
            for (std::size_t i = 0; i < n; ++i) iov[i] = {const_cast<char*>(left[i].data()), left[i].size()};
            msghdr msg{};
            msg.msg_iov = iov.data();
            msg.msg_iovlen = n;
            const int flags = MSG_NOSIGNAL | (more || n < left.size() ? MSG_MORE : 0);
            // One buffer (a head before a file, say) goes by plain send, which the kernel takes faster.
            ssize_t sent = n == 1 ? ::send(socket_.native_handle(), left[0].data(), left[0].size(), flags)
                                  : ::sendmsg(socket_.native_handle(), &msg, flags);
            if (sent < 0 && errno == EINTR) continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!co_await wait_writable()) co_return false;
                continue;
            }
            if (sent <= 0) co_return false;
            for (auto k = std::size_t(sent); k > 0;) {
                const std::size_t taken = std::min(k, left.front().size());
                left.front().remove_prefix(taken);
                k -= taken;
                if (left.front().empty()) left = left.subspan(1);
            }
        }
        gather_.clear();
        co_return true;
    }

    asio::awaitable<bool> wait_writable() {
        auto [ec] = co_await socket_.async_wait(Socket::wait_write, as_tuple);
        co_return !ec;
    }

    asio::awaitable<bool> send_all(std::string_view data, bool more) {
        gather_.assign(1, data);
        co_return co_await send_gathered(more);
    }

    // A file that ends early (it shrank) fails the send: the length is already promised,
    // so the only honest ending is to close.
    asio::awaitable<bool> send_file(const file_piece& fp) {
        off_t offset = static_cast<off_t>(fp.offset);
        std::uint64_t left = fp.length;
        while (left > 0) {
            std::size_t chunk = std::size_t(std::min<std::uint64_t>(left, 1u << 30));
            ssize_t n = ::sendfile(socket_.native_handle(), fp.file->fd(), &offset, chunk);
            if (n > 0) {
                left -= std::uint64_t(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!co_await wait_writable()) co_return false;
            } else {
                co_return false;
            }
        }
        co_return true;
    }

    // Closing with unread input in the kernel's buffer would reset the connection and could
    // destroy the answer before the peer reads it: stop sending, read a little, then close.
    asio::awaitable<void> linger_close() {
        boost::system::error_code ec;
        socket_.shutdown(Socket::shutdown_send, ec);
        asio::steady_timer timer(socket_.get_executor());
        timer.expires_after(std::chrono::seconds(2));
        // The timer may expire in the same turn as the last read; its handler can then run after
        // cancel() and after this coroutine (and the socket) are gone, so it checks first.
        auto closed = std::make_shared<bool>(false);
        timer.async_wait([&sock = socket_, closed](const boost::system::error_code& e) {
            if (!e && !*closed) {
                boost::system::error_code ignored;
                sock.cancel(ignored);
            }
        });
        std::array<char, 4096> scratch;
        std::size_t total = 0;
        while (total < (4u << 20)) {
            auto [rec, n] = co_await socket_.async_read_some(asio::buffer(scratch), as_tuple);
            total += n;
            if (rec) break;
        }
        *closed = true;
        timer.cancel();
        socket_.close(ec);
    }

    Socket socket_;
    const handler& handler_;
    const server_options& options_;
    beast::flat_buffer buffer_;
    request req_;      // reused, so its strings keep their capacity
    std::string out_;  // the answer's head
    std::vector<std::string_view> gather_;  // the head and in-memory pieces not yet sent
    bool peer_done_ = false;
};

template <class Socket>
asio::awaitable<void> serve(Socket socket, const handler& h, const server_options& options) {
    connection<Socket> c(std::move(socket), h, options);
    co_await c.run();
}

}  // namespace

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, const handler& h, const server_options& options) {
    return serve(std::move(socket), h, options);
}

asio::awaitable<void> serve_connection(asio::local::stream_protocol::socket socket, const handler& h,
                                       const server_options& options) {
    return serve(std::move(socket), h, options);
}

}  // namespace vitrine::web
