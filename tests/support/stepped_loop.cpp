/*
 * Runs the server's connection code on one event loop that moves when its caller asks. connect
 * hands one end of a socket pair to that code and returns the other, settle turns the loop until
 * it is idle, and wait lets a timer come due. serve_bytes joins these into a whole conversation:
 * it alternates settling, sending and receiving until the server ends its side or nothing has
 * moved for ten seconds.
 */
#include "support/stepped_loop.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "web/loop/disk_pool.hpp"
#include "web/server/loop_state.hpp"

namespace vitrine::test {

using namespace std::chrono_literals;
using web::loop_clock;

struct stepped_loop::impl {
    web::handler h;
    web::server_options options;
    std::unique_ptr<web::disk_pool> pool;
    std::unique_ptr<web::loop_state> state;
    ~impl() {
        // The pool goes first, while the loop that its finished jobs are posted to still exists.
        // Left to themselves the members would go in reverse order, the state before the pool.
        pool.reset();
        state.reset();
    }
};

stepped_loop::stepped_loop(web::handler h, web::server_options options) : impl_(std::make_unique<impl>()) {
    // For the whole process: a write to a client that has gone then fails with EPIPE instead of
    // killing the test.
    std::signal(SIGPIPE, SIG_IGN);
    impl_->h = std::move(h);
    impl_->options = options;
    // A stepped loop has a pool only where every file's work must go through it.
    if (options.disk_always_pooled && options.disk_threads > 0)
        impl_->pool = std::make_unique<web::disk_pool>(std::min(options.disk_threads, 2u), options.connection.disk_queue);
    impl_->state = std::make_unique<web::loop_state>(impl_->h, impl_->options.connection, impl_->pool.get(), options.disk_always_pooled);
}

stepped_loop::~stepped_loop() = default;

int stepped_loop::connect(int send_buffer) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return -1;
    if (send_buffer > 0) ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    web::http1::start_connection(fds[0], false, impl_->state->context);
    return fds[1];
}

std::size_t stepped_loop::settle() {
    std::size_t total = 0;
    auto& state = *impl_->state;
    for (;;) {
        const std::size_t n = state.loop.turn(0ms);
        total += n;
        // Handlers may have made more work ready, so the loop ends on a turn that ran none, and
        // then only if no job is still out on the pool.
        if (n > 0) continue;
        if (state.files.jobs_out == 0) break;
        // Work on the pool comes back as a posted call, which wakes this wait.
        total += state.loop.turn(1000ms);
    }
    return total;
}

bool stepped_loop::wait(std::chrono::milliseconds limit) { return impl_->state->loop.turn(limit) > 0; }

std::string serve_bytes(const web::handler& h, std::string_view input, web::server_options options) {
    stepped_loop loop(h, options);
    const int fd = loop.connect();
    std::string out;
    std::size_t sent = 0;
    bool shut = false;
    char buf[16384];
    // Writing and reading go side by side so that neither side's buffer can stall the other.
    for (auto idle_since = loop_clock::now(); loop_clock::now() - idle_since < 10s;) {
        bool moved = loop.settle() > 0;
        while (sent < input.size()) {
            const ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) {
                // A send that cannot succeed later counts as all sent, so the loop goes on to the
                // shutdown and still reads what the server answered.
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) sent = input.size();
                break;
            }
            sent += std::size_t(n);
            moved = true;
        }
        if (sent == input.size() && !shut) {
            ::shutdown(fd, SHUT_WR);
            shut = moved = true;
        }
        bool ended = false;
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                out.append(buf, std::size_t(n));
                moved = true;
                continue;
            }
            ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
            break;
        }
        if (ended) break;
        if (moved)
            idle_since = loop_clock::now();
        else
            loop.wait(10ms);
    }
    ::close(fd);
    return out;
}

}  // namespace vitrine::test
