// One connection on its event loop: reads land in the loop's buffer and go to the session;
// the answers of requests that arrived together are gathered and sent together; what must wait
// for the socket moves into the connection's own outbox. An idle connection holds no buffer.
#include "web/http1/connection.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <utility>

#include "web/handler/errors.hpp"
#include "web/http1/response_head.hpp"

namespace vitrine::web {

namespace {

using http1::action;
using http1::send_result;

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
    res.reset();
    error(res, internal_error);
}

constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr fixed_answer request_timeout{408, "408 Request Timeout"};

// The connection is its own deadline's link, so that a deadline finds its connection.
class connection final : public watcher, public loop_connections::member, private timeout_link {
public:
    connection(int fd, bool tcp, const connection_context& c)
        : fd_(fd), ctx_(c), session_(c.options.limits), tcp_(tcp) {
        ctx_.connections.add(*this);
    }
    ~connection() override {
        timer().disarm();
        if (state_ == state::closed) return;  // out of the list already
        ::close(fd_);
        ctx_.connections.remove(*this);
    }
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    // Registered once for everything; the first poll reports what is already there.
    bool start() {
        // Handed over while a stop began: nothing of it has been read, so nothing is owed.
        if (ctx_.connections.stopping()) return false;
        if (!ctx_.loop.add(fd_, *this, EPOLLIN | EPOLLOUT | EPOLLRDHUP)) return false;
        arm_request_timer();
        return true;
    }

    void on_events(std::uint32_t events) override {
        if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) can_read_ = true;
        if (events & (EPOLLRDHUP | EPOLLHUP)) end_reported_ = true;
        if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) can_write_ = true;
        // Waiting for its turn in the ready list, which will find what these events brought.
        if (queued()) return;
        // Room to send, with nothing waiting to be sent, is news to no one: the socket is
        // registered for it once, so every acknowledgement that frees room reports it.
        if (!(events & ~std::uint32_t(EPOLLOUT)) && !out_) return;
        guarded([this] { drive(); });
    }
    void on_turn() override {
        guarded([this] { drive(); });
    }

    bool end_if_idle() override {
        if (state_ != state::waiting || out_ || queued() || session_.reading_body() || session_.has_whole_head())
            return false;
        end_unanswered();
        return true;
    }
    const std::string* answering() const override { return out_ ? &out_->target : nullptr; }

private:
    enum class state : unsigned char { waiting, sending, lingering, closed };

    const connection_options& options() const { return ctx_.options; }

    // Nothing one connection throws (memory running out, say) may reach the event loop: it
    // ends that connection alone.
    template <class F>
    void guarded(F&& f) {
        try {
            f();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "http: connection failed: %s\n", e.what());
            if (state_ != state::closed) close_now();
        } catch (...) {
            std::fprintf(stderr, "http: connection failed\n");
            if (state_ != state::closed) close_now();
        }
    }

    void drive() {
        if (state_ == state::closed) return;
        budget_ = options().send_per_turn;
        if (state_ == state::lingering) return linger();
        if (out_) {
            if (!can_write_) return;
            if (!flush_outbox()) return;
        }
        serve();
        // The loop's buffer is the next connection's once this call is over.
        if (state_ != state::closed) session_.keep_unread();
    }

    enum class got { bytes, end, nothing, failed };

    // What has arrived, into the loop's buffer: the session borrows it for this call. A read
    // that fills the buffer is followed by another before any wait, since no event announces
    // what it left.
    got read_some() {
        session_.keep_unread();
        auto& in = ctx_.scratch.input;
        ssize_t n;
        do n = ::recv(fd_, in.data(), in.size(), 0);
        while (n < 0 && errno == EINTR);
        if (n > 0) {
            drained_ = std::size_t(n) < in.size();
            if (drained_ && !end_reported_) can_read_ = false;
            session_.received(std::string_view(in.data(), std::size_t(n)));
            return got::bytes;
        }
        if (n == 0) {
            can_read_ = false;
            drained_ = true;
            session_.peer_done();
            return got::end;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            can_read_ = false;
            drained_ = true;
            return got::nothing;
        }
        return got::failed;
    }

    // Serves what has arrived, gathering the answers of requests that came together into one
    // send, until it must wait for bytes, for the socket, or for its next turn.
    void serve() {
        auto& sc = ctx_.scratch;
        std::size_t gathered = 0, served = 0;
        sc.segs.clear();
        for (;;) {
            request* req = nullptr;
            const action a = session_.next(sc.req, req, ctx_.connections.stopping());
            switch (a.what) {
                case action::need_bytes: {
                    if (can_read_) {
                        const got g = read_some();
                        if (g == got::bytes || g == got::end) continue;
                        if (g == got::failed) return close_now();
                    }
                    if (gathered && !send_gathered(gathered, true)) return;
                    // After a stop has begun no request is waited for: one whose answer began
                    // before the stop went out without "Connection: close", and nothing else is due.
                    if (ctx_.connections.stopping() && !session_.reading_body()) return end_unanswered();
                    session_.keep_unread();
                    // A body being read has progress_timeout between reads and body_timeout in
                    // all; a head keeps its deadline.
                    if (session_.reading_body()) {
                        const auto now = ctx_.loop.now();
                        if (now - session_.body_began(now) >= options().body_timeout) return time_out_request();
                        arm_progress_timer();
                    }
                    state_ = state::waiting;
                    return;
                }
                case action::answer: {
                    response& res = sc.answers[gathered];
                    res.reset();
                    req->files = &ctx_.files;
                    if (req->path == "*")
                        res.set("Allow", "OPTIONS, GET, HEAD, POST");
                    else
                        run_handler(ctx_.h, res, *req);
                    const bool keep = a.keep && !res.close_connection;
                    if (keep) no_delay();
                    gather(gathered, res, {keep, a.version}, !a.head_only && status_has_body(res.status()));
                    sc.target.assign(req->target);
                    session_.answered();
                    ++gathered;
                    ++served;
                    if (!keep) {
                        if (send_gathered(gathered, false)) end_conversation();
                        return;
                    }
                    // A file leaves by sendfile, after what came before it; and a batch is bounded.
                    const bool full = gathered == loop_scratch::max_batch || sc.segs.size() > 48 || has_file(res);
                    if (full || served >= options().batch) {
                        if (!send_gathered(gathered, true)) return;
                        gathered = 0;
                        sc.segs.clear();
                        if (served >= options().batch) {
                            // The loop's other connections go first; the rest is served in a later turn.
                            ctx_.loop.run_later(*this);
                            return;
                        }
                    }
                    continue;
                }
                case action::send_continue:
                    sc.segs.push_back({continue_line});
                    if (!send_gathered(gathered, true)) return;
                    gathered = 0;
                    sc.segs.clear();
                    continue;
                case action::refuse: {
                    response& res = sc.answers[gathered];
                    res.reset();
                    error(res, a.refusal);
                    gather(gathered, res, {false, a.version}, true);
                    sc.target.clear();
                    ++gathered;
                    if (send_gathered(gathered, false)) end_conversation();
                    return;
                }
                case action::close:
                    if (gathered && !send_gathered(gathered, false)) return;
                    return end_conversation();
            }
        }
    }

    static bool has_file(const response& res) {
        for (const auto& p : res.body())
            if (std::holds_alternative<file_piece>(p)) return true;
        return false;
    }

    // The answer's head and body, as segments of the batch in the loop's scratch.
    void gather(std::size_t slot, const response& res, framing f, bool with_body) {
        auto& sc = ctx_.scratch;
        std::string& head = sc.heads[slot];
        head.clear();
        f.date = ctx_.scratch.date.now();
        serialize_head(head, res, f);
        sc.segs.push_back({head});
        if (!with_body) return;
        for (const auto& piece : res.body()) {
            if (const auto* fp = std::get_if<file_piece>(&piece))
                sc.segs.push_back({{}, fp});
            else
                sc.segs.push_back({piece_bytes(piece)});
        }
    }

    // Sends the batch of `count` answers; true when it all went. What the socket does not take
    // moves into the outbox with everything its bytes lie in, and the connection waits.
    bool send_gathered(std::size_t count, bool keep_after) {
        auto& sc = ctx_.scratch;
        http1::send_position at;
        const send_result r = http1::send_segments(fd_, sc.segs, at, budget_);
        if (r == send_result::failed) {
            release(count);
            close_now();
            return false;
        }
        if (r == send_result::done) {
            release(count);
            sc.segs.clear();
            if (keep_after) answers_done();
            return true;
        }
        auto box = std::make_unique<http1::outbox>();
        box->answers.reserve(count);
        box->heads.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            box->answers.push_back(std::move(sc.answers[i]));
            box->heads.push_back(sc.heads[i]);
        }
        // The bodies' bytes stay where they are as their responses move; the heads are copies.
        for (std::size_t i = at.next; i < sc.segs.size(); ++i) {
            http1::segment s = sc.segs[i];
            for (std::size_t h = 0; h < count && !s.file; ++h) {
                const std::string& from = sc.heads[h];
                if (!s.bytes.empty() && s.bytes.data() >= from.data() && s.bytes.data() < from.data() + from.size()) {
                    s.bytes = std::string_view(box->heads[h].data() + (s.bytes.data() - from.data()), s.bytes.size());
                    break;
                }
            }
            box->segs.push_back(s);
        }
        box->at.offset = at.offset;
        box->keep = keep_after;
        box->target = sc.target;
        out_ = std::move(box);
        sc.segs.clear();
        state_ = state::sending;
        wait_to_send(r, true);
        return false;
    }

    void release(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) ctx_.scratch.answers[i].reset();
    }

    // True once the outbox is empty and the conversation goes on.
    bool flush_outbox() {
        const std::uint64_t before = budget_;
        const send_result r = http1::send_segments(fd_, out_->segs, out_->at, budget_);
        if (r == send_result::failed) {
            close_now();
            return false;
        }
        if (r != send_result::done) {
            wait_to_send(r, budget_ != before);
            return false;
        }
        const bool keep = out_->keep;
        out_.reset();
        if (!keep) {
            end_conversation();
            return false;
        }
        answers_done();
        return true;
    }

    // After an answer, as after the start: the next head has head_timeout, silence idle_timeout.
    void answers_done() {
        state_ = state::waiting;
        session_.trim(options().idle_storage);
        arm_request_timer();
    }

    // An answer that is not the last leaves at once rather than waiting on Nagle for the
    // previous one's acknowledgement; the last is pushed out by the close anyway.
    void no_delay() {
        if (!tcp_ || no_delay_) return;
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        no_delay_ = true;
    }

    bool unread_in_socket() const {
        int queued = 0;
        return ::ioctl(fd_, FIONREAD, &queued) != 0 || queued > 0;
    }

    // Ended by a stop with no request under way; part of a head goes unanswered, and the
    // connection closes as an idle one does: at once, unless the kernel holds unread bytes.
    void end_unanswered() {
        ended_idle_ = true;
        if (session_.has_partial_request() && !unread_in_socket()) return close_now();
        end_conversation();
    }

    void end_conversation() {
        const bool at_once = session_.close_at_once(drained_, ended_idle_, [this] { return unread_in_socket(); });
        if (at_once) return close_now();
        // Closing with unread input in the kernel's buffer would reset the connection and could
        // destroy the answer before the peer reads it: stop sending, read a little, then close.
        ::shutdown(fd_, SHUT_WR);
        state_ = state::lingering;
        lingered_ = 0;
        ctx_.loop.timeouts(options().linger_time).arm(timer(), ctx_.loop.now(), &on_deadline);
        can_read_ = true;
        linger();
    }

    void linger() {
        auto& in = ctx_.scratch.input;
        while (lingered_ < options().linger_bytes) {
            const ssize_t n = ::recv(fd_, in.data(), in.size(), 0);
            if (n > 0) {
                lingered_ += std::size_t(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            break;
        }
        close_now();
    }

    // Closed at once; the object itself goes at the end of the turn, when nothing can name it.
    void close_now() {
        if (state_ == state::closed) return;
        state_ = state::closed;
        timer().disarm();
        out_.reset();
        ::close(fd_);
        fd_ = -1;
        ctx_.connections.remove(*this);
        ctx_.loop.retire(std::unique_ptr<watcher>(this));
    }

    // Deadlines: one link, in the list of whichever limit applies now.
    void arm_request_timer() {
        second_stage_ = false;
        const auto first = std::min(options().head_timeout, options().idle_timeout);
        ctx_.loop.timeouts(first).arm(timer(), ctx_.loop.now(), &on_deadline);
    }
    void arm_progress_timer() {
        ctx_.loop.timeouts(options().progress_timeout).arm(timer(), ctx_.loop.now(), &on_deadline);
    }
    // An answer not wholly sent waits for its next turn (yielded) or for room in the socket.
    void wait_to_send(send_result r, bool moved) {
        if (r == send_result::yielded) {
            // Its turn comes at once and looks again; no need to measure what is unacknowledged.
            if (moved) {
                unacknowledged_ = unmeasured;
                arm_progress_timer();
            }
            ctx_.loop.run_later(*this);
            return;
        }
        can_write_ = false;
        if (moved || unacknowledged_ == unmeasured) arm_send_timer();
    }
    // A send's progress is what the peer acknowledged: the kernel takes more only once a good
    // part of a large send buffer is free, which a slow reader may take minutes to free. So the
    // deadline looks at the bytes still unacknowledged, which only shrink until the next send.
    static constexpr std::uint32_t unmeasured = ~std::uint32_t(0);
    void arm_send_timer() {
        unacknowledged_ = unacknowledged();
        arm_progress_timer();
    }
    std::uint32_t unacknowledged() const {
        int queued = 0;
        return ::ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued > 0 ? std::uint32_t(queued) : 0;
    }
    bool acknowledged_since_armed() {
        const std::uint32_t now = unacknowledged();
        if (now >= unacknowledged_) return false;
        unacknowledged_ = now;
        return true;
    }

    timeout_link& timer() { return *this; }
    static void on_deadline(timeout_link& link) {
        auto* self = static_cast<connection*>(&link);
        self->guarded([self] { self->deadline(); });
    }

    void deadline() {
        if (state_ == state::closed) return;
        if (state_ == state::lingering) return close_now();
        if (state_ == state::sending && acknowledged_since_armed()) return arm_progress_timer();
        if (state_ != state::waiting || session_.reading_body()) {
            // No progress: the peer reads nothing, and what the kernel still holds for it goes
            // too (a reset), rather than waiting on a reader that does not read.
            const struct ::linger abort{1, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            return close_now();
        }
        const auto head = options().head_timeout, idle = options().idle_timeout;
        const bool partial = session_.has_partial_request();
        if (!second_stage_ && head != idle && (partial ? head > idle : idle > head)) {
            // The first limit passed is the other one's: wait for the rest of this one.
            second_stage_ = true;
            const auto rest = partial ? head - idle : idle - head;
            ctx_.loop.timeouts(rest).arm(timer(), ctx_.loop.now(), &on_deadline);
            return;
        }
        if (!partial) {
            ended_idle_ = true;
            return end_conversation();
        }
        time_out_request();
    }

    // A head, or a body, that did not come whole in time.
    void time_out_request() {
        auto& sc = ctx_.scratch;
        sc.segs.clear();
        response& res = sc.answers[0];
        res.reset();
        error(res, request_timeout);
        gather(0, res, {false, 11}, true);
        sc.target.clear();
        budget_ = options().send_per_turn;
        if (send_gathered(1, false)) end_conversation();
    }

    int fd_;
    const connection_context& ctx_;
    http1::session session_;
    std::unique_ptr<http1::outbox> out_;  // answers waiting for the socket
    std::size_t lingered_ = 0;
    std::uint64_t budget_ = 0;          // bytes it may still send in this turn
    std::uint32_t unacknowledged_ = 0;  // bytes sent and not yet acknowledged, when last looked at
    state state_ = state::waiting;
    bool tcp_ : 1;
    bool can_read_ : 1 = false;
    bool can_write_ : 1 = true;
    bool end_reported_ : 1 = false;  // the peer's end came with an event: read until it shows
    bool drained_ : 1 = false;       // the last read took all the socket held
    bool ended_idle_ : 1 = false;    // ended by a stop or the idle limit while waiting for a request
    bool no_delay_ : 1 = false;
    bool second_stage_ : 1 = false;  // the request timer waits for the later of its two limits
};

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

std::size_t loop_connections::stop() {
    stopping_ = true;
    std::size_t ended = 0;
    // Ending one takes it out of the list only once its turn is over.
    for (member* m = first_; m;) {
        member* next = m->next;
        ended += m->end_if_idle();
        m = next;
    }
    return ended;
}

void start_connection(int fd, bool tcp, const connection_context& context) {
    auto c = std::make_unique<connection>(fd, tcp, context);
    if (c->start()) c.release();
}

}  // namespace vitrine::web
