// Request heads, whole and in pieces, against the limits and the framing checks.
#include "web/http1/request_head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vitrine::web::http1 {
namespace {

// Runs literal request heads through the parser and compares the status, the parsed request and
// the head facts with what is expected. Most tests go through feed(), which plays the connection:
// it keeps one head_reader and one buffer across pieces, and calls check_head() once the head is
// whole. A refusal from either stage lands in the same status, so a table row does not tell which
// stage refused. The one-pass reader is tested apart, by comparing its results with those of
// parse_request_head() on the same bytes.
struct outcome {
    int status = 0;  // 0: accepted
    request req;
    head_facts facts;
    std::size_t used = 0;
};

// Feeds the head in pieces of `step` bytes, dropping what the parser consumed, as a connection
// does; then the framing checks.
outcome feed(std::string_view bytes, std::size_t step = std::string_view::npos) {
    outcome out;
    head_limits limits;
    head_reader reader;
    std::string pending;
    // No end condition here: the loop leaves on a rejection, on a finished head, or when the input
    // runs out first. With step at npos the first round takes the whole input.
    for (std::size_t at = 0;;) {
        const std::size_t n = std::min(step, bytes.size() - at);
        pending.append(bytes.substr(at, n));
        at += n;
        const head_step s = parse_head(reader, out.req, pending, limits);
        out.used += s.used;
        // The reader keeps its progress between calls, so bytes it has consumed must not be shown
        // to it again; what it left stays in front of the next piece.
        pending.erase(0, s.used);
        if (s.state == head_state::rejected) {
            out.status = s.answer.status;
            return out;
        }
        if (s.state == head_state::done) break;
        // Tested after the parse, so the last piece still gets its chance to finish the head. No
        // table expects -1, so a head left waiting for more shows up as a failure.
        if (at == bytes.size()) {
            out.status = -1;  // never whole
            return out;
        }
    }
    // Facts are taken from a finished head; after a rejection they keep their defaults.
    out.facts = reader.facts();
    if (auto refused = check_head(out.facts, out.req)) out.status = refused->status;
    return out;
}

// Numbered names keep the fields distinct. A line is width + 7 bytes up to X-9 and width + 8 up to
// X-99.
std::string fields(int n, std::size_t width = 1) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "X-" + std::to_string(i) + ": " + std::string(width, 'v') + "\r\n";
    return out;
}

std::string empty_lines(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "\r\n";
    return out;
}

TEST(RequestHead, LimitsAndChecks) {
    struct tcase {
        std::string name;
        std::string head;
        int status;
    };
    // "GET /" is 5 bytes and " HTTP/1.1" is 9, hence the 14: the line is exactly 8192 bytes
    // without its CRLF. The 414 case puts one more p in front and reaches 8193.
    const std::string line_8k = "GET /" + std::string(8192 - 14, 'p') + " HTTP/1.1\r\n";
    // Host counts as a field, so fields(99) makes 100 and fields(100) makes 101. The 64 lines of
    // 1024-byte values alone come to 66038 bytes, over 65536, while the 60 lines of 1000 come to
    // 60470 and fit.
    const std::vector<tcase> cases = {
        {"plain", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 0},
        {"1.0 without Host", "GET / HTTP/1.0\r\n\r\n", 0},
        {"1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400},
        {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"bad Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
        {"HTTP/1.2 is taken as 1.1", "GET / HTTP/1.2\r\nHost: x\r\n\r\n", 0},
        {"HTTP/1.9 is taken as 1.1", "GET / HTTP/1.9\r\nHost: x\r\n\r\n", 0},
        {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
        {"HTTP/0.9 style", "GET /\r\n\r\n", 400},
        {"one empty line first", "\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", 0},
        {"bare LF empty lines first", "\n\n\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", 0},
        {"eight empty lines first", empty_lines(8) + "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 0},
        {"nine empty lines first", empty_lines(9) + "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"8 KiB request line", line_8k + "Host: x\r\n\r\n", 0},
        {"8 KiB and one", "GET /p" + line_8k.substr(5) + "Host: x\r\n\r\n", 414},
        {"100 fields", "GET / HTTP/1.1\r\nHost: x\r\n" + fields(99) + "\r\n", 0},
        {"101 fields", "GET / HTTP/1.1\r\nHost: x\r\n" + fields(100) + "\r\n", 431},
        {"64 KiB head", "GET / HTTP/1.1\r\nHost: x\r\n" + fields(64, 1024) + "\r\n", 431},
        {"60 KiB head", "GET / HTTP/1.1\r\nHost: x\r\n" + fields(60, 1000) + "\r\n", 0},
        {"bare LF line endings", "GET / HTTP/1.1\nHost: x\n\n", 400},
        {"one bare LF among CRLF", "GET / HTTP/1.1\r\nHost: x\nX: y\r\n\r\n", 400},
        {"bare CR line endings", "GET / HTTP/1.1\rHost: x\r\r", 400},
        {"folded field", "GET / HTTP/1.1\r\nHost: x\r\nX: a\r\n b\r\n\r\n", 400},
        {"first field folded", "GET / HTTP/1.1\r\n Host: x\r\n\r\n", 400},
        {"length and coding", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"coding on 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        // RFC 9112 section 6.3: without chunked last the length cannot be known.
        {"a coding without chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
        {"chunked, then another coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
        {"chunked twice", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"an unknown coding before chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
        {"chunked, any case", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ChunKed\r\n\r\n", 0},
        {"fragment in target", "GET /a#b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"bad escape in target", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"asterisk for GET", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"asterisk for OPTIONS", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 0},
    };
    for (const auto& c : cases) {
        // The status must not depend on where the input is cut. Pieces of 7 end at varying places
        // in a line, and single bytes part every CR from its LF.
        for (std::size_t step : {std::string_view::npos, std::size_t(7), std::size_t(1)}) {
            // Leaves out the two heads of about 60 KiB, which would take a parse call for each
            // byte; the 8 KiB lines still run.
            if (step == 1 && c.head.size() > 20000) continue;
            EXPECT_EQ(feed(c.head, step).status, c.status) << c.name << ", in pieces of " << step;
        }
    }
}

// The one-pass reader of the usual head takes only what the general one accepts, into the same
// request and facts; the rest it leaves to the general one.
TEST(RequestHead, UsualHeadsReadAsTheGeneralReaderReadsThem) {
    struct tcase {
        std::string head;
        bool usual;
    };
    // A true row need not be a valid request: check_head() is not run here, so a bad or missing
    // Host passes. Without a Host line, fields(100) sits right at the field limit, and the
    // paddings of 8192 - 14 and 8192 - 13 give lines of 8192 and 8193 bytes.
    const std::vector<tcase> cases = {
        {"GET /static/a.png HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", true},
        {"GET / HTTP/1.0\r\n\r\n", true},
        {"HEAD /a?b HTTP/1.7\r\nHost: x\r\nX:  v  \r\nEmpty:\r\nConnection: keep-alive, close\r\n\r\n", true},
        {"POST /f HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", false},
        {"POST /f HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nHost: bad host\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nX: a\tb\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nX: a\n\r\n", false},
        {"GET / HTTP/1.1\r\nX : a\r\n\r\n", false},
        {"GET / HTTP/2.0\r\n\r\n", false},
        {"GET / HTTP/1.1 \r\n\r\n", false},
        {"GET  / HTTP/1.1\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nX: \x7f\r\n\r\n", false},
        {"GET / HTTP/1.1\r\n" + fields(100) + "\r\n", true},
        {"GET / HTTP/1.1\r\n" + fields(101) + "\r\n", false},
        {"GET /" + std::string((8 << 10) - 14, 'a') + " HTTP/1.1\r\n\r\n", true},
        {"GET /" + std::string((8 << 10) - 13, 'a') + " HTTP/1.1\r\n\r\n", false},
    };
    const head_limits limits;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head.substr(0, 80));
        request usual, general;
        head_facts usual_facts, general_facts;
        // The start of a next request follows the head, so the returned length has to stop at the
        // blank line. The joined string is a temporary, gone after this statement, so the
        // comparisons below rely on the request and facts not pointing into it.
        const std::size_t n = parse_usual_head(c.head + "GET /next", usual, usual_facts, limits);
        EXPECT_EQ(n > 0, c.usual);
        // Zero means the head was left to the general reader, so there is nothing to compare.
        if (n == 0) continue;
        EXPECT_EQ(n, c.head.size());
        // A false result means the general reader accepted the head too.
        EXPECT_FALSE(parse_request_head(c.head, general, general_facts, limits));
        EXPECT_EQ(usual, general);
        EXPECT_EQ(usual_facts, general_facts);
    }
}

TEST(RequestHead, AcceptedHeadsFillTheRequest) {
    // The head ends at byte 80 and pieces of 3 reach 81, so the read that completes it also brings
    // the first byte of the body, which must not be counted as used.
    auto r = feed("\r\nPOST http://h/a%20b?q=1&r HTTP/1.2\r\nHost: h\r\nConnection: a, close\r\nX:  v  \r\n\r\nbody", 3);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.req.method, "POST");
    EXPECT_EQ(r.req.target, "http://h/a%20b?q=1&r");
    // Of an absolute target, raw_path keeps what lies between the host and the question mark,
    // still escaped; path is the decoded form.
    EXPECT_EQ(r.req.raw_path, "/a%20b");
    EXPECT_EQ(r.req.path, "/a b");
    EXPECT_TRUE(r.req.has_query);
    EXPECT_EQ(r.req.query, "q=1&r");
    // The minor version 2 is brought down to 1.
    EXPECT_EQ(r.req.version, 11u);
    EXPECT_EQ(r.req.header("x"), "v");
    // The close counts although it is second in the list.
    EXPECT_FALSE(wants_keep_alive(r.facts));
    // The body is not the head's: everything up to the blank line is consumed, nothing more.
    EXPECT_EQ(r.used, std::string_view("\r\nPOST http://h/a%20b?q=1&r HTTP/1.2\r\nHost: h\r\n"
                                       "Connection: a, close\r\nX:  v  \r\n\r\n")
                          .size());

    EXPECT_TRUE(r.req.path_clean);  // looked at once decoded, as it is used
    // OPTIONS is used because the asterisk is refused for GET. A trailing slash is clean, but an
    // empty segment, a dot segment or an escaped ".." is not.
    for (auto [target, clean] : {std::pair{"/a/b.png", true}, {"/a/", true}, {"/a//b", false}, {"/a/./b", false},
                                 {"/a/%2e%2e/b", false}, {"/a%20b", true}, {"*", false}}) {
        SCOPED_TRACE(target);
        auto t = feed(std::string("OPTIONS ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_EQ(t.status, 0);
        EXPECT_EQ(t.req.path_clean, clean);
    }

    // With no Connection field the version decides: 1.1 stays open and 1.0 closes. The last case
    // shows 1.0 asking to stay open, whatever the letter case.
    EXPECT_TRUE(wants_keep_alive(feed("GET / HTTP/1.1\r\nHost: x\r\n\r\n").facts));
    EXPECT_FALSE(wants_keep_alive(feed("GET / HTTP/1.0\r\n\r\n").facts));
    EXPECT_TRUE(wants_keep_alive(feed("GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n").facts));
}

}  // namespace
}  // namespace vitrine::web::http1
