// Time limits: a head must be whole in time, an idle connection closes, a send without progress
// ends the connection, and a download that keeps moving is never cut.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "support/echo.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "web/files/file_server.hpp"

namespace vitrine::test {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

web::server_options short_limits() {
    web::server_options o;
    o.threads = 1;
    o.connection.head_timeout = 300ms;
    o.connection.idle_timeout = 500ms;
    o.connection.send_timeout = 300ms;
    return o;
}

// Everything until the server closes, and how long that took.
std::pair<std::string, clock_type::duration> read_until_closed(int fd) {
    const auto start = clock_type::now();
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, std::size_t(n));
    return {out, clock_type::now() - start};
}

void send_all(int fd, std::string_view bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
}

TEST(TimeLimits, HeadsAndIdleConnections) {
    test_server srv(echo{}, short_limits());
    struct row {
        const char* name;
        std::string before_wait;  // sent at once
        bool trickle;             // then a byte of a head every 100 ms, for ever
        std::string answer_start;
        clock_type::duration at_least, at_most;
    };
    const row rows[] = {
        {"silent from the start: idle limit, no answer", "", false, "", 450ms, 2s},
        {"half a head: 408 at the head limit", "GET /slow HTTP/1.1\r\nHost: x\r\n", false, "HTTP/1.1 408 ", 250ms, 2s},
        {"a head that trickles: the limit counts from the start", "G", true, "HTTP/1.1 408 ", 250ms, 2s},
        {"idle after an answer", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", false, "HTTP/1.1 200 ", 450ms, 2s},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const int fd = connect_loopback(srv.port());
        ASSERT_GE(fd, 0);
        if (!r.before_wait.empty()) send_all(fd, r.before_wait);
        std::thread trickle;
        if (r.trickle)
            trickle = std::thread([fd] {
                for (int i = 0; i < 30; ++i) {
                    std::this_thread::sleep_for(100ms);
                    if (::send(fd, "E", 1, MSG_NOSIGNAL) != 1) return;
                }
            });
        const auto [out, took] = read_until_closed(fd);
        if (trickle.joinable()) trickle.join();
        ::close(fd);
        EXPECT_TRUE(out.starts_with(r.answer_start)) << out;
        if (r.answer_start == "HTTP/1.1 408 ") {
            EXPECT_NE(out.find("Connection: close"), std::string::npos) << out;
        }
        EXPECT_GE(took, r.at_least);
        EXPECT_LE(took, r.at_most);
    }
    // Others are served meanwhile and afterwards.
    EXPECT_EQ(get(srv.port(), "/after").status, 200);
}

// A request body has a deadline of its own besides the progress one: a body that trickles in,
// each byte well within the progress limit, is answered 408 once the body limit has passed.
TEST(TimeLimits, ATrickledBodyEnds) {
    auto limits = short_limits();
    limits.connection.body_timeout = 600ms;
    test_server srv(echo{}, limits);
    struct row {
        const char* name;
        std::string head;
        std::string body;  // a byte every 100 ms
        std::string answer_start;
        clock_type::duration at_least, at_most;
    };
    const std::string chunked = "POST /t HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    const row rows[] = {
        {"a length, trickled for ever", "POST /t HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n",
         std::string(100, 'b'), "HTTP/1.1 408 ", 550ms, 3s},
        {"chunked, trickled for ever", chunked, "1\r\nb\r\n1\r\nb\r\n1\r\nb\r\n1\r\nb\r\n1\r\nb\r\n", "HTTP/1.1 408 ",
         550ms, 3s},
        {"a short body, whole in time", "POST /t HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\n",
         "bbb", "HTTP/1.1 200 ", 200ms, 3s},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const int fd = connect_loopback(srv.port());
        ASSERT_GE(fd, 0);
        send_all(fd, r.head);
        std::thread trickle([fd, body = r.body] {
            for (char c : body) {
                std::this_thread::sleep_for(100ms);
                if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
            }
        });
        const auto [out, took] = read_until_closed(fd);
        ::shutdown(fd, SHUT_RDWR);
        trickle.join();
        ::close(fd);
        EXPECT_TRUE(out.starts_with(r.answer_start)) << out;
        EXPECT_GE(took, r.at_least);
        EXPECT_LE(took, r.at_most);
    }
}

// A request line that can never be served (HTTP/0.9's "GET /x") is answered 400 as soon as
// its line has ended, not at the head limit.
TEST(TimeLimits, ARequestLineWithoutAVersionIsAnsweredAtOnce) {
    test_server srv(echo{});  // the head limit of 60 s
    for (std::string line : {"GET /x\r\n", "GET /x\n", "GET / HTTP/2.0\r\n"}) {
        SCOPED_TRACE(line);
        const int fd = connect_loopback(srv.port());
        ASSERT_GE(fd, 0);
        send_all(fd, line);
        const auto [out, took] = read_until_closed(fd);
        ::close(fd);
        EXPECT_TRUE(out.starts_with(line.find("2.0") != std::string::npos ? "HTTP/1.1 505 " : "HTTP/1.1 400 ")) << out;
        EXPECT_NE(out.find("Connection: close"), std::string::npos) << out;
        EXPECT_LT(took, 2s);
    }
}

// A client that stops reading is cut after the send limit; one that keeps reading, however
// slowly, gets every byte.
TEST(TimeLimits, SendsWithoutProgressEndAndMovingDownloadsDoNot) {
    temp_dir dir;
    std::string big(8 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 23);
    dir.write("big.bin", big);
    test_server srv(web::file_server(dir.path().string()), short_limits());
    const std::string request = "GET /big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    {
        const int fd = connect_loopback(srv.port());
        int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        send_all(fd, request);
        std::this_thread::sleep_for(1500ms);  // never reading meanwhile
        const auto out = read_until_closed(fd).first;
        ::close(fd);
        EXPECT_LT(out.size(), big.size()) << "a stalled send was not cut";
    }
    // Reading a little every few milliseconds for over two seconds, past a limit of one: a
    // limit long enough that a busy machine's scheduling cannot pass for a stall.
    auto moving = short_limits();
    moving.connection.send_timeout = 1s;
    test_server slow_reader_srv(web::file_server(dir.path().string()), moving);
    {
        const int fd = connect_loopback(slow_reader_srv.port());
        int small = 65536;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        send_all(fd, request);
        std::string out;
        char buf[16384];
        const auto start = clock_type::now();
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
            out.append(buf, std::size_t(n));
            std::this_thread::sleep_for(5ms);  // slow, but always moving
        }
        ::close(fd);
        EXPECT_GT(clock_type::now() - start, 2s) << "the download was too quick to show anything";
        const auto body = out.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos);
        EXPECT_EQ(out.size() - body - 4, big.size());
        EXPECT_TRUE(out.compare(body + 4, std::string::npos, big) == 0);
    }
}

// With the socket buffers as the kernel sizes them (several MiB, which the kernel refills only
// once a good part is free), a reader far slower than the buffer is large shows its progress
// only by what it acknowledges: it is never cut while it reads, and cut once it stops.
TEST(TimeLimits, SlowReadersWithDefaultBuffers) {
    temp_dir dir;
    std::string big(64 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 23);
    dir.write("big.bin", big);
    auto o = short_limits();
    o.connection.send_timeout = 400ms;
    test_server srv(web::file_server(dir.path().string()), o);
    struct row {
        const char* name;
        clock_type::duration slow_for;  // reading 4 KiB each 20 ms
        clock_type::duration then_stall;
        bool whole;  // then reading as fast as it comes: the whole file, or cut
    };
    const row rows[] = {
        {"reads slowly through five limits, then fast: all of it", 2s, 0s, true},
        {"reads slowly, then not at all: cut", 300ms, 2s, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const int fd = connect_loopback(srv.port());
        ASSERT_GE(fd, 0);
        send_all(fd, "GET /big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        std::string out;
        char buf[4096];
        for (const auto until = clock_type::now() + r.slow_for; clock_type::now() < until;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            ASSERT_GT(n, 0) << "cut while reading, after " << out.size() << " bytes";
            out.append(buf, std::size_t(n));
            std::this_thread::sleep_for(20ms);
        }
        std::this_thread::sleep_for(r.then_stall);
        out += read_until_closed(fd).first;
        ::close(fd);
        const auto body = out.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos);
        if (r.whole) {
            EXPECT_EQ(out.size() - body - 4, big.size());
            EXPECT_TRUE(out.compare(body + 4, std::string::npos, big) == 0);
        } else {
            EXPECT_LT(out.size() - body - 4, big.size()) << "a stalled send was not cut";
        }
    }
}

}  // namespace
}  // namespace vitrine::test
