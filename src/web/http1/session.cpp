// The HTTP/1.1 rules of one connection: heads, bodies, keep-alive, and what is refused.
#include "web/http1/session.hpp"

#include <algorithm>

#include "web/text/case_fold.hpp"
#include "web/text/char_classes.hpp"

namespace vitrine::web::http1 {

// A request whose head or body did not come whole in one call: it and its parser stay here,
// the connection's, until it is answered.
struct session::in_progress {
    request req;
    head_reader reader;
    chunked_decoder chunks;
    std::uint64_t left = 0;  // of a body with a length
    bool chunked = false;
    bool head_done = false;
    bool body_started = false;
    bool continue_sent = false;
    action ready{};  // the answer's framing, once the head is read
    std::chrono::steady_clock::time_point body_began{};
};

session::session(const session_limits& limits) : limits_(&limits) {}
session::~session() = default;

void session::received(std::string_view bytes) {
    if (bytes.empty()) return;
    if (pending_ && !pending_->empty()) {
        pending_->append(bytes);
    } else if (!borrowed_.empty()) {
        // Bytes of this call not yet used, then more: both are kept together.
        if (!pending_) pending_ = std::make_unique<std::string>();
        pending_->assign(borrowed_);
        pending_->append(bytes);
        borrowed_ = {};
    } else {
        borrowed_ = bytes;
    }
}

// Inline: it is on the path of every request.
inline void session::consume(std::size_t n) {
    if (pending_ && !pending_->empty()) {
        pending_->erase(0, n);
    } else {
        borrowed_.remove_prefix(n);
    }
}

void session::keep_unread() {
    if (borrowed_.empty()) return;
    if (!pending_) pending_ = std::make_unique<std::string>();
    pending_->append(borrowed_);
    borrowed_ = {};
}

void session::trim(std::size_t idle_storage) {
    if (!pending_) return;
    if (pending_->empty())
        pending_.reset();
    else if (pending_->capacity() > idle_storage + pending_->size())
        pending_->shrink_to_fit();
}

bool session::has_whole_head() const {
    std::string_view bytes = unread();
    while (bytes.starts_with("\r\n")) bytes.remove_prefix(2);
    return !bytes.empty() && bytes.find("\r\n\r\n") != std::string_view::npos;
}

// During a graceful stop the requests already received are answered, up to a bound, and the
// last answer says "Connection: close".
bool session::stop_allows_more() {
    if (answers_after_stop_ < 0xffff) ++answers_after_stop_;
    return answers_after_stop_ < limits_->max_answers_after_stop && has_whole_head();
}

void session::answered() { busy_.reset(); }

action session::time_out() const {
    if (!has_partial_request()) return {action::close};
    return {action::refuse, request_timeout, false, 11};
}

bool session::reading_body() const { return busy_ && busy_->head_done; }

std::chrono::steady_clock::time_point session::body_began(std::chrono::steady_clock::time_point now) {
    if (busy_->body_began == std::chrono::steady_clock::time_point{}) busy_->body_began = now;
    return busy_->body_began;
}

namespace {

bool has_body(const head_facts& facts) { return facts.has_te || facts.length > 0; }

bool expects_continue(const request& req) {
    auto expect = req.header("Expect");
    return expect && ascii_iequals(trim_ows(*expect), "100-continue");
}

}  // namespace

action session::begin(request& into, const head_facts& facts, std::size_t used, bool stopping) {
    consume(used);
    action a;
    a.what = into.path == "*" ? action::answer_options : action::answer;
    a.version = into.version;
    a.head_only = into.is_head();
    a.keep = wants_keep_alive(facts);
    client_closes_ = !a.keep;
    if (a.keep && stopping) a.keep = stop_allows_more();
    return a;
}

action session::next(request& scratch, request*& ready, bool stopping) {
    ready = nullptr;
    return advance(scratch, ready, stopping);
}

action session::advance(request& scratch, request*& ready, bool stopping) {
    if (busy_) {
        if (busy_->head_done) return drain(ready);
    } else {
        std::string_view in = unread();
        if (in.empty()) return {peer_done_ ? action::close : action::need_bytes};
        // The usual request: its whole head, without a body, in these bytes, parsed into the
        // caller's scratch request; anything else goes on in storage of the session's own.
        scratch.reset();
        head_reader reader;
        const head_step step = parse_head(reader, scratch, in, limits_->head);
        if (step.state == head_state::rejected) {
            client_closes_ = false;
            return {action::refuse, step.answer};
        }
        if (step.state == head_state::done && !has_body(reader.facts())) {
            if (auto refused = check_head(reader.facts(), scratch)) {
                client_closes_ = false;
                return {action::refuse, *refused, false, scratch.version};
            }
            ready = &scratch;
            return begin(scratch, reader.facts(), step.used, stopping);
        }
        busy_ = std::make_unique<in_progress>();
    }

    in_progress& b = *busy_;
    std::string_view in = unread();
    if (in.empty()) return {peer_done_ ? action::close : action::need_bytes};
    const head_step step = parse_head(b.reader, b.req, in, limits_->head);
    if (step.state == head_state::rejected) {
        client_closes_ = false;
        return {action::refuse, step.answer};
    }
    if (step.state == head_state::need_more) {
        consume(step.used);
        // Bytes of a head that never ended are not answered.
        return {peer_done_ ? action::close : action::need_bytes};
    }
    if (auto refused = check_head(b.reader.facts(), b.req)) {
        client_closes_ = false;
        return {action::refuse, *refused, false, b.req.version};
    }
    b.head_done = true;
    b.ready = begin(b.req, b.reader.facts(), step.used, stopping);
    return drain(ready);
}

// Reads and drops the body of the request in progress; the handler runs once it has been
// read, as it would if it read the body itself; `ready` points at the request once it is.
action session::drain(request*& ready) {
    in_progress& b = *busy_;
    const auto answer_now = [&](bool keep) {
        action a = b.ready;
        a.keep = a.keep && keep;
        ready = &b.req;
        return a;
    };
    if (!b.body_started) {
        b.body_started = true;
        const head_facts& facts = b.reader.facts();
        b.chunked = facts.has_te;
        b.left = b.chunked ? 0 : facts.length;
        if (!b.chunked && b.left == 0) return answer_now(true);
        if (b.left > limits_->max_drain_bytes) {
            // Too long to drain: answered, then the connection closes with the body unread.
            client_closes_ = false;
            return answer_now(false);
        }
        if (b.ready.version >= 11 && expects_continue(b.req)) {
            b.continue_sent = true;
            return {action::send_continue};
        }
    }
    for (std::string_view in = unread(); !in.empty(); in = unread()) {
        if (!b.chunked) {
            const std::size_t n = std::size_t(std::min<std::uint64_t>(b.left, in.size()));
            consume(n);
            b.left -= n;
            if (b.left == 0) return answer_now(true);
            continue;
        }
        const auto r = b.chunks.put(in, limits_->head, limits_->max_drain_bytes);
        consume(r.used);
        if (r.what == chunked_decoder::state::done) return answer_now(true);
        if (r.what == chunked_decoder::state::over_limit) {
            client_closes_ = false;
            return answer_now(false);
        }
        if (r.what == chunked_decoder::state::bad) {
            client_closes_ = false;
            return {action::refuse, bad_request, false, b.ready.version};
        }
        break;  // the rest is a line not yet whole
    }
    return {peer_done_ ? action::close : action::need_bytes};
}

}  // namespace vitrine::web::http1
