// A loop's connections have one owner: every connection handed to a loop is counted gone exactly
// once, whether it served, never started, or was still open when the loop went, and its
// descriptor is closed with it.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "web/http1/connection.hpp"
#include "web/server/loop_state.hpp"

namespace vitrine::test {
namespace {

using namespace std::chrono_literals;

struct counted_loop {
    web::http1::connection_options options{};
    web::handler h = [](web::response& res, const web::request&) { res.write("ok"); };
    std::unique_ptr<web::loop_state> state = std::make_unique<web::loop_state>(h, options, nullptr, false);
    std::size_t removed = 0;
    counted_loop() {
        state->connections.on_remove = [this] { ++removed; };
    }
    void start(int fd) { web::http1::start_connection(fd, false, state->context); }
    void settle() {
        while (state->loop.turn(0ms) > 0) {
        }
    }
};

struct socket_pair {
    int server = -1, client = -1;
    socket_pair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) == 0) {
            server = fds[0];
            client = fds[1];
        }
    }
    ~socket_pair() {
        if (client >= 0) ::close(client);
    }
    // What the client reads now: "" at the end, "(nothing yet)" while the connection is open.
    std::string read_now() const {
        char buf[4096];
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n < 0) return "(nothing yet)";
        return std::string(buf, std::size_t(n));
    }
};

TEST(LoopConnections, OneThatCannotStartIsCountedGoneAndClosed) {
    struct case_ {
        const char* name;
        bool stopping;  // handed over once a stop has begun
        bool unpollable;  // a descriptor epoll refuses
    };
    for (const case_ c : {case_{"handed over during a stop", true, false}, case_{"refused by epoll", false, true}}) {
        SCOPED_TRACE(c.name);
        counted_loop loop;
        if (c.stopping) loop.state->connections.stop();
        if (c.unpollable) {
            const int fd = ::memfd_create("not a socket", MFD_CLOEXEC);
            ASSERT_GE(fd, 0);
            loop.start(fd);
            EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "its descriptor is closed";
        } else {
            socket_pair p;
            loop.start(p.server);
            EXPECT_EQ(p.read_now(), "") << "its descriptor is closed";
        }
        EXPECT_EQ(loop.removed, 1u);
        EXPECT_EQ(loop.state->connections.size(), 0u);
        loop.settle();
        EXPECT_EQ(loop.removed, 1u);
    }
}

TEST(LoopConnections, EachIsCountedGoneOnceAndTheLoopFreesTheRest) {
    counted_loop loop;
    socket_pair ends, stays, also_stays;
    for (const auto* p : {&ends, &stays, &also_stays}) loop.start(p->server);
    loop.settle();
    EXPECT_EQ(loop.state->connections.size(), 3u);

    ASSERT_EQ(::send(ends.client, "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 47, 0), 47);
    ::shutdown(ends.client, SHUT_WR);
    loop.settle();
    EXPECT_NE(ends.read_now().find("\r\n\r\nok"), std::string::npos);
    EXPECT_EQ(loop.removed, 1u);
    EXPECT_EQ(loop.state->connections.size(), 2u);
    EXPECT_EQ(stays.read_now(), "(nothing yet)");

    // The rest go with the loop, closed, and are not reported one by one.
    loop.state.reset();
    EXPECT_EQ(loop.removed, 1u);
    EXPECT_EQ(stays.read_now(), "");
    EXPECT_EQ(also_stays.read_now(), "");
}

}  // namespace
}  // namespace vitrine::test
