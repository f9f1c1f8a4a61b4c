// The HTTP/1.1 rules of one connection, without I/O: bytes in, what to do next out. It owns the
// bytes received and not yet used, reads heads and drains bodies, and decides keep-alive, the
// answer to what it refuses or what timed out, OPTIONS * (the server's own), and whether
// closing can be done at once or must linger.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "web/handler/errors.hpp"
#include "web/handler/request.hpp"
#include "web/http1/request_head.hpp"

namespace vitrine::web::http1 {

// What OPTIONS * answers: every method gets the same answer as GET.
inline constexpr std::string_view allowed_methods = "OPTIONS, GET, HEAD, POST";

struct session_limits {
    head_limits head{};
    std::size_t max_drain_bytes = 256 << 10;  // a longer unread body: answer, then close
    std::size_t max_answers_after_stop = 1000;
};

// What the connection does next.
struct action {
    enum kind : unsigned char {
        need_bytes,      // read more; if none can come, the connection ends
        answer,          // answer the request given to next()
        answer_options,  // OPTIONS *, about the server as a whole: Allow is allowed_methods, no handler runs
        send_continue,   // send "100 Continue", then call next() again
        refuse,          // answer `refusal`, then close
        close,           // the conversation is over: close (linger if close_at_once() says no)
    };
    kind what = need_bytes;
    fixed_answer refusal{};
    // For an answer: whether the connection may go on after it, the request's version, and
    // whether it was HEAD.
    bool keep = false;
    unsigned version = 11;
    bool head_only = false;
};

class session {
public:
    explicit session(const session_limits& limits);
    ~session();
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    // Bytes that arrived. They are borrowed for the current call of the connection's: before the
    // connection waits, keep_unread() copies whatever is not yet used.
    void received(std::string_view bytes);
    // A read into the buffer the session may still borrow from, and what it brought received:
    // what is borrowed is kept first, so that the read cannot write over it. read(to, room)
    // does the I/O and returns what recv() does; so does this.
    template <class Read>
    auto receive(std::span<char> buffer, Read&& read) {
        keep_unread();
        const auto n = read(buffer.data(), buffer.size());
        if (n > 0) received(std::string_view(buffer.data(), std::size_t(n)));
        return n;
    }
    // The peer will send nothing more.
    void peer_done() { peer_done_ = true; }
    bool is_peer_done() const { return peer_done_; }

    // What to do next. A request to answer is parsed into `scratch` when its head came whole
    // and bodiless in this call, else into storage of the session's own; `ready` points at it.
    // stopping: a graceful stop has begun, so the request answered last says close.
    action next(request& scratch, request*& ready, bool stopping);

    // The answer to the last request has been given (its body too, if any).
    void answered();
    // What to do once the head, the body or the next request did not come in time: refuse the
    // request under way with 408, or, with no byte of one here, close.
    action time_out() const;
    // Whether any byte of a request is held or has been received since the last answer.
    bool has_partial_request() const { return !unread().empty() || busy_; }
    bool has_whole_head() const;
    // Copies what is borrowed and not yet used, before the buffer it lies in is used again.
    void keep_unread();
    // Frees what an idle connection need not hold; `idle_storage` bytes of capacity may stay.
    void trim(std::size_t idle_storage);

    // Closing now cannot reset the connection under an answer: nothing unread can be waiting.
    // unread_in_socket: the kernel holds bytes not yet read (FIOREAD), asked only when needed.
    template <class Unread>
    bool close_at_once(bool drained, bool ended_idle, Unread unread_in_socket) const {
        if (peer_done_) return true;
        if (has_partial_request()) return false;
        // A client that said close sends nothing after it (RFC 9112 section 9.6): what it sent
        // was all read when the last read came back short.
        if (client_closes_ && drained) return true;
        return (client_closes_ || ended_idle) && !unread_in_socket();
    }
    // A request's head has been read and its body is being read.
    bool reading_body() const;
    // When the body being read began, by the caller's clock: `now` on the first call for it.
    std::chrono::steady_clock::time_point body_began(std::chrono::steady_clock::time_point now);
    // The client said it closes after this request (or spoke HTTP/1.0 without keep-alive).
    bool client_closes() const { return client_closes_; }

    // Bytes received and not yet used (for a stop: whether another request is there).
    std::string_view unread() const { return pending_ && !pending_->empty() ? std::string_view(*pending_) : borrowed_; }

private:
    struct in_progress;
    action begin(request& into, const head_facts& facts, std::size_t used, bool stopping);
    action advance(request& scratch, request*& ready, bool stopping);
    action drain(request*& ready);
    bool stop_allows_more();
    void consume(std::size_t n);

    const session_limits* limits_;
    std::unique_ptr<std::string> pending_;   // bytes kept across a wait: a partial head, a body, pipelined requests; null while none
    std::string_view borrowed_;              // bytes of this call, in the caller's buffer
    std::unique_ptr<in_progress> busy_;      // a request whose head or body spans a wait
    unsigned short answers_after_stop_ = 0;
    bool peer_done_ = false;
    bool client_closes_ = false;
};

}  // namespace vitrine::web::http1
