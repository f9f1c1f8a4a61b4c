// One connection: requests read one after another and answered in order on the non-blocking
// socket. Reads land in a buffer of the event loop's, so an idle connection holds no buffer.
// GCC 12 miscompiles a co_await inside && or ||: each result is awaited into a name first.
#include "web/http1/connection.hpp"

#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <span>
#include <utility>

#include "web/handler/errors.hpp"
#include "web/text/case_fold.hpp"
#include "web/loop/socket_internals.hpp"
#include "web/http1/request_head.hpp"
#include "web/text/char_classes.hpp"
#include "web/http1/response_head.hpp"

namespace vitrine::web {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

void run_handler(const handler& h, response& res, const request& req) {
    try {
        h(res, req);
        res.finish();
        return;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "http: handler failed for %s: %s\n", req.target.c_str(), e.what());
    } catch (...) {
        std::fprintf(stderr, "http: handler failed for %s\n", req.target.c_str());
    }
    res = response{};
    error(res, internal_error);
}

// A string that costs one pointer while empty and unused: most connections never need one.
class lazy_string {
public:
    bool empty() const { return !s_ || s_->empty(); }
    std::size_t size() const { return s_ ? s_->size() : 0; }
    std::size_t capacity() const { return s_ ? s_->capacity() : 0; }
    const char* data() const { return s_ ? s_->data() : nullptr; }
    operator std::string_view() const { return s_ ? std::string_view(*s_) : std::string_view(); }
    void clear() {
        if (s_) s_->clear();
    }
    void release() { s_.reset(); }
    void shrink() {
        if (s_) s_->shrink_to_fit();
    }
    void assign(std::string_view v) { get().assign(v); }
    void append(const char* p, std::size_t n) { get().append(p, n); }
    void erase(std::size_t at, std::size_t n) {
        if (s_) s_->erase(at, n);
    }

private:
    std::string& get() {
        if (!s_) s_ = std::make_unique<std::string>();
        return *s_;
    }
    std::unique_ptr<std::string> s_;
};

// What reading a request's body ended with.
enum class body_outcome {
    drained,     // read and dropped; the connection may go on
    left_unread, // too long to drain: answer, then close
    gone,        // the peer left or broke the framing (already answered): close now
};

// Why the connection stops reading.
enum class read_end : unsigned char {
    none,
    peer_closed,  // the peer finished sending: nothing unread can reset the connection
    other,
};

// In-memory bytes waiting to be sent, in order, at most one sendmsg's worth.
struct gather {
    std::array<std::string_view, 64> parts;
    std::size_t count = 0;
    std::size_t first = 0;
    bool full() const { return count == parts.size(); }
    void add(std::string_view bytes) {
        if (!bytes.empty()) parts[count++] = bytes;
    }
};

// What an answer that could not leave at once still has to send.
struct unsent {
    // The list's views into the body's pieces survive the move: a vector's elements stay where
    // they are when the vector moves.
    response res;
    gather list;
    std::size_t next = 0;  // the first piece not yet in the list
    bool with_body = true;
    bool keep = true;
};

// What a connection does after serving what it could without waiting.
enum class at_once {
    idle,     // wait for the next request
    next,     // a pipelined request is there: serve it in a later turn
    closing,  // close, or linger first
    slow,     // go on in a coroutine: a request that must wait for more bytes, or an answer
              // that must wait for the socket
};

enum class send_state { done, blocked, failed };

template <class Socket>
class connection final : public loop_connections::member, public readable_wait<connection<Socket>> {
    friend class readable_wait<connection>;

public:
    connection(Socket socket, const connection_context& context) : socket_(std::move(socket)), context_(context) {
        context_.loop.add(*this);
    }
    ~connection() { context_.loop.remove(*this); }
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    void end_if_idle() override {
        boost::system::error_code ignored;
        if (idle_) socket_.cancel(ignored);
    }

    // A new connection is served in the loop's next turn, with those that came in this one's:
    // under a stream of short connections a turn then serves many, sharing its opened files,
    // where serving each as it came would make every turn a poll for one connection. Its
    // registration reports bytes already there, so the wait costs no system call.
    // Reads and writes say MSG_DONTWAIT, so the socket is made non-blocking (one more system
    // call) only once something needs it: a wait of Asio's own, or sendfile.
    static void start(std::unique_ptr<connection> self) { wait_for_request(std::move(self), false); }

    // A malloc size class: more would cost every idle connection 16 bytes.
    static constexpr std::size_t budget = 168;

private:
    const server_options& options() const { return context_.options; }
    loop_connections& loop() const { return context_.loop; }

    // Waiting for a request happens outside any coroutine, so an idle connection costs only
    // this object, whose own readable_wait is the wait; while it waits, the wait owns it.
    static void wait_for_request(std::unique_ptr<connection> self, bool look_first = true) {
        auto& c = *self;
        // After a stop has begun no request is waited for: one whose answer began before the
        // stop went out without "Connection: close", and nothing else is due.
        if (c.loop().stopping()) {
            c.ended_idle_ = true;
            return finish(std::move(self));
        }
        c.idle_ = true;
        self.release();
        c.start_readable_wait(c.socket_, look_first);
    }

    void readable(const boost::system::error_code& ec) {
        guarded([&] { woken(std::unique_ptr<connection>(this), ec); });
    }

    // Nothing a connection throws outside its coroutine (memory running out, say) may reach the
    // event loop: it ends that connection alone, as in the coroutine.
    template <class F>
    static void guarded(F&& f) {
        try {
            f();
        } catch (...) {
            log_failure(std::current_exception());
        }
    }
    void abandoned() { delete this; }
    Socket& waiting_socket() { return socket_; }

    static void woken(std::unique_ptr<connection> self, const boost::system::error_code& ec) {
        auto& c = *self;
        c.idle_ = false;
        if (c.loop().stopping()) {
            c.ended_idle_ = true;
            return finish(std::move(self));
        }
        if (ec) return finish(std::move(self));
        activate(std::move(self));
    }

    static void activate(std::unique_ptr<connection> self) {
        auto& c = *self;
        std::unique_ptr<unsent> rest;
        switch (c.serve_at_once(rest)) {
            case at_once::idle:
                return wait_for_request(std::move(self));
            case at_once::next: {
                // A pipelined request waits its turn behind the loop's other connections.
                auto& ex = c.socket_.get_executor();
                return asio::post(ex, [self = std::move(self)]() mutable { guarded([&] { activate(std::move(self)); }); });
            }
            case at_once::closing:
                return finish(std::move(self));
            case at_once::slow:
                break;
        }
        asio::co_spawn(c.socket_.get_executor(), c.serve_while_busy(std::move(rest)),
                       [self = std::move(self)](std::exception_ptr e, bool idle) mutable {
                           if (e) return log_failure(e);  // the connection ends with self
                           if (idle) wait_for_request(std::move(self));
                       });
    }

    // The usual request, served with no coroutine: its head arrived whole with no body, and its
    // answer lies in memory and leaves in one send. Anything else goes on in serve_while_busy,
    // from where this left it: bytes that were read but not served are pending as received,
    // and an answer the socket did not take whole is in `rest`.
    at_once serve_at_once(std::unique_ptr<unsent>& rest) {
        std::string_view input = pending_;
        if (input.empty()) {
            switch (read_now(input)) {
                case got::bytes:
                    break;
                case got::nothing:
                    return at_once::idle;
                case got::end:
                case got::failed:
                    if (end_ == read_end::none) end_ = read_end::other;
                    return at_once::closing;
            }
        }
        // The loop's, for this call alone: a request that must wait is parsed afresh into the
        // coroutine's own by serve_one.
        request& req = context_.scratch.req;
        req.reset();
        request_parser parser(req, options().head);
        const head_step step = parse_head(parser, input, options().head);
        if (step.state != head_state::done || !parser.is_done() || check_head(parser.facts(), req)) {
            keep_rest(input);  // all of it, parsed afresh by serve_one
            return at_once::slow;
        }
        keep_rest(input.substr(step.used));
        const bool head_only = req.is_head();
        const unsigned version = req.version;
        bool keep = wants_keep_alive(parser.facts());
        close_requested_ = !keep;
        // The loop's too: emptied once sent, so that no file it names stays open past the turn,
        // or moved into the connection's own storage when the socket does not take it whole.
        response& res = context_.scratch.res;
        res.reset();
        answer(res, req);
        keep = still_keeps(keep, res);
        gather list = head_list(res, {keep, version});
        const bool with_body = !head_only && status_has_body(res.status());
        std::size_t next = 0;
        const auto& body = res.body();
        if (with_body) {
            for (; next < body.size() && !list.full() && !std::holds_alternative<file_piece>(body[next]); ++next)
                list.add(piece_bytes(body[next]));
        }
        if (!with_body || next == body.size()) {
            switch (send_now(list, false)) {
                case send_state::done:
                    res.reset();
                    release_spare_storage();
                    if (!keep) return at_once::closing;
                    return pending_.empty() && drained_ ? at_once::idle : at_once::next;
                case send_state::failed:
                    res.reset();
                    release_spare_storage();
                    return at_once::closing;
                case send_state::blocked:
                    break;
            }
        }
        own_loop_bytes(list);
        rest = std::make_unique<unsent>(unsent{std::move(res), list, next, with_body, keep});
        return at_once::slow;
    }

    void answer(response& res, const request& req) {
        if (req.path == "*")
            res.set("Allow", "OPTIONS, GET, HEAD, POST");
        else
            run_handler(context_.h, res, req);
    }

    // Whether the connection stays open after this answer, as the request wanted.
    bool still_keeps(bool keep, const response& res) {
        keep = keep && !res.close_connection;
        if (keep && loop().stopping()) keep = another_request_waits();
        if (keep) no_delay();
        return keep;
    }

    // During a graceful stop the requests already received are answered, up to a bound, and
    // the last answer says "Connection: close": is there another after this one?
    bool another_request_waits() {
        if (answers_after_stop_ < 0xffff) ++answers_after_stop_;
        if (answers_after_stop_ >= options().max_answers_after_stop) return false;
        if (!has_whole_head(pending_) && !drained_) read_into_pending();
        if (!has_whole_head(pending_)) read_into_pending();
        return has_whole_head(pending_);
    }

    static bool has_whole_head(std::string_view bytes) {
        while (bytes.starts_with("\r\n")) bytes.remove_prefix(2);
        return !bytes.empty() && bytes.find("\r\n\r\n") != std::string_view::npos;
    }

    // What has arrived, appended to the pending bytes; nothing is waited for.
    void read_into_pending() {
        auto& in = context_.scratch.input;
        ssize_t n;
        do n = ::recv(socket_.native_handle(), in.data(), in.size(), MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        drained_ = n >= 0 && std::size_t(n) < in.size();
        if (n > 0) pending_.append(in.data(), std::size_t(n));
        if (n == 0) end_ = read_end::peer_closed;
    }

    // The answer's head, written afresh into the loop's scratch, as the first bytes of a list
    // to send; what must wait for the socket is copied out by own_loop_bytes.
    gather head_list(const response& res, framing f) {
        std::string& head = context_.scratch.head;
        head.clear();
        serialize_head(head, res, f);
        gather list;
        list.add(head);
        return list;
    }

    static void finish(std::unique_ptr<connection> self) {
        auto& c = *self;
        if (c.can_close_at_once()) return c.close_now();
        asio::co_spawn(c.socket_.get_executor(), c.linger_close(), [self = std::move(self)](std::exception_ptr) {});
    }

    static void log_failure(std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            std::fprintf(stderr, "http: connection failed: %s\n", ex.what());
        } catch (...) {
            std::fprintf(stderr, "http: connection failed\n");
        }
    }

    // Serves requests while they come without waiting; true when the connection goes idle,
    // false once it has closed.
    asio::awaitable<bool> serve_while_busy(std::unique_ptr<unsent> first) {
        for (;;) {
            bool served;
            if (first) {
                served = co_await finish_answer(*first);
                first.reset();
            } else {
                served = co_await serve_one();
            }
            if (went_idle_) {
                went_idle_ = false;
                co_return true;
            }
            if (!served) break;
            // A read that filled the buffer may have left bytes in the socket, which no event
            // will announce again: they are read before any wait.
            if (pending_.empty() && drained_) co_return true;
            // A pipelined request waits its turn behind the loop's other connections.
            co_await asio::post(socket_.get_executor(), asio::use_awaitable);
        }
        if (can_close_at_once())
            close_now();
        else
            co_await linger_close();
        co_return false;
    }

    // Nothing unread can be pending, so a close cannot reset the connection.
    bool can_close_at_once() {
        if (end_ == read_end::peer_closed) return true;
        if (!pending_.empty()) return false;
        // A client that said close sends nothing after it (RFC 9112 section 9.6): what it sent
        // was all read when the last read came back short.
        if (close_requested_ && drained_) return true;
        return (close_requested_ || ended_idle_) && !unread_input();
    }

    void close_now() {
        boost::system::error_code ec;
        socket_.close(ec);
    }

    // Reads, answers and drains one request; false when the connection is to close.
    asio::awaitable<bool> serve_one() {
        // The request is the coroutine's, so the connection's, for as long as it waits.
        request req;
        request_parser parser(req, options().head);
        if (!co_await read_head(parser)) co_return false;
        if (auto refused = check_head(parser.facts(), req)) {
            co_await reject(*refused, req.version);
            co_return false;
        }
        const bool head_only = req.is_head();
        const unsigned version = req.version;
        bool keep = wants_keep_alive(parser.facts());
        close_requested_ = !keep;

        // The handler runs once the body is read, as it would if it read the body itself.
        if (!parser.is_done()) {
            const bool expect_continue = version >= 11 && expects_continue(req);
            switch (co_await drain_body(parser, expect_continue, version)) {
                case body_outcome::drained:
                    break;
                case body_outcome::left_unread:
                    keep = false;
                    close_requested_ = false;
                    break;
                case body_outcome::gone:
                    co_return false;
            }
        }
        response res;
        answer(res, req);
        keep = still_keeps(keep, res);
        const bool sent = co_await send_response(res, head_only, {keep, version});
        release_spare_storage();
        co_return sent && keep;
    }

    asio::awaitable<bool> finish_answer(unsent& u) {
        const bool sent = co_await send_pieces(u.res, u.list, u.next, u.with_body);
        release_spare_storage();
        co_return sent && u.keep;
    }

    static bool expects_continue(const request& req) {
        auto expect = req.header("Expect");
        return expect && ascii_iequals(trim_ows(*expect), "100-continue");
    }

    // Reads until the parser holds a whole head; false when the connection is to close (any
    // answer that deserves is already sent).
    asio::awaitable<bool> read_head(request_parser& parser) {
        for (bool first = true;; first = false) {
            std::string_view input = pending_;
            if (!first || input.empty()) {
                // Nothing of a request yet: the wait for one happens outside the coroutine.
                auto got = co_await receive(input.empty() && !parser.got_some());
                if (!got) {
                    if (went_idle_) co_return false;
                    if (end_ == read_end::none) end_ = read_end::other;
                    // Bytes of a head that never ended are not answered.
                    if (parser.got_some() || !pending_.empty()) end_ = read_end::other;
                    co_return false;
                }
                input = *got;
            }
            const head_step step = parse_head(parser, input, options().head);
            if (step.state == head_state::rejected) {
                co_await reject(step.answer);
                co_return false;
            }
            if (step.state == head_state::done) {
                keep_rest(input.substr(step.used));
                co_return true;
            }
            keep_rest(input.substr(step.used));
        }
    }

    enum class got { bytes, nothing, end, failed };

    // Reads what has arrived, without waiting: straight into the loop's buffer when nothing is
    // pending, so the usual request is parsed where it landed; appended to the pending bytes
    // otherwise.
    got read_now(std::string_view& bytes) {
        auto& in = context_.scratch.input;
        for (;;) {
            const ssize_t n = ::recv(socket_.native_handle(), in.data(), in.size(), MSG_DONTWAIT);
            drained_ = n >= 0 && std::size_t(n) < in.size();
            if (n > 0) {
                if (pending_.empty()) {
                    bytes = std::string_view(in.data(), std::size_t(n));
                } else {
                    pending_.append(in.data(), std::size_t(n));
                    bytes = pending_;
                }
                return got::bytes;
            }
            if (n == 0) {
                end_ = read_end::peer_closed;
                return got::end;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return got::failed;
            return got::nothing;
        }
    }

    // read_now, waiting when nothing has arrived. nullopt at the end of the stream or on an error.
    asio::awaitable<std::optional<std::string_view>> receive(bool may_go_idle = false) {
        for (;;) {
            std::string_view bytes;
            const got g = read_now(bytes);
            if (g == got::bytes) co_return bytes;
            if (g != got::nothing) co_return std::nullopt;
            if (may_go_idle) {
                went_idle_ = true;
                co_return std::nullopt;
            }
            auto [ec] = co_await socket_.async_wait(Socket::wait_read, as_tuple);
            if (ec) co_return std::nullopt;
        }
    }

    // Keeps the unparsed rest of the input, which may already be the pending bytes themselves.
    void keep_rest(std::string_view rest) {
        if (rest.empty()) {
            pending_.clear();
        } else if (!pending_.empty() && rest.data() >= pending_.data() &&
                   rest.data() < pending_.data() + pending_.size()) {
            pending_.erase(0, std::size_t(rest.data() - pending_.data()));
        } else {
            pending_.assign(rest);
        }
    }

    // An idle connection keeps no buffer, whatever the request before it was.
    void release_spare_storage() {
        if (pending_.empty()) pending_.release();
        if (pending_.capacity() > options().idle_storage + pending_.size()) pending_.shrink();
        out_.reset();
    }

    asio::awaitable<body_outcome> drain_body(request_parser& parser, bool expect_continue, unsigned version) {
        auto length = parser.content_length();
        if (length && *length > options().max_drain_bytes) co_return body_outcome::left_unread;
        if (expect_continue) {
            const bool sent = co_await send_bytes("HTTP/1.1 100 Continue\r\n\r\n");
            if (!sent) co_return body_outcome::gone;
        }
        parser.body_limit(options().max_drain_bytes);
        for (;;) {
            while (!pending_.empty()) {
                boost::beast::error_code ec;
                const std::size_t used = parser.put(asio::buffer(pending_.data(), pending_.size()), ec);
                pending_.erase(0, used);
                if (parser.is_done()) co_return body_outcome::drained;
                if (ec == http::error::body_limit) co_return body_outcome::left_unread;
                if (ec == http::error::need_more) break;
                if (ec) {
                    co_await reject(bad_request, version);
                    co_return body_outcome::gone;
                }
                if (used == 0) break;
            }
            auto got = co_await receive();
            if (!got) co_return body_outcome::gone;
            if (pending_.empty()) pending_.assign(*got);
        }
    }

    // Answers what the server itself refuses, then the connection closes. A head that could not
    // be parsed is answered as HTTP/1.1.
    asio::awaitable<void> reject(fixed_answer answer, unsigned version = 11) {
        response res;
        error(res, answer);
        close_requested_ = false;
        co_await send_response(res, false, {false, version});
    }

    // The head and the in-memory pieces leave together through one gathering sendmsg, read where
    // they lie; a file piece is sent from the kernel's page cache, what came before it marked as
    // more to come. HEAD answers and bodiless statuses send the head only.
    asio::awaitable<bool> send_response(const response& res, bool head_only, framing f) {
        gather list = head_list(res, f);
        co_return co_await send_pieces(res, list, 0, !head_only && status_has_body(res.status()));
    }

    // Sends what the list holds, then the body's pieces from `next` on.
    asio::awaitable<bool> send_pieces(const response& res, gather& list, std::size_t next, bool with_body) {
        const auto& body = res.body();
        for (; with_body && next < body.size(); ++next) {
            const auto& piece = body[next];
            if (const auto* fp = std::get_if<file_piece>(&piece)) {
                if (!co_await send_gathered(list, true)) co_return false;
                if (!co_await send_file(*fp)) co_return false;
                continue;
            }
            if (list.full()) {
                if (!co_await send_gathered(list, true)) co_return false;
            }
            list.add(piece_bytes(piece));
        }
        co_return co_await send_gathered(list, false);
    }

    // Sends what the socket takes of the list at once, emptying it when all went.
    send_state send_now(gather& list, bool more) {
        while (list.first < list.count) {
            std::array<iovec, 64> iov;
            const std::size_t n = list.count - list.first;
            for (std::size_t i = 0; i < n; ++i) {
                auto part = list.parts[list.first + i];
                iov[i] = {const_cast<char*>(part.data()), part.size()};
            }
            msghdr msg{};
            msg.msg_iov = iov.data();
            msg.msg_iovlen = n;
            const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0);
            // One buffer (a head before a file, say) goes by plain send, which the kernel takes faster.
            const ssize_t sent = n == 1 ? ::send(socket_.native_handle(), iov[0].iov_base, iov[0].iov_len, flags)
                                        : ::sendmsg(socket_.native_handle(), &msg, flags);
            if (sent < 0 && errno == EINTR) continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return send_state::blocked;
            if (sent <= 0) return send_state::failed;
            for (auto k = std::size_t(sent); k > 0;) {
                auto& part = list.parts[list.first];
                const std::size_t taken = std::min(k, part.size());
                part.remove_prefix(taken);
                k -= taken;
                if (part.empty()) ++list.first;
            }
        }
        list.count = list.first = 0;
        return send_state::done;
    }

    // Sends everything in the list and empties it. Bytes that must wait for the socket and lie
    // in the loop's storage (the head) are copied to the connection's own first.
    asio::awaitable<bool> send_gathered(gather& list, bool more) {
        for (;;) {
            const send_state state = send_now(list, more);
            if (state == send_state::done) co_return true;
            if (state == send_state::failed) co_return false;
            own_loop_bytes(list);
            if (!co_await wait_writable()) co_return false;
        }
    }

    void own_loop_bytes(gather& list) {
        const std::string& head = context_.scratch.head;
        for (std::size_t i = list.first; i < list.count; ++i) {
            auto& part = list.parts[i];
            if (part.data() >= head.data() && part.data() < head.data() + head.size()) {
                if (!out_) out_ = std::make_unique<std::string>();
                out_->assign(part);
                part = *out_;
            }
        }
    }

    asio::awaitable<bool> send_bytes(std::string_view bytes) {
        gather list;
        list.add(bytes);
        co_return co_await send_gathered(list, false);
    }

    asio::awaitable<bool> wait_writable() {
        auto [ec] = co_await socket_.async_wait(Socket::wait_write, as_tuple);
        co_return !ec;
    }

    // A file that ends early (it shrank) fails the send: the length is already promised,
    // so the only honest ending is to close.
    asio::awaitable<bool> send_file(const file_piece& fp) {
        make_non_blocking();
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

    void make_non_blocking() {
        boost::system::error_code ec;
        if (!socket_.native_non_blocking()) socket_.native_non_blocking(true, ec);
    }

    // An answer that is not the last leaves at once rather than waiting on Nagle for the
    // previous one's acknowledgement; the last is pushed out by the close anyway.
    void no_delay() {
        if constexpr (std::is_same_v<typename Socket::protocol_type, asio::ip::tcp>) {
            if (no_delay_) return;
            boost::system::error_code ec;
            socket_.set_option(asio::ip::tcp::no_delay(true), ec);
            no_delay_ = true;
        }
    }

    bool unread_input() {
        int queued = 0;
        return ::ioctl(socket_.native_handle(), FIONREAD, &queued) != 0 || queued > 0;
    }

    // Closing with unread input in the kernel's buffer would reset the connection and could
    // destroy the answer before the peer reads it: stop sending, read a little, then close.
    asio::awaitable<void> linger_close() {
        boost::system::error_code ec;
        socket_.shutdown(Socket::shutdown_send, ec);
        asio::steady_timer timer(socket_.get_executor());
        timer.expires_after(options().linger_time);
        // The timer may expire in the same turn as the last read; its handler can then run after
        // cancel() and after this coroutine (and the socket) are gone, so it checks first.
        auto closed = std::make_shared<bool>(false);
        timer.async_wait([&sock = socket_, closed](const boost::system::error_code& e) {
            if (!e && !*closed) {
                boost::system::error_code ignored;
                sock.cancel(ignored);
            }
        });
        pending_.clear();
        std::size_t total = 0;
        while (total < options().linger_bytes) {
            auto got = co_await receive();
            if (!got) break;
            total += got->size();
            pending_.clear();
        }
        *closed = true;
        timer.cancel();
        socket_.close(ec);
    }

    Socket socket_;
    const connection_context& context_;
    lazy_string pending_;  // received bytes not yet parsed: a partial head, a body, pipelined requests
    std::unique_ptr<std::string> out_;  // head bytes that had to wait for the socket
    read_end end_ = read_end::none;
    // Flags in bits: every idle connection carries them.
    bool close_requested_ : 1 = false;  // the client said it closes: no lingering needed
    bool idle_ : 1 = false;             // waiting for a request, none of it read
    bool ended_idle_ : 1 = false;       // ended by a stop while waiting for a request
    bool went_idle_ : 1 = false;        // no request has begun: wait for one outside the coroutine
    bool drained_ : 1 = false;          // the last read took all the socket held
    bool no_delay_ : 1 = false;
    std::uint16_t answers_after_stop_ = 0;
};

template <class Socket>
void start(Socket socket, const connection_context& context) {
    static_assert(sizeof(connection<Socket>) <= connection<Socket>::budget);
    connection<Socket>::start(std::make_unique<connection<Socket>>(std::move(socket), context));
}

}  // namespace

void loop_connections::add(member& m) {
    m.prev = nullptr;
    m.next = first_;
    if (first_) first_->prev = &m;
    first_ = &m;
    ++count_;
}

void loop_connections::remove(member& m) {
    (m.prev ? m.prev->next : first_) = m.next;
    if (m.next) m.next->prev = m.prev;
    m.prev = m.next = nullptr;
    if (on_remove) on_remove();
    if (--count_ == 0 && stopping_ && on_empty) on_empty();
}

void loop_connections::stop() {
    stopping_ = true;
    // Ending one only cancels its wait; it leaves the list later, from its own coroutine.
    for (member* m = first_; m; m = m->next) m->end_if_idle();
}

void start_connection(loop_tcp_socket socket, const connection_context& context) {
    start(std::move(socket), context);
}

void start_connection(loop_local_socket socket, const connection_context& context) {
    start(std::move(socket), context);
}

}  // namespace vitrine::web
