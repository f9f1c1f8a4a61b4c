// The HTTP/1.1 session: bytes in, in pieces, what to do next out.
#include "web/http1/session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <utility>

namespace vitrine::web::http1 {
namespace {

struct run_options {
    std::size_t piece = std::string_view::npos;  // bytes per read
    bool end = false;                            // the peer's end after the last byte
    bool stopping = false;
    bool time_out = false;  // the deadline passes once all of the input is in, before the end
};

// Feeds the input as reads would, each piece through receive() into one buffer that every read
// writes over whole, as the next connection's read does to the loop's buffer.
// The transcript: each answer's method, target and keep-alive ("server" when the session
// answers OPTIONS * itself), "100" for an interim answer, a refusal's status; then "wait" (more
// bytes needed), "close" or "end" (the conversation ended with an answer that closes).
std::string transcript(std::string_view input, run_options o = {}) {
    session_limits limits;
    limits.max_drain_bytes = 100;
    session s(limits);
    request scratch;
    std::array<char, 256> buffer;
    std::string out;
    std::size_t at = 0;
    bool timed_out = false, deadline_now = false;
    for (int guard = 0; guard < 10'000; ++guard) {
        request* r = nullptr;
        const action a = std::exchange(deadline_now, false) ? s.time_out() : s.next(scratch, r, o.stopping);
        switch (a.what) {
            case action::need_bytes: {
                if (at == input.size()) {
                    if (o.time_out && !timed_out) {
                        timed_out = deadline_now = true;
                        continue;
                    }
                    if (!o.end || s.is_peer_done()) return out + "wait";
                    s.peer_done();
                    continue;
                }
                // The read writes over the whole buffer, as the next connection's would.
                s.receive(buffer, [&](char* to, std::size_t room) {
                    std::fill_n(to, room, '#');
                    const std::size_t n = std::min({o.piece, input.size() - at, room});
                    input.copy(to, n, at);
                    at += n;
                    return std::ptrdiff_t(n);
                });
                continue;
            }
            case action::answer:
            case action::answer_options:
                out += r->method + " " + r->target + (a.what == action::answer_options ? " server" : "") +
                       (a.head_only ? " head" : "") + (a.keep ? " keep; " : " close; ");
                s.answered();
                if (!a.keep) return out + "end";
                continue;
            case action::send_continue:
                out += "100; ";
                continue;
            case action::refuse:
                return out + std::to_string(a.refusal.status) + "; end";
            case action::close:
                return out + "close";
        }
    }
    return out + "loops";
}

TEST(Session, Table) {
    const std::string get_a = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string get_b = "GET /b HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string post_5 = "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";
    struct row {
        const char* name;
        std::string input;
        run_options o;
        std::string want;
    } rows[] = {
        {"a request", get_a, {}, "GET /a keep; wait"},
        {"a request a byte at a time", get_a, {.piece = 1}, "GET /a keep; wait"},
        {"pipelined, then the end", get_a + get_b, {.end = true}, "GET /a keep; GET /b keep; close"},
        {"pipelined in pieces across the requests", get_a + get_b + get_a, {.piece = 7}, "GET /a keep; GET /b keep; GET /a keep; wait"},
        {"the client says close", "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" + get_b, {}, "GET /a close; end"},
        {"HTTP/1.0 closes unless asked", "GET /a HTTP/1.0\r\n\r\n", {}, "GET /a close; end"},
        {"HTTP/1.0 keep-alive", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", {}, "GET /a keep; wait"},
        {"HEAD", "HEAD /a HTTP/1.1\r\nHost: x\r\n\r\n", {}, "HEAD /a head keep; wait"},
        {"a body is drained, then the next request", post_5 + get_b, {.piece = 3}, "POST /p keep; GET /b keep; wait"},
        {"a body that has not all come", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nhel", {}, "wait"},
        {"a body too long to drain: answered, then closed",
         "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 200\r\n\r\n" + std::string(200, 'b') + get_b, {}, "POST /p close; end"},
        {"Expect: 100-continue before the body",
         "POST /p HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", {}, "100; wait"},
        {"Expect: 100-continue, then the body",
         "POST /p HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello", {}, "100; POST /p keep; wait"},
        {"a chunked body", "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + get_b,
         {.piece = 4}, "POST /c keep; GET /b keep; wait"},
        {"a chunked body past the limit",
         "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n80\r\n" + std::string(128, 'b') + "\r\n0\r\n\r\n",
         {}, "POST /c close; end"},
        {"a broken chunk", "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n", {}, "400; end"},
        {"a malformed head", "GET /a HTTP/1.1\r\nHost: x\r\nno colon\r\n\r\n", {}, "400; end"},
        {"a length beside a coding", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", {}, "400; end"},
        {"no Host on 1.1", "GET /a HTTP/1.1\r\n\r\n", {}, "400; end"},
        {"after an answer, a refusal", get_a + "GET /a HTTP/9.9\r\nHost: x\r\n\r\n", {}, "GET /a keep; 505; end"},
        {"half a head, then the end: no answer", "GET /a HTTP/1.1\r\nHo", {.end = true}, "close"},
        {"empty lines before a request", "\r\n\r\n" + get_a, {.piece = 1}, "GET /a keep; wait"},
        {"stopping: the requests already here, the last says close", get_a + get_b, {.stopping = true},
         "GET /a keep; GET /b close; end"},
        {"stopping: half a request after it does not count", get_a + "GET /b HTTP", {.stopping = true}, "GET /a close; end"},
        {"OPTIONS * is the server's own, and the conversation goes on", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n" + get_a,
         {.piece = 5}, "OPTIONS * server keep; GET /a keep; wait"},
        {"OPTIONS * with a body, drained first", "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", {},
         "OPTIONS * server keep; wait"},
        {"OPTIONS of a path is the handler's", "OPTIONS /a HTTP/1.1\r\nHost: x\r\n\r\n", {}, "OPTIONS /a keep; wait"},
        {"the deadline, idle after an answer: closed unanswered", get_a, {.time_out = true}, "GET /a keep; close"},
        {"the deadline with nothing ever sent: closed unanswered", "", {.time_out = true}, "close"},
        {"the deadline in a head: 408", get_a + "GET /b HTT", {.piece = 4, .time_out = true}, "GET /a keep; 408; end"},
        {"the deadline in a body: 408", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nhel", {.time_out = true},
         "408; end"},
        {"the deadline after empty lines: 408, as for any byte of a head", "\r\n\r\n", {.time_out = true}, "408; end"},
    };
    for (const auto& r : rows) EXPECT_EQ(transcript(r.input, r.o), r.want) << r.name;
}

// Chunk data is used as it arrives and an unfinished size line or trailer line is held only up
// to its limit: what the session keeps of an endless extension or trailer stays under a limit
// and a read, and it is refused once the limit has come.
TEST(Session, ChunkedMetadataIsNotHeldPastItsLimit) {
    const std::string head = "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string piece(1000, 'e');
    std::string lines;
    while (lines.size() < piece.size()) lines += "T: vvvv\r\n";
    for (const std::string start : {"1;", "1\r\na\r\n0\r\nT: ", "1\r\na\r\n0\r\n", "000"}) {
        SCOPED_TRACE(start);
        session_limits limits;
        limits.max_drain_bytes = 1 << 30;
        session s(limits);
        request scratch;
        request* r = nullptr;
        const std::string first = head + start;  // borrowed until keep_unread()
        s.received(first);
        std::size_t held = 0, pieces = 0;
        action a = s.next(scratch, r, false);
        for (; a.what == action::need_bytes && pieces < 1000; a = s.next(scratch, r, false), ++pieces) {
            s.keep_unread();
            held = std::max(held, s.unread().size());
            // An endless trailer is many short lines; the others one endless line.
            s.received(start.ends_with("0\r\n") ? lines : piece);
        }
        EXPECT_EQ(a.what, action::refuse);
        EXPECT_EQ(a.refusal.status, 400);
        EXPECT_LT(pieces, 30u);
        EXPECT_LE(held, limits.head.max_trailer_line + piece.size());
    }
}

// Whether closing can be done at once or must linger so that unread bytes cannot reset it.
TEST(Session, ClosingAtOnceOrLingering) {
    session_limits limits;
    const auto after = [&](std::string_view input, bool drained, bool ended_idle, bool unread) {
        session s(limits);
        request scratch;
        request* r = nullptr;
        s.received(input);
        for (action a = s.next(scratch, r, false); a.what == action::answer && a.keep; a = s.next(scratch, r, false))
            s.answered();
        s.keep_unread();
        return s.close_at_once(drained, ended_idle, [unread] { return unread; });
    };
    const std::string close_get = "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    EXPECT_TRUE(after(close_get, true, false, true)) << "said close, and the read took all there was";
    EXPECT_TRUE(after(close_get, false, false, false)) << "said close, and the socket holds nothing";
    EXPECT_FALSE(after(close_get, false, false, true)) << "said close, but more is in the socket";
    EXPECT_FALSE(after(close_get + "GET /b", true, false, false)) << "bytes after the close are unread";
    EXPECT_FALSE(after("GET /a HTTP/1.1\r\nHost: x\r\nContent-Length: 500\r\n\r\n", true, false, false))
        << "a body left unread";
    EXPECT_TRUE(after("", true, true, false)) << "idle, nothing in the socket";
    EXPECT_FALSE(after("", true, true, true)) << "idle, but something arrived";
}

}  // namespace
}  // namespace vitrine::web::http1
