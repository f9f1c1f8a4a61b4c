// One connection on its event loop: reads land in the loop's buffer and go to the session;
// the answers of requests that arrived together are gathered and sent together; what must wait
// for the socket moves into the connection's own outbox. An idle connection holds no buffer.
#include "web/http1/connection.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "web/handler/errors.hpp"
#include "web/http1/response_head.hpp"
#include "web/http1/disk_jobs.hpp"
#include "web/loop/disk_pool.hpp"
#include "web/text/log.hpp"

namespace vitrine::web::http1 {

namespace {

// A batch should leave in one sendmsg: gathering stops once fewer of its vectors are left than
// an answer usually takes (a head and the few pieces of its body); the rest of a longer one
// goes in the next sendmsg.
constexpr std::size_t answer_vectors = 16;
constexpr std::size_t gather_limit = send_vectors - answer_vectors;

constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";

// The connection is its own deadline's link, so that a deadline finds its connection.
class connection final : public loop_connections::member, private timeout_link {
public:
    connection(int fd, bool tcp, const connection_context& c)
        : fd_(fd), tcp_(tcp), ctx_(c), session_(c.options.limits) {}
    // Closed already, or freed open with the loop's other connections when the loop goes.
    ~connection() override {
        timer().disarm();
        if (state_ == state::closed) return;
        // The pool has gone before the loop's connections: nothing is queued any more.
        if (forget_disk(false)) return;
        ::close(fd_);
    }
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    // Registered once for everything; the first poll reports what is already there. One that
    // cannot start closes as any other does, so that its owner counts it gone.
    void start() {
        // Handed over while a stop began: nothing of it has been read, so nothing is owed.
        if (ctx_.connections.stopping() || !ctx_.loop.add(fd_, *this, EPOLLIN | EPOLLOUT | EPOLLRDHUP))
            return close_now();
        arm_request_timer();
    }

    void on_events(std::uint32_t events) override {
        // While the pool works for it the connection reads nothing, but a reset or an error
        // ends it at once: its job is dropped, or abandoned as it returns. A bare half-close
        // (EPOLLRDHUP alone) still gets its answer.
        if ((events & (EPOLLERR | EPOLLHUP)) && (on_pool() || waiting_for_lane_)) return guarded([this] { close_now(); });
        if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) can_read_ = true;
        if (events & (EPOLLRDHUP | EPOLLHUP)) end_reported_ = true;
        if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) can_write_ = room_while_pool_sends_ = true;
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
        if (state_ != state::waiting || out_ || queued() || answering_on_pool() != disk_jobs::state::none ||
            session_.reading_body() ||
            session_.has_whole_head())
            return false;
        end_unanswered();
        return true;
    }
    // The connection whose request timer this is, when it waits idle after an answer.
    static connection* idle_after_answer(timeout_link& link) {
        if (link.fire != &on_deadline) return nullptr;
        auto* c = static_cast<connection*>(&link);
        const bool idle = c->kept_ && c->state_ == state::waiting && !c->out_ && !c->queued() && !c->on_pool() &&
                          !c->session_.has_partial_request();
        return idle ? c : nullptr;
    }
    const std::string* answering() const override {
        if (const auto* target = pool_ ? pool_->jobs.answer_pending() : nullptr) return target;
        return out_ ? &out_->target : nullptr;
    }


private:
    enum class state : unsigned char { waiting, sending, lingering, closed };

    // The pool's work for this connection is back: it goes on from where it waited.
    void disk_returned() {
        if (sending_on_pool() == disk_jobs::state::back) sent_on_pool(pool_->jobs.take_sent());
        guarded([this] { drive(); });
    }

    const connection_options& options() const { return ctx_.options; }

    // The pool's part with its way back to the connection, kept apart: an idle connection is
    // the smaller for it.
    struct pool_part final : disk_jobs::client {
        explicit pool_part(connection& c) : owner(c), jobs(c.ctx_.files, c.ctx_.loop, *this) {}
        void disk_returned() override { owner.disk_returned(); }
        connection& owner;
        disk_jobs jobs;
    };
    disk_jobs& jobs() {
        if (!pool_) pool_ = std::make_unique<pool_part>(*this);
        return pool_->jobs;
    }
    bool on_pool() const { return pool_ && pool_->jobs.out(); }
    disk_jobs::state answering_on_pool() const { return pool_ ? pool_->jobs.answering() : disk_jobs::state::none; }
    disk_jobs::state sending_on_pool() const { return pool_ ? pool_->jobs.sending() : disk_jobs::state::none; }

    // Nothing one connection throws (memory running out, say) may reach the event loop: it
    // ends that connection alone.
    template <class F>
    void guarded(F&& f) {
        try {
            f();
        } catch (const std::exception& e) {
            log_limited("connection failed", log_level::error,
                        std::string("a connection failed: ") + e.what() + "; it was closed");
            if (state_ != state::closed) close_now();
        } catch (...) {
            log_limited("connection failed", log_level::error, "a connection failed; it was closed");
            if (state_ != state::closed) close_now();
        }
    }

    void drive() {
        if (state_ == state::closed) return;
        budget_ = options().send_per_turn;
        if (state_ == state::lingering) return linger();
        if (out_) {
            if (sending_on_pool() == disk_jobs::state::out || waiting_for_lane_) return;
            if (!can_write_) return;
            if (!flush_outbox()) return;
        }
        if (answering_on_pool() == disk_jobs::state::out) return;
        if (answering_on_pool() == disk_jobs::state::back && !send_disk_answer()) return;
        serve();
        // The loop's buffer is the next connection's once this call is over: the one place where
        // the session's borrow of it ends by hand (a guard's destructor could not copy, which may
        // throw; a read ends it in receive()).
        if (state_ != state::closed) session_.keep_unread();
    }

    enum class got { bytes, end, nothing, failed };

    // What has arrived, into the loop's buffer: the session borrows it for this call. A read
    // that fills the buffer is followed by another before any wait, since no event announces
    // what it left.
    got read_some() {
        auto& in = ctx_.scratch.input;
        const ssize_t n = session_.receive(in, [this](char* to, std::size_t room) {
            ssize_t r;
            do r = ::recv(fd_, to, room, 0);
            while (r < 0 && errno == EINTR);
            return r;
        });
        if (n > 0) {
            drained_ = std::size_t(n) < in.size();
            if (drained_ && !end_reported_) can_read_ = false;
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

    // Answers gathered for one send, and answers served in this turn.
    struct batch {
        std::size_t gathered = 0, served = 0;
    };

    // Serves what has arrived, gathering the answers of requests that came together into one
    // send, until it must wait for bytes, for the socket, or for its next turn.
    void serve() {
        auto& sc = ctx_.scratch;
        batch b;
        sc.segs.clear();
        for (bool more = true; more;) {
            request* req = nullptr;
            const action a = session_.next(sc.req, req, ctx_.connections.stopping());
            switch (a.what) {
                case action::need_bytes: more = await_bytes(b); break;
                case action::answer: more = answer(b, *req, a); break;
                case action::answer_options: more = answer_options(b, *req, a); break;
                case action::send_continue: more = send_continue(b); break;
                case action::refuse: return refuse(b.gathered, a.refusal, a.version);
                case action::close:
                    if (b.gathered && !send_gathered(b.gathered, false)) return;
                    return end_conversation();
            }
        }
    }

    // Reads what the socket holds; true when serving goes on, false when the connection now
    // waits for bytes (its batch sent) or has ended.
    bool await_bytes(batch& b) {
        if (can_read_) {
            const got g = read_some();
            if (g == got::bytes || g == got::end) return true;
            if (g == got::failed) {
                close_now();
                return false;
            }
        }
        if (b.gathered) {
            if (!send_gathered(b.gathered, true)) return false;
            b.gathered = 0;
        }
        // After a stop has begun no request is waited for: one whose answer began before the
        // stop went out without "Connection: close", and nothing else is due.
        if (ctx_.connections.stopping() && !session_.reading_body()) {
            end_unanswered();
            return false;
        }
        // A body being read has send_timeout between reads and body_timeout in all; a head
        // keeps its deadline.
        if (session_.reading_body()) {
            const auto now = ctx_.loop.now();
            if (now - session_.body_began(now) >= options().body_timeout) {
                timed_out();
                return false;
            }
            arm_progress_timer();
        }
        state_ = state::waiting;
        return false;
    }

    // The request's answer, made here or on the pool; true when serving goes on.
    bool answer(batch& b, request& req, const action& a) {
        response& res = ctx_.scratch.answers[b.gathered];
        res.reset();
        req.files = &ctx_.files;
        const auto lane = run_handler(ctx_.h, res, req);
        if (lane && answer_on_pool(req, a, res, *lane)) {
            // What came before it goes now; this answer follows once the pool has made it.
            if (b.gathered) send_gathered(b.gathered, true);
            return false;
        }
        if (!add_answer(b, a, req.target)) return false;
        return after_answer(b, has_file(res));
    }

    // OPTIONS *: the server's own answer, made by no handler.
    bool answer_options(batch& b, const request& req, const action& a) {
        response& res = ctx_.scratch.answers[b.gathered];
        res.reset();
        res.set("Allow", allowed_methods);
        return add_answer(b, a, req.target) && after_answer(b, false);
    }

    // The answer in the batch's next slot joins it; false when it was the conversation's last,
    // and the batch has been sent.
    bool add_answer(batch& b, const action& a, std::string_view target) {
        auto& sc = ctx_.scratch;
        const response& res = sc.answers[b.gathered];
        const bool keep = a.keep && !res.close_connection;
        if (keep) no_delay();
        gather(b.gathered, res, {keep, a.version}, !a.head_only && status_has_body(res.status()));
        sc.target.assign(target);
        session_.answered();
        ++b.gathered;
        ++b.served;
        if (!keep) send_last(b.gathered);
        return keep;
    }

    // A file leaves by sendfile, after what came before it; a batch goes in one sendmsg; and a
    // turn serves at most answers_per_turn requests. True when serving goes on in this turn.
    bool after_answer(batch& b, bool file) {
        auto& sc = ctx_.scratch;
        const bool turn_over = b.served >= loop_scratch::answers_per_turn;
        if (!turn_over && !file && sc.segs.size() <= gather_limit) return true;
        if (!send_gathered(b.gathered, true)) return false;
        b.gathered = 0;
        sc.segs.clear();
        if (!turn_over) return true;
        // The loop's other connections go first; the rest is served in a later turn.
        ctx_.loop.run_later(*this);
        return false;
    }

    // "100 Continue" goes at once, after the answers gathered before it.
    bool send_continue(batch& b) {
        auto& sc = ctx_.scratch;
        sc.segs.push_back({continue_line});
        if (!send_gathered(b.gathered, true)) return false;
        b.gathered = 0;
        sc.segs.clear();
        return true;
    }

    // The last answer of the conversation, a fixed refusal, in slot `slot` after the answers
    // gathered before it; then the connection closes.
    void refuse(std::size_t slot, const fixed_answer& why, unsigned version) {
        auto& sc = ctx_.scratch;
        response& res = sc.answers[slot];
        res.reset();
        error(res, why);
        gather(slot, res, {false, version}, true);
        sc.target.clear();
        send_last(slot + 1);
    }

    // Sends the batch of `count` answers, the last of the conversation, which then ends.
    void send_last(std::size_t count) {
        if (send_gathered(count, false)) end_conversation();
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
        sc.head_at[slot] = sc.segs.size();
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
        send_position at;
        const send_result r = send_now(sc.segs, at);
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
        auto box = std::make_unique<outbox>();
        box->answers.reserve(count);
        box->heads.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            box->answers.push_back(std::move(sc.answers[i]));
            box->heads.push_back(sc.heads[i]);
        }
        // The bodies' bytes stay where they are as their responses move; the heads are copies,
        // each put in place of its segment, if that is still to be sent.
        box->segs.assign(sc.segs.begin() + std::ptrdiff_t(at.next), sc.segs.end());
        for (std::size_t h = 0; h < count; ++h)
            if (sc.head_at[h] >= at.next) box->segs[sc.head_at[h] - at.next].bytes = box->heads[h];
        box->at.offset = at.offset;
        box->keep = keep_after;
        box->target = sc.target;
        out_ = std::move(box);
        sc.segs.clear();
        state_ = state::sending;
        if (r == send_result::disk) {
            arm_progress_timer();
            start_pool_send();
            return false;
        }
        wait_to_send(r, true);
        return false;
    }

    void release(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) ctx_.scratch.answers[i].reset();
    }

    // True once the outbox is empty and the conversation goes on.
    bool flush_outbox() {
        const std::uint64_t before = budget_;
        const send_result r = send_now(out_->segs, out_->at);
        if (r == send_result::failed) {
            close_now();
            return false;
        }
        if (r == send_result::disk) {
            if (budget_ != before) arm_progress_timer();
            start_pool_send();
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
        // An answer still being made on the pool: the disk's wait is no silence of the client's.
        if (answering_on_pool() != disk_jobs::state::none) {
            state_ = state::waiting;
            return arm_progress_timer();
        }
        state_ = state::waiting;
        kept_ = true;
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
                lingered_ = std::uint32_t(std::min<std::size_t>(lingered_ + std::size_t(n), UINT32_MAX));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            break;
        }
        close_now();
    }

    // Closed at once; its owner frees it at the end of the turn, when nothing can name it.
    void close_now() {
        if (state_ == state::closed) return;
        state_ = state::closed;
        timer().disarm();
        const bool handed_over = forget_disk(true);
        out_.reset();
        if (!handed_over) ::close(fd_);
        fd_ = -1;
        ctx_.connections.retire(*this);
    }

    // Deadlines: one link, in the list of whichever limit applies now.
    void arm_request_timer() {
        second_stage_ = false;
        const auto first = std::min(options().head_timeout, options().idle_timeout);
        ctx_.loop.timeouts(first).arm(timer(), ctx_.loop.now(), &on_deadline);
    }
    void arm_progress_timer() {
        ctx_.loop.timeouts(options().send_timeout).arm(timer(), ctx_.loop.now(), &on_deadline);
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
        if (waiting_for_lane_) {
            waiting_for_lane_ = false;
            return drive();
        }
        // Waiting for the disk is not waiting for the client: the pool's queue bounds it.
        if (sending_on_pool() == disk_jobs::state::out || (answering_on_pool() == disk_jobs::state::out && !out_))
            return arm_progress_timer();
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
        if (!partial) ended_idle_ = true;
        timed_out();
    }

    // The head, the body or the next request did not come in time: the session says how the
    // conversation ends, with a 408 for a request under way or quietly for none.
    void timed_out() {
        budget_ = options().send_per_turn;
        const action a = session_.time_out();
        if (a.what == action::refuse) return refuse(0, a.refusal, a.version);
        end_conversation();
    }

    // The disk pool's part. -----------------------------------------------------------------

    // Sends as far as it can without waiting for the disk; disk when the rest is for the pool
    // to send. Of the probe only the bytes vouched for outlive the call (none if it throws).
    send_result send_now(std::span<const segment> segs, send_position& at) {
        if (!ctx_.files.pool()) return send_segments(fd_, segs, at, budget_, nullptr);
        disk_probe probe{options().disk_window, std::exchange(trusted_, 0),
                         ctx_.files.policy() == disk_policy::always_pool};
        const send_result r = send_segments(fd_, segs, at, budget_, &probe);
        trusted_ = probe.trusted;
        return r;
    }

    // How long bytes wait for room in the pool's full lane before they ask again.
    static constexpr auto lane_retry = std::chrono::milliseconds(10);

    // The file bytes the send stopped at, sent from the pool; with its lane full, they wait
    // for room there, since sending them from here would hold the loop on the disk.
    bool start_pool_send() {
        const file_piece& piece = *out_->segs[out_->at.next].file;
        const std::uint64_t from = out_->at.offset;
        if (!jobs().send(piece.file, piece.offset + from, std::min(piece.length - from, options().disk_window), fd_)) {
            waiting_for_lane_ = true;
            ctx_.loop.timeouts(lane_retry).arm(timer(), ctx_.loop.now(), &on_deadline);
            return false;
        }
        room_while_pool_sends_ = false;
        return true;
    }

    // Hands the request to the pool; false, with res a 503, when the pool takes no more.
    bool answer_on_pool(const request& req, const action& a, response& res, disk_lane lane) {
        if (!jobs().answer(ctx_.h, req, a, lane)) {
            error(res, unavailable);
            res.set("Retry-After", "1");
            return false;
        }
        state_ = state::waiting;
        arm_progress_timer();
        return true;
    }

    // The answer the pool made goes out as if it had been made here; true when the
    // conversation goes on at once.
    bool send_disk_answer() {
        auto& sc = ctx_.scratch;
        sc.segs.clear();
        sc.answers[0] = std::move(pool_->jobs.answer_made());
        const action a = pool_->jobs.answer_action();
        const std::string target = pool_->jobs.answer_target();
        pool_->jobs.answer_taken();
        batch b;
        return add_answer(b, a, target) && send_gathered(1, true);
    }

    // What the pool sent counts as the loop's own send would.
    void sent_on_pool(const disk_jobs::sent& s) {
        trusted_ = 0;
        if (!out_ || state_ == state::closed) return;
        if (s.failed) return close_now();
        send_position& at = out_->at;
        at.offset += s.bytes;
        if (s.bytes) {
            unacknowledged_ = unmeasured;
            arm_progress_timer();
        }
        if (at.offset == out_->segs[at.next].file->length) {
            ++at.next;
            at.offset = 0;
        }
        // Room reported while the pool sent may have come after it found the socket full.
        if (s.blocked) can_write_ = room_while_pool_sends_;
    }

    // As the connection goes (pool_alive: false at the loop's end, when the pool has gone):
    // true when the socket went to a running send, which closes it as it returns; its
    // registration is taken out here.
    bool forget_disk(bool pool_alive) {
        if (!pool_ || !pool_->jobs.forget(pool_alive)) return false;
        ctx_.loop.remove(fd_);
        return true;
    }

    // An idle connection's size is most of its memory: small members share words.
    int fd_;
    state state_ = state::waiting;
    bool tcp_ : 1;
    bool can_read_ : 1 = false;
    bool can_write_ : 1 = true;
    bool end_reported_ : 1 = false;  // the peer's end came with an event: read until it shows
    bool drained_ : 1 = false;       // the last read took all the socket held
    bool ended_idle_ : 1 = false;    // ended by a stop or the idle limit while waiting for a request
    bool no_delay_ : 1 = false;
    bool second_stage_ : 1 = false;  // the request timer waits for the later of its two limits
    bool room_while_pool_sends_ : 1 = false;  // the socket said it had room while the pool sent
    bool waiting_for_lane_ : 1 = false;       // the outbox's file bytes wait for room in the pool's lane
    bool kept_ : 1 = false;                   // kept alive after an answer
    const connection_context& ctx_;
    session session_;
    std::unique_ptr<outbox> out_;  // answers waiting for the socket
    // The request being answered on the pool, the outbox's bytes sent from there; made when a
    // job first goes out, since most connections never need one.
    std::unique_ptr<pool_part> pool_;
    std::uint64_t trusted_ = 0;         // bytes of the file being sent known to be in memory
    std::uint64_t budget_ = 0;          // bytes it may still send in this turn
    std::uint32_t unacknowledged_ = 0;  // bytes sent and not yet acknowledged, when last looked at
    std::uint32_t lingered_ = 0;        // bytes read while lingering, up to linger_bytes
};

}  // namespace

void loop_connections::add(std::unique_ptr<member> m) {
    m->slot_ = open_.size();
    open_.push_back(std::move(m));
}

void loop_connections::retire(member& m) {
    const std::size_t slot = m.slot_;
    std::unique_ptr<member> owned = std::move(open_[slot]);
    if (slot + 1 != open_.size()) {
        open_[slot] = std::move(open_.back());
        open_[slot]->slot_ = slot;
    }
    open_.pop_back();
    loop_.retire(std::move(owned));
    if (on_remove) on_remove();
    if (open_.empty() && stopping_ && on_empty) on_empty();
}

void loop_connections::close_all() {
    on_empty = nullptr;
    on_remove = nullptr;
    open_.clear();
}

std::size_t loop_connections::stop() {
    stopping_ = true;
    std::size_t ended = 0;
    // One that ends leaves its place to the last, already asked: from the end, each is asked once.
    for (std::size_t i = open_.size(); i-- > 0;) ended += open_[i]->end_if_idle();
    return ended;
}

loop_connections::member* idlest_connection(const connection_context& c) {
    // A request timer's first list holds the connections idle for less than its duration, in
    // the order they fell idle; those idle longer have moved to the second stage's list.
    const auto head = c.options.head_timeout, idle = c.options.idle_timeout;
    timeout_list* second = idle > head ? &c.loop.timeouts(idle - head) : nullptr;
    timeout_list& first = c.loop.timeouts(std::min(head, idle));
    connection* found = nullptr;
    const auto pick = [&found](timeout_link& l) { return (found = connection::idle_after_answer(l)) != nullptr; };
    if (second) second->find(pick);
    if (!found) first.find(pick);
    return found;
}

void start_connection(int fd, bool tcp, const connection_context& context) {
    std::unique_ptr<connection> c;
    try {
        c = std::make_unique<connection>(fd, tcp, context);
    } catch (...) {
        ::close(fd);
        throw;
    }
    // From here the connection owns the descriptor, whatever throws.
    context.connections.adopt(std::move(c)).start();
}

}  // namespace vitrine::web::http1
