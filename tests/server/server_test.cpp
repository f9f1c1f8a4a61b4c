// HTTP/1.x framing: keep-alive, pipelining, bodies, malformed input and handler failures.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

#include "support/echo.hpp"
#include "support/stepped_loop.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "web/files/file_server.hpp"
#include "web/server.hpp"

namespace vitrine::test {
namespace {

using web::request;
using web::response;

// Four requests go out in one write and three answers are expected: the third asks for close, so
// whatever follows it on the connection is dropped, which is why /never must leave no reply.
TEST(Server, PipelinedRequestsAreAnsweredInOrder) {
    test_server srv(echo{});
    std::string out = exchange(srv.port(),
                               "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
                               "HEAD /b HTTP/1.1\r\nHost: x\r\n\r\n"
                               "GET /c?q=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                               "GET /never HTTP/1.1\r\nHost: x\r\n\r\n");
    // The flags go with the answers in order and mark the second as the one to HEAD. Its
    // Content-Length counts bytes that do not follow, so the next answer begins straight after its
    // head.
    auto replies = parse_replies(out, {false, true, false});
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].body, "GET /a");
    EXPECT_EQ(replies[1].body, "");
    // Seven is the length of "HEAD /b", the method and target as echoed; the head states it
    // although the body is empty.
    EXPECT_EQ(replies[1].header("Content-Length"), "7");  // HEAD carries the length of the GET body
    EXPECT_EQ(replies[2].body, "GET /c?q=1");
    EXPECT_EQ(replies[2].header("Connection"), "close");
    for (const auto& r : replies) EXPECT_TRUE(r.header("Date").has_value());
}

TEST(Server, KeepAliveRules) {
    struct row {
        std::string request;
        std::size_t answers;  // of two identical requests sent back to back
        std::optional<std::string> connection;
    };
    // HTTP/1.1 stays open unless told to close, HTTP/1.0 closes unless told to stay. Rows with two
    // Connection lines put the deciding word in the second, so reading just the first line would
    // fail them. In the last row close and keep-alive stand together and close wins. An answer
    // names the connection's fate only where it departs from the default of its version.
    const std::vector<row> rows = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 2, std::nullopt},
        {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 1, "close"},
        {"GET / HTTP/1.0\r\n\r\n", 1, std::nullopt},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 2, "keep-alive"},
        {"GET / HTTP/1.1\r\nHost: x\r\nConnection: foo\r\nConnection: close\r\n\r\n", 1, "close"},
        {"GET / HTTP/1.0\r\nConnection: foo\r\nConnection: Keep-Alive\r\n\r\n", 2, "keep-alive"},
        {"GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", 1, std::nullopt},
    };
    test_server srv(echo{});
    for (const auto& r : rows) {
        // Sending the request twice turns the rule into a count: two answers if the connection was
        // kept, one if the second copy was dropped.
        auto replies = parse_replies(exchange(srv.port(), r.request + r.request));
        ASSERT_EQ(replies.size(), r.answers) << r.request;
        EXPECT_EQ(replies[0].header("Connection"), r.connection) << r.request;
        EXPECT_EQ(replies[0].body, "GET /");
    }
}

// The sender's end in the same segment as its last request (corked, then shut down): the one
// readiness event covers both, so nothing more will announce the end once the request is read.
TEST(Server, ARequestThatComesWithItsSendersEndIsAnsweredThenTheConnectionCloses) {
    const std::string request = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
    test_server srv(echo{});
    // With 0 the request and the end are the first things the connection ever receives; with 1 and
    // 2 they reach one that has already answered and gone back to waiting.
    for (int before : {0, 1, 2}) {  // requests answered on the connection first
        const int fd = connect_loopback(srv.port());
        ASSERT_GE(fd, 0);
        std::string out;
        char buf[4096];
        // Returns what recv returned, so callers can tell bytes (above 0) from an orderly close
        // (0) and an error or timeout (below 0); just the first adds to out.
        auto read_some = [&] {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) out.append(buf, std::size_t(n));
            return n;
        };
        auto answers = [&] {  // each ends with the echoed "GET /a"
            int k = 0;
            for (auto at = out.find("GET /a"); at != std::string::npos; at = out.find("GET /a", at + 1)) ++k;
            return k;
        };
        // Each earlier answer is read in full before the next request is sent, so nothing is
        // pipelined and the server has no unread input when the last request comes.
        for (int i = 0; i < before; ++i) {
            ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
            while (answers() < i + 1) ASSERT_GT(read_some(), 0);
        }
        // TCP_CORK holds back a partial segment. Without it the short request would leave at once,
        // and the end would follow in a segment of its own, giving the server a second event.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
        ::shutdown(fd, SHUT_WR);
        // Declared outside the loop because its last value is the result: 0 means the server
        // closed, a negative value that it did not or that the read failed.
        ssize_t n;
        while ((n = read_some()) > 0) {
        }
        EXPECT_EQ(n, 0) << "no close within 10 s after " << before << " answers";
        EXPECT_EQ(parse_replies(out).size(), std::size_t(before + 1));
        ::close(fd);
    }
}

// A handler's header value reaches the wire on one line, whatever it holds.
TEST(Server, HeaderValuesCannotBreakTheHead) {
    // CR, LF and NUL each become one space, so "\r\n" leaves two spaces in the second row; a tab
    // is kept. The third value gives its length, 12, because a plain literal would end at the NUL.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"plain value", "plain value"},
        {"a\r\nInjected: 1", "a  Injected: 1"},
        {std::string("nul\0here\nend", 12), "nul here end"},
        {"tab\tstays", "tab\tstays"},
    };
    for (const auto& [value, want] : rows) {
        // The value is copied into the handler, which runs on the server's side and so must not
        // depend on the loop's binding.
        test_server srv([value = value](response& res, const request&) {
            res.set("X-Note", value);
            res.write("ok");
        });
        auto reply = fetch(srv.port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(reply.header("X-Note"), want) << want;
        // Looks for the injected text as a header of its own: had the line break survived, the
        // reply would parse with one more field.
        EXPECT_FALSE(reply.header("Injected").has_value());
        EXPECT_EQ(reply.body, "ok");
    }
}

// Each row is refused with a status line of its own, and the connection must then close, since
// after a framing error nobody can tell where the next request starts.
TEST(Server, MalformedInputIsAnsweredAndTheConnectionClosed) {
    struct row {
        std::string input;
        std::string status_line;
    };
    // The value alone is 1100 * 1024 = 1126400 bytes, somewhat over 1 MiB, and must draw 431 and
    // not the plain 400.
    const std::string big_header = "X-Big: " + std::string(1100 * 1024, 'a') + "\r\n";
    // Several rows give two accounts of the body's length: differing Content-Length lines, or
    // Content-Length beside Transfer-Encoding in either order. Choosing one would let two readers
    // of the same bytes disagree on where the body ends. "gzip, chunked" differs: its end can be
    // found, but the coding is not supported, hence 501.
    const std::vector<row> rows = {
        {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},  // no Host
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
        {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.1 400 Bad Request"},
        {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: abc\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        // No chunked last: the length cannot be known (RFC 9112 section 6.3).
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\nabc", "HTTP/1.1 400 Bad Request"},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 501 Not Implemented"},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"GET / HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET / HTTP/1.1\r\nHost : a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /a#b HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /a%zzb HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET a HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET * HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET / HTTP/1.1\r\nHost: a\r\n" + big_header + "\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
    };
    for (const auto& r : rows) {
        // The same request again after the bad one must never be answered.
        std::string input = r.input + "GET /after HTTP/1.1\r\nHost: a\r\n\r\n";
        std::string out = serve_bytes(echo{}, input);
        // The messages cut both texts to 80 characters, as one row's input is over a megabyte
        // long.
        EXPECT_TRUE(out.starts_with(r.status_line + "\r\n")) << r.input.substr(0, 80) << "\n => " << out.substr(0, 80);
        // The echo handler repeats the path it is given, so "/after" anywhere in the output would
        // mean the trailing bytes were served as a request.
        EXPECT_EQ(out.find("/after"), std::string::npos) << r.input.substr(0, 80);
        auto replies = parse_replies(out);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].header("Content-Type"), "text/plain; charset=utf-8");
        // HTTP/1.0 closes by default and needs no header to say so.
        if (r.input.find("HTTP/1.0") == std::string::npos) {
            EXPECT_EQ(replies[0].header("Connection"), "close");
        }
    }
}

// Bodies here hold text that reads as a request. Losing count of the body by even a few bytes
// would hand that text to the handler as a request of its own.
TEST(Server, RequestBodiesAreNeverTakenAsRequests) {
    struct row {
        std::string input;
        std::vector<std::string> paths;  // what the handler must see, in order
    };
    // The smuggled request is 35 bytes long, so Content-Length says 35 and the chunk size says 23,
    // its hexadecimal form. The last body is a chunk of 0x40000 = 262144 bytes and then one byte
    // more, 262145 in all; /b after it is not served because the connection closes with the body
    // unread.
    const std::vector<row> rows = {
        {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 35\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"
         "GET /b HTTP/1.1\r\nHost: x\r\n\r\n",
         {"/a", "/b"}},
        {"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         "23\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n\r\n0\r\n\r\n"
         "GET /b HTTP/1.1\r\nHost: x\r\n\r\n",
         {"/a", "/b"}},
        // A body over the drain limit is left unread: answer, then close.
        {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n" + std::string(300000, 'G') +
             "GET /b HTTP/1.1\r\nHost: x\r\n\r\n",
         {"/a"}},
        {"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n40000\r\n" + std::string(0x40000, 'G') +
             "\r\n1\r\nG\r\n0\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n",
         {"/a"}},
    };
    for (const auto& r : rows) {
        // A fresh, named echo for each row, so that the paths it recorded can be read after
        // serving and do not mix with those of other rows.
        echo e;
        std::string out = serve_bytes(e, r.input);
        // Compares the whole list: a smuggled path would show as an extra entry, a body read too
        // far as a lost /b.
        EXPECT_EQ(*e.seen, r.paths) << r.input.substr(0, 60);
        auto replies = parse_replies(out);
        EXPECT_EQ(replies.size(), r.paths.size());
        for (const auto& rep : replies) EXPECT_EQ(rep.status, 200);
    }
}

// RFC 9112 section 2.2 and RFC 9110 section 2.5: a CRLF after a body is no request, and a
// higher minor version is answered as 1.1.
TEST(Server, EmptyLinesBeforeARequestAndHigherMinorVersions) {
    // Content-Length 2 covers just "hi", so the CRLF after it lies between requests; two more
    // empty lines stand before /c. Taking one of them for a request line would bring a 400 and end
    // the connection.
    echo e;
    auto replies = parse_replies(serve_bytes(e,
                                                  "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi\r\n"
                                                  "GET /b HTTP/1.2\r\nHost: x\r\n\r\n\r\n\r\n"
                                                  "GET /c HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(*e.seen, (std::vector<std::string>{"/a", "/b", "/c"}));
    for (const auto& r : replies) {
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.version, "HTTP/1.1");
        // No Connection header means the connection stays open by default, for the 1.2 request as
        // well.
        EXPECT_FALSE(r.header("Connection"));
    }
}

// The asterisk names the server as a whole and no resource, so the answer is an empty 200 and the
// handler is not called, as its empty list shows.
TEST(Server, OptionsAsteriskIsAnsweredByTheServer) {
    echo e;
    auto replies = parse_replies(serve_bytes(e, "OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 200);
    EXPECT_EQ(replies[0].header("Content-Length"), "0");
    EXPECT_TRUE(e.seen->empty());
}

// The body comes in the same input as the head, without waiting for leave, and the interim answer
// is still expected. It has no body, so the final status line follows directly on its empty line.
TEST(Server, ExpectContinueGetsAnInterimAnswer) {
    std::string out = serve_bytes(
        echo{}, "POST /a HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi");
    EXPECT_TRUE(out.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << out;
}

TEST(Server, TargetForms) {
    struct row {
        std::string target;
        std::string body;
    };
    // The path is decoded and the query left as sent: "/a%20b?x=%20" gives "/a b" and then
    // "?x=%20". An absolute target loses its scheme and host, and one with no path becomes "/".
    const std::vector<row> rows = {
        {"/plain", "GET /plain"},
        {"/a%20b?x=%20", "GET /a b?x=%20"},
        {"http://example.com/abs?q", "GET /abs?q"},
        {"http://example.com", "GET /"},
    };
    for (const auto& r : rows) {
        auto out = serve_bytes(echo{}, "GET " + r.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        auto replies = parse_replies(out);
        ASSERT_EQ(replies.size(), 1u) << r.target;
        EXPECT_EQ(replies[0].body, r.body);
    }
}

// Both requests travel on one connection, so the second answer shows that an exception costs
// neither the connection nor the requests already waiting on it.
TEST(Server, HandlerFailureIsA500AndServingGoesOn) {
    test_server srv([](response& res, const request& req) {
        if (req.path == "/boom") throw std::runtime_error("boom");
        res.write("fine");
    });
    auto out = exchange(srv.port(),
                        "GET /boom HTTP/1.1\r\nHost: x\r\n\r\nGET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto replies = parse_replies(out);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].status, 500);
    // The exact body also shows that the exception's own text, "boom", is not sent to the client.
    EXPECT_EQ(replies[0].body, "500 Internal Server Error\n");
    EXPECT_EQ(replies[1].body, "fine");
}

TEST(Server, BodiesWithoutATypeAreSniffedAndBodilessStatusesCarryNoLength) {
    test_server srv([](response& res, const request& req) {
        if (req.path == "/304") {
            res.set_status(304);
            return;
        }
        res.write("<!doctype html><p>hi</p>");
    });
    auto page = get(srv.port(), "/");
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    // "<!doctype html>" is 15 bytes and "<p>hi</p>" is 9, together 24.
    EXPECT_EQ(page.header("Content-Length"), "24");
    auto out = exchange(srv.port(), "GET /304 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // Searches the raw output, so the header's name may not appear in any place.
    EXPECT_EQ(out.find("Content-Length"), std::string::npos) << out;
    EXPECT_TRUE(out.starts_with("HTTP/1.1 304 Not Modified\r\n"));
}

TEST(Server, FilePiecesAreSentWithTheirBytes) {
    temp_dir dir;
    std::string content;
    // The letters repeat every 26 bytes, so a piece shifted by any other distance differs from
    // what is expected.
    for (int i = 0; i < 200000; ++i) content += char('a' + i % 26);
    auto path = dir.write("f.bin", content);
    test_server srv([path](response& res, const request&) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        auto file = std::make_shared<const web::file_handle>(fd);
        res.set("Content-Type", "application/octet-stream");
        res.write("<");
        // Starts at byte 10, the letter 'k', and takes 150000 bytes, leaving some of the file
        // unsent at both ends. With "<" and ">" around it the body is 150002 bytes, which shows
        // that memory and file pieces keep their order.
        res.write_file(file, 10, 150000);
        res.write(">");
    });
    auto r = get(srv.port(), "/");
    // A plain comparison, so that a failure prints the size and not two bodies of 150 KB.
    EXPECT_TRUE(r.body == "<" + content.substr(10, 150000) + ">") << r.body.size();
}

TEST(Server, ListenRejectsBadAddressesAndTakenPorts) {
    web::server a(echo{});
    // listen returns something true on failure, hence the false wanted here. Port 0 lets the
    // system choose a free port, and a.port() then names the one to collide with.
    ASSERT_FALSE(a.listen("127.0.0.1:0"));
    web::server b(echo{});
    EXPECT_TRUE(b.listen("127.0.0.1:" + std::to_string(a.port())));
    web::server c(echo{});
    EXPECT_TRUE(c.listen("nonsense"));
    // Ports end at 65535. The same server object is used again after a failed listen, and this
    // failure must be reported too.
    EXPECT_TRUE(c.listen("127.0.0.1:99999"));
}

// A burst of connections is spread over the event loops, whichever loop wakes first: each of
// them answers its share of the connections.
TEST(Server, ABurstOfConnectionsIsSpreadOverTheLoops) {
    // Shared pointers let the test and the handler use one map; the mutex is needed because the
    // handler runs on four loop threads at once.
    auto threads = std::make_shared<std::map<std::thread::id, int>>();
    auto lock = std::make_shared<std::mutex>();
    test_server srv(
        [threads, lock](response& res, const request&) {
            std::lock_guard g(*lock);
            ++(*threads)[std::this_thread::get_id()];
            res.write("ok");
        },
        {.threads = 4});
    std::vector<int> fds;
    // All 64 connections are opened before any request is sent, so the loops are offered them as a
    // burst and not one by one as each finishes.
    for (int i = 0; i < 64; ++i) fds.push_back(connect_loopback(srv.port()));
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    for (int fd : fds) ASSERT_EQ(::send(fd, request.data(), request.size(), 0), ssize_t(request.size()));
    char buf[512];
    // The handler counts before it writes, so once every client has its answer the counts are
    // complete.
    for (int fd : fds) EXPECT_GT(::recv(fd, buf, sizeof buf, 0), 0);
    for (int fd : fds) ::close(fd);
    std::lock_guard g(*lock);
    ASSERT_EQ(threads->size(), 4u);
    // An even share is 64 / 4 = 16; at least 12 each leaves room for some unevenness, and no loop
    // can then have more than 64 - 36 = 28.
    for (const auto& [id, n] : *threads) EXPECT_GE(n, 12) << "a loop answered only " << n << " of 64";
}

// A graceful stop: no new connections; those with no answer in progress (idle after an answer,
// silent since connecting, part of a head sent) end at once without a word, and are counted; a
// request under way (its body still arriving) is answered and then closed, and run() returns
// once the last connection has gone.
TEST(Server, AGracefulStopFinishesWhatIsUnderWay) {
    web::server srv(echo{}, {.threads = 2});
    ASSERT_FALSE(srv.listen("127.0.0.1:0"));
    const auto port = srv.port();
    // Capture begins before the server's thread does, so both notices of the stop fall inside it.
    testing::internal::CaptureStderr();
    std::atomic<bool> ended{false};
    std::thread loop([&] {
        srv.run();
        ended = true;
    });
    auto open = [&] { return connect_loopback(port); };
    auto read_all = [](int fd) {
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, std::size_t(n));
        return out;
    };
    auto send_text = [](int fd, std::string_view text) {
        ASSERT_EQ(::send(fd, text.data(), text.size(), 0), ssize_t(text.size()));
    };
    const int idle = open(), silent = open(), partial = open(), upload = open();
    for (int fd : {idle, silent, partial, upload}) ASSERT_GE(fd, 0);
    send_text(idle, "GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
    char buf[4096];
    // Reading the first answer makes this connection truly idle and empties it, so that the later
    // read can expect nothing but the end.
    ASSERT_GT(::recv(idle, buf, sizeof buf, 0), 0);
    // The empty line that ends a head is not sent, so this is not yet a request and earns no
    // answer.
    send_text(partial, "GET /late HTTP/1.1\r\nHost: x\r\n");
    // Announces 10 bytes and sends 3; the other 7, "defghij", follow after the stop has begun.
    send_text(upload, "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
    // Gives the loops time to accept and read all this; otherwise the stop could come before the
    // upload's head had been seen.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const auto stop_began = std::chrono::steady_clock::now();
    srv.stop_gracefully();
    for (int fd : {idle, silent, partial}) EXPECT_EQ(read_all(fd), "");
    // The three must end because of the stop itself; a close by some longer timeout would also
    // read as "", so the time is checked as well.
    EXPECT_LT(std::chrono::steady_clock::now() - stop_began, std::chrono::seconds(1));
    EXPECT_EQ(open(), -1);
    // The upload still holds its connection, so run() may not have returned yet.
    EXPECT_FALSE(ended);
    send_text(upload, "defghij");
    auto replies = parse_replies(read_all(upload));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].body, "POST /up");
    loop.join();
    EXPECT_TRUE(ended);
    const std::string err = testing::internal::GetCapturedStderr();
    // The figures belong together: 4 open, of which idle, silent and partial are the 3 closed at
    // once. The upload is the fourth, and as its body was still arriving it is not among the
    // answers under way, hence 0.
    EXPECT_NE(err.find("vitrine: notice: stopping: 4 connections open; "), std::string::npos) << err;
    EXPECT_NE(err.find(" s: every answer finished (0 answers were under way; 3 connections with none closed at once)"),
              std::string::npos)
        << err;
    EXPECT_LT(err.find("vitrine: notice: stopping:"), err.find("vitrine: notice: stopped after")) << err;
    for (int fd : {idle, silent, partial, upload}) ::close(fd);
}

// Requests that were already sent when a graceful stop begins are answered, up to the bound,
// and the last answer says "Connection: close"; none of the earlier ones does.
TEST(Server, AGracefulStopAnswersPipelinedRequestsAlreadySent) {
    // A bound of 1000 exceeds the 500 requests sent, so all are answered; 10 cuts the queue short.
    for (const std::size_t bound : {std::size_t(1000), std::size_t(10)}) {
        // Slow answers, so that the stop comes while most requests still wait.
        web::server srv([](response& res, const request& req) {
            // One loop at 1 ms or more an answer needs at least 500 ms for them all, while the
            // stop comes after about 50 ms. Some 50 answers may be out by then, and a bound of 10
            // adds few, well under 500.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            res.write(req.target);
        }, {.threads = 1, .connection = {.limits = {.max_answers_after_stop = bound}}});
        ASSERT_FALSE(srv.listen("127.0.0.1:0"));
        std::thread loop([&] { srv.run(); });
        const int fd = connect_loopback(srv.port());
        ASSERT_GE(fd, 0);
        std::string all;
        for (int i = 0; i < 500; ++i) all += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
        ASSERT_EQ(::send(fd, all.data(), all.size(), 0), ssize_t(all.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        srv.stop_gracefully();
        std::string out;
        char buf[65536];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, std::size_t(n));
        loop.join();
        ::close(fd);
        const auto replies = parse_replies(out);
        ASSERT_FALSE(replies.empty());
        // Just the larger bound gives an exact count; with the smaller one the number depends on
        // how many answers were made before the stop.
        if (bound > 500) EXPECT_EQ(replies.size(), 500u);
        else EXPECT_LT(replies.size(), 500u);
        for (std::size_t i = 0; i < replies.size(); ++i) {
            // Each body is its request's target, so matching it to the index shows that no answer
            // was skipped, repeated or moved.
            EXPECT_EQ(replies[i].body, "/" + std::to_string(i));
            EXPECT_EQ(replies[i].header("Connection").has_value(), i + 1 == replies.size()) << "answer " << i;
        }
    }
}

// A stop that reaches its drain limit cuts what is still being sent, and says which answers.
TEST(Server, AStopAtItsDrainLimitNamesTheAnswersItCuts) {
    temp_dir dir;
    // 32 << 20 is 33554432 bytes, far more than the sockets buffer here, so a client that stops
    // reading keeps the answer unfinished until the limit.
    dir.write("big.bin", std::string(32 << 20, 'b'));
    web::server srv(web::file_server(dir.path().string()), {.threads = 1, .drain_limit = std::chrono::milliseconds(300)});
    ASSERT_FALSE(srv.listen("127.0.0.1:0"));
    testing::internal::CaptureStderr();
    std::thread loop([&] { srv.run(); });
    const int fd = connect_loopback(srv.port());
    const std::string request = "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), ssize_t(request.size()));
    char some[4096];
    ASSERT_GT(::recv(fd, some, sizeof some, 0), 0);  // under way, and then never read
    srv.stop_gracefully();
    // The client's socket is still open and unread here, so it is the 300 ms limit that lets run()
    // return, not the client leaving.
    loop.join();
    const std::string err = testing::internal::GetCapturedStderr();
    ::close(fd);
    EXPECT_NE(err.find("vitrine: notice: stopping: 1 connection open; answers under way have 0.3 s to finish\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("drain limit was reached, 1 answer cut: /big.bin\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace vitrine::test
