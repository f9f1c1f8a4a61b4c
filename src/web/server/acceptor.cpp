#include "web/server/acceptor.hpp"

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "web/text/log.hpp"

namespace vitrine::web {

namespace {

using namespace std::chrono_literals;

// An accept failure such as running out of descriptors: wait, then try again.
bool is_resource_shortage(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

// Descriptors this process has open, counted in /proc/self/fd (the folder's own included).
std::size_t open_descriptors() {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return 16;
    std::size_t n = 0;
    while (const dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

// A descriptor on its way to another loop, closed if it never arrives.
struct owned_fd {
    int fd = -1;
    explicit owned_fd(int f) : fd(f) {}
    owned_fd(const owned_fd&) = delete;
    owned_fd& operator=(const owned_fd&) = delete;
    ~owned_fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

}  // namespace

unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        if (int n = CPU_COUNT(&set); n > 0) return unsigned(n);
    return std::max(1u, std::thread::hardware_concurrency());
}

serving_loop::~serving_loop() {
    disarm();
    if (listener >= 0) ::close(listener);
}

// At the descriptor budget a new connection takes the place of the one idle longest after an
// answer: it is accepted first (into the reserve), and that one closed once it has come, so that
// every loop woken by the same arrival does not close one. Accepting pauses only when no
// connection of this loop is idle; the other loops, woken too, look at theirs.
void serving_loop::take() {
    if (set.stopping || listener < 0) return;
    for (int taken = 0; taken < accept_batch; ++taken) {
        http1::loop_connections::member* replaced = nullptr;
        if (set.open_connections() >= set.connection_budget) {
            replaced = http1::idlest_connection(state.context);
            if (!replaced) return pause("close to the descriptor limit", 20ms);
        }
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            if (replaced) replaced->end_if_idle();
            try {
                set.place(*this, fd);
            } catch (const std::exception& e) {
                log_limited("could not take a connection", log_level::error,
                            std::string("could not take a connection: ") + e.what() + "; it was closed");
            }
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;  // the next arrival brings an event
        const int e = errno;
        // No descriptor left after all (files being sent hold some): one idle connection's frees one.
        if ((e == EMFILE || e == ENFILE) && (replaced || (replaced = http1::idlest_connection(state.context)))) {
            replaced->end_if_idle();
            continue;
        }
        // Out of descriptors, say: the queue stays as it is, and no event will say so.
        return pause(std::strerror(e), is_resource_shortage(e) ? 50ms : 10ms);
    }
    // A full batch: the rest are taken after what this one brings.
    state.loop.run_later(*this);
}

void serving_loop::pause(const char* why, loop_clock::duration wait) {
    log_limited("accepting paused", log_level::warning,
                std::string("accepting paused: ") + why + ", " +
                    count_of(set.open_connections(), "connection", "connections") + " open");
    state.loop.timeouts(wait).arm(*this, state.loop.now(), [](timeout_link& l) {
        static_cast<serving_loop&>(l).take();
    });
}

void serving_loop::start(int fd) { http1::start_connection(fd, set.tcp, state.context); }

std::size_t loop_set::open_connections() const {
    std::size_t n = 0;
    for (auto& l : loops) n += l->assigned.load(std::memory_order_relaxed);
    return n;
}

// The loop that takes the next connection: this one, unless another has clearly fewer.
// Whichever loop wakes first accepts, so a burst of connections would otherwise land mostly on
// one loop, and its clients would wait while the others idle.
serving_loop& loop_set::pick_target(serving_loop& self) {
    serving_loop* least = &self;
    for (auto& l : loops)
        if (l->assigned.load(std::memory_order_relaxed) < least->assigned.load(std::memory_order_relaxed)) least = l.get();
    return least->assigned.load(std::memory_order_relaxed) + 1 < self.assigned.load(std::memory_order_relaxed) ? *least
                                                                                                                 : self;
}

// A connection is registered by the loop that serves it, on that loop's own thread: one that
// goes to another loop travels there as a bare descriptor.
void loop_set::place(serving_loop& loop, int fd) {
    serving_loop& target = pick_target(loop);
    target.assigned.fetch_add(1, std::memory_order_relaxed);
    if (&target == &loop) return target.start(fd);
    auto owned = std::make_shared<owned_fd>(fd);
    target.state.loop.post([&target, owned] { target.start(owned->release()); });
}

void loop_set::set_connection_budget(std::size_t reserve) {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return;
    const std::size_t limit = rl.rlim_cur, in_use = open_descriptors();
    if (in_use >= limit) {
        connection_budget = 0;
        return;
    }
    const std::size_t left = limit - in_use;
    connection_budget = left - std::min(reserve, left / 2);
}

}  // namespace vitrine::web
