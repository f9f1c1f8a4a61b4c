// Downloads on one loop take turns: a connection sends at most its budget of bytes per turn and
// then gives way, so that neither another download nor a small request waits for a large one.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include "support/stepped_loop.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "web/files/file_server.hpp"
#include "web/server.hpp"

namespace vitrine::test {
namespace {

using namespace std::chrono_literals;

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = char('a' + i % 23);
    return s;
}

// Appends what a non-blocking socket holds; false once the peer has closed.
bool drain(int fd, std::string& into) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            into.append(buf, std::size_t(n));
            continue;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// Turn by turn, two clients that take every byte as soon as it comes: each download moves in
// every turn, by at most the budget (twice that in the turn its request arrives: once for the
// event, once from the ready list), until both are whole.
TEST(TurnTaking, EachDownloadSendsAtMostItsBudgetPerTurn) {
    temp_dir dir;
    const std::string big = pattern(1 << 20);
    dir.write("big.bin", big);
    web::server_options o;
    o.connection.send_per_turn = 16 << 10;
    stepped_loop loop(web::file_server(dir.path().string()), o);
    const int fds[2] = {loop.connect(), loop.connect()};
    std::string got[2];
    bool open[2] = {true, true};
    for (int fd : fds) {
        const std::string_view req = "GET /big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
    }
    for (int turn = 0; open[0] || open[1]; ++turn) {
        ASSERT_LT(turn, 1000) << "the downloads stopped moving";
        loop.wait(0ms);
        for (int i = 0; i < 2; ++i) {
            if (!open[i]) continue;
            SCOPED_TRACE("client " + std::to_string(i) + ", turn " + std::to_string(turn));
            const std::size_t before = got[i].size();
            open[i] = drain(fds[i], got[i]);
            const std::size_t moved = got[i].size() - before;
            ASSERT_LE(moved, (turn == 0 ? 2 : 1) * o.connection.send_per_turn);
            if (open[i]) {
                EXPECT_GT(moved, 0u);
            }
        }
    }
    for (int i = 0; i < 2; ++i) {
        ::close(fds[i]);
        ASSERT_GT(got[i].size(), big.size());
        EXPECT_TRUE(got[i].starts_with("HTTP/1.1 200 "));
        EXPECT_TRUE(got[i].ends_with(big)) << "client " << i;
    }
}

// Over loopback on one loop: a client that asks for a large file again and again on one
// connection (pipelined, read as fast as it comes) until told to stop.
struct downloader {
    downloader(unsigned short p, std::size_t size, int n) : port(p), file_size(size), rounds(n) {}
    unsigned short port;
    std::size_t file_size;
    int rounds;
    std::atomic<std::size_t> received{0};
    std::atomic<bool> done{false};
    bool clean_end = false;
    std::thread thread;

    void start() {
        thread = std::thread([this] {
            const int fd = connect_loopback(port);
            std::string reqs;
            for (int i = 0; i < rounds; ++i)
                reqs += std::string("GET /big.bin HTTP/1.1\r\nHost: x\r\n") +
                        (i + 1 == rounds ? "Connection: close\r\n" : "") + "\r\n";
            if (::send(fd, reqs.data(), reqs.size(), MSG_NOSIGNAL) == ssize_t(reqs.size())) {
                std::string buf(256 << 10, '\0');
                ssize_t n;
                while ((n = ::recv(fd, buf.data(), buf.size(), 0)) > 0) received += std::size_t(n);
                clean_end = n == 0;
            }
            ::close(fd);
            done = true;
        });
    }
    bool whole() const { return clean_end && received >= std::size_t(rounds) * file_size; }
};

// Two downloads on one loop both move until either ends; a small request is answered while a
// long download on the same loop runs.
TEST(TurnTaking, DownloadsAndSmallRequestsShareALoop) {
    temp_dir dir;
    const std::size_t size = 32 << 20;
    dir.write("big.bin", pattern(size));
    dir.write("small.txt", "small\n");
    web::server_options o;
    o.threads = 1;
    test_server srv(web::file_server(dir.path().string()), o);
    {
        downloader a(srv.port(), size, 4), b(srv.port(), size, 4);
        a.start();
        b.start();
        while (!a.done && !b.done) std::this_thread::sleep_for(1ms);
        const std::size_t other_at_first_end = a.done ? b.received : a.received;
        a.thread.join();
        b.thread.join();
        EXPECT_TRUE(a.whole() && b.whole()) << a.received << " " << b.received;
        // A quarter of its bytes at least: the two shared the loop.
        EXPECT_GE(other_at_first_end, size) << "one download waited for the other";
    }
    {
        downloader a(srv.port(), size, 16);
        a.start();
        while (a.received < size && !a.done) std::this_thread::sleep_for(1ms);
        const http_reply small = get(srv.port(), "/small.txt");
        const bool download_running = !a.done;
        a.thread.join();
        EXPECT_EQ(small.status, 200);
        EXPECT_EQ(small.body, "small\n");
        EXPECT_TRUE(download_running) << "the small answer came only after the download";
        EXPECT_TRUE(a.whole()) << a.received;
    }
}

}  // namespace
}  // namespace vitrine::test
