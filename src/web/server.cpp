// The HTTP/1.x server: the listener, one event loop per core that accepts in batches for itself
// with a reserve of descriptors kept, the hand-over of connections between loops, the graceful
// stop and the signals that start it.
#include "web/server.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "web/http1/connection.hpp"
#include "web/loop/disk_pool.hpp"
#include "web/loop/event_loop.hpp"

namespace vitrine::web {

namespace {

using namespace std::chrono_literals;

// An accept failure such as running out of descriptors: wait, then try again.
bool is_resource_shortage(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

struct address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    bool any6 = false;  // ":port": every address, IPv6 and IPv4
};

std::optional<address> parse_address(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == text.size()) return std::nullopt;
    unsigned port = 0;
    for (char c : text.substr(colon + 1)) {
        if (c < '0' || c > '9' || port > 65535) return std::nullopt;
        port = port * 10 + unsigned(c - '0');
    }
    if (port > 65535) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    address a;
    if (host.empty()) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(a.storage);
        in6.sin6_family = AF_INET6;
        in6.sin6_addr = in6addr_any;
        in6.sin6_port = htons(std::uint16_t(port));
        a.length = sizeof in6;
        a.any6 = true;
        return a;
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string h(host);
    auto& in6 = reinterpret_cast<sockaddr_in6&>(a.storage);
    if (::inet_pton(AF_INET6, h.c_str(), &in6.sin6_addr) == 1) {
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(std::uint16_t(port));
        a.length = sizeof in6;
        return a;
    }
    auto& in4 = reinterpret_cast<sockaddr_in&>(a.storage);
    if (::inet_pton(AF_INET, h.c_str(), &in4.sin_addr) == 1) {
        in4.sin_family = AF_INET;
        in4.sin_port = htons(std::uint16_t(port));
        a.length = sizeof in4;
        return a;
    }
    return std::nullopt;
}

// The cores this process may run on (taskset, cgroup cpusets), not every core of the machine:
// more event loops than cores only adds switching.
unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        if (int n = CPU_COUNT(&set); n > 0) return unsigned(n);
    return std::max(1u, std::thread::hardware_concurrency());
}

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

connection_options connection_options_of(const server_options& o) {
    connection_options c;
    c.limits.head = o.head;
    c.limits.max_drain_bytes = o.max_drain_bytes;
    c.limits.max_answers_after_stop = o.max_answers_after_stop;
    c.linger_bytes = o.linger_bytes;
    c.linger_time = o.linger_time;
    c.idle_storage = o.idle_storage;
    c.head_timeout = o.head_timeout;
    c.idle_timeout = o.idle_timeout;
    c.progress_timeout = o.send_timeout;
    c.disk_window = o.disk_window;
    c.disk_queue = o.disk_queue;
    c.body_timeout = o.body_timeout;
    c.send_per_turn = o.send_per_turn;
    return c;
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

std::string seconds_text(loop_clock::duration d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", std::chrono::duration<double>(d).count());
    return buf;
}

}  // namespace

// One event loop with what its connections share.
struct loop_state {
    loop_state(const handler& h, const connection_options& o, disk_pool* pool, bool always_pooled)
        : files{loop, pool, always_pooled}, context{h, o, connections, *scratch, loop, files} {}
    ~loop_state() { close_all(); }

    // Connections still open when the loop goes are closed with it.
    void close_all() {
        connections.on_empty = nullptr;
        connections.on_remove = nullptr;
        std::vector<loop_connections::member*> open;
        connections.for_each([&](loop_connections::member& m) { open.push_back(&m); });
        for (auto* m : open) delete dynamic_cast<watcher*>(m);
    }

    event_loop loop;
    loop_files files;
    loop_connections connections;
    std::unique_ptr<loop_scratch> scratch = std::make_unique<loop_scratch>();
    connection_context context;
};

struct server::impl {
    handler h;
    server_options options;
    connection_options conn;
    bool tcp = true;
    int listen_fd = -1;
    unsigned short bound_port = 0;

    struct serving_loop;
    // Made before the loops and gone before them, so that no job completes on a loop that is gone.
    std::unique_ptr<disk_pool> pool;
    std::vector<std::unique_ptr<serving_loop>> loops;
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> draining{0};
    std::size_t connection_budget = std::size_t(-1);
    int signal_fd = -1;
    loop_clock::time_point stop_began{};
    // The graceful stop's deadline, on the first loop.
    struct deadline_link : timeout_link {
        impl* srv = nullptr;
    } drain_deadline;

    // The stop's report, gathered from every loop on its own thread.
    std::mutex report_lock;
    std::size_t report_open = 0, report_busy = 0, report_closed = 0, reports = 0;
    std::vector<std::string> cut;
    // Set by whichever comes first of the drain limit and a second signal: only it reports.
    std::atomic<bool> cutting{false};
    // The signal that forced the stop; 0 when none did.
    std::atomic<int> forced_by{0};

    serving_loop& first() { return *loops.front(); }
    std::size_t open_connections() const;
    serving_loop& pick_target(serving_loop& self);
    void place(serving_loop& loop, int fd);
    void drain(serving_loop& loop);
    void drained(serving_loop& loop);
    void cut_answers(std::string reason);
    void force_stop(int signal);
    void stop_now();
    void stop_gracefully();
    void set_connection_budget();
};

// One loop of the server's: its state, its own descriptor of the listening socket, and the
// accepting on it. Whichever loop wakes first accepts, for itself or for a loop with clearly
// fewer connections.
struct server::impl::serving_loop final : watcher, private timeout_link {
    serving_loop(impl& s) : srv(s), state(s.h, s.conn, s.pool.get(), s.options.disk_always_pooled) {}
    ~serving_loop() override {
        disarm();
        if (listener >= 0) ::close(listener);
    }

    impl& srv;
    loop_state state;
    int listener = -1;
    // Connections given to this loop and not yet ended, read by the other loops' acceptors.
    std::atomic<std::size_t> assigned{0};
    loop_clock::time_point last_log{};

    // Up to this many connections are taken from the queue at each wake: under a stream of
    // short connections one turn then serves many, not one each.
    static constexpr int accept_batch = 64;

    void on_events(std::uint32_t) override { take(); }
    void on_turn() override { take(); }

    void take() {
        if (srv.stopping || listener < 0) return;
        for (int taken = 0; taken < accept_batch; ++taken) {
            if (srv.open_connections() >= srv.connection_budget) return pause("close to the descriptor limit", 20ms);
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                try {
                    srv.place(*this, fd);
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "http: could not take a connection: %s\n", e.what());
                }
                continue;
            }
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;  // the next arrival brings an event
            // Out of descriptors, say: the queue stays as it is, and no event will say so.
            const int e = errno;
            return pause(std::strerror(e), is_resource_shortage(e) ? 50ms : 10ms);
        }
        // A full batch: the rest are taken after what this one brings.
        state.loop.run_later(*this);
    }

    void pause(const char* why, loop_clock::duration wait) {
        const auto now = loop_clock::now();
        if (now - last_log > 1s) {
            std::fprintf(stderr, "http: accepting paused (%s; %zu connections open)\n", why, srv.open_connections());
            last_log = now;
        }
        state.loop.timeouts(wait).arm(*this, state.loop.now(), [](timeout_link& l) {
            static_cast<serving_loop&>(l).take();
        });
    }

    void start(int fd) {
        start_connection(fd, srv.tcp, state.context);
    }
};

std::size_t server::impl::open_connections() const {
    std::size_t n = 0;
    for (auto& l : loops) n += l->assigned.load(std::memory_order_relaxed);
    return n;
}

// The loop that takes the next connection: this one, unless another has clearly fewer.
// Whichever loop wakes first accepts, so a burst of connections would otherwise land mostly on
// one loop, and its clients would wait while the others idle.
server::impl::serving_loop& server::impl::pick_target(serving_loop& self) {
    serving_loop* least = &self;
    for (auto& l : loops)
        if (l->assigned.load(std::memory_order_relaxed) < least->assigned.load(std::memory_order_relaxed)) least = l.get();
    return least->assigned.load(std::memory_order_relaxed) + 1 < self.assigned.load(std::memory_order_relaxed) ? *least
                                                                                                                 : self;
}

// A connection is registered by the loop that serves it, on that loop's own thread: one that
// goes to another loop travels there as a bare descriptor.
void server::impl::place(serving_loop& loop, int fd) {
    serving_loop& target = pick_target(loop);
    target.assigned.fetch_add(1, std::memory_order_relaxed);
    if (&target == &loop) return target.start(fd);
    auto owned = std::make_shared<owned_fd>(fd);
    target.state.loop.post([&target, owned] { target.start(owned->release()); });
}

// On the loop's own thread: no more accepting, idle connections end, the rest after their answers.
void server::impl::drain(serving_loop& loop) {
    if (loop.listener >= 0) {
        ::close(loop.listener);
        loop.listener = -1;
    }
    std::size_t open = 0, busy = 0;
    loop.state.connections.for_each([&](loop_connections::member& m) {
        ++open;
        if (m.answering()) ++busy;
    });
    // Those with no answer in progress (idle, or part of a head sent) go now. The drain is
    // watched only after the first line is written, which must come before the last.
    const std::size_t closed = loop.state.connections.stop();
    {
        std::lock_guard g(report_lock);
        report_open += open;
        report_busy += busy;
        report_closed += closed;
        if (++reports == loops.size())
            std::fprintf(stderr,
                         "http: stopping: %zu connections open, %zu answers being sent, %zu with none under way closed\n",
                         report_open, report_busy, report_closed);
    }
    loop.state.connections.on_empty = [this, &loop] { drained(loop); };
    if (loop.state.connections.size() == 0) drained(loop);
}

void server::impl::drained(serving_loop& loop) {
    loop.state.connections.on_empty = nullptr;
    if (--draining == 0) {
        std::fprintf(stderr, "http: stopped after %s s: every answer finished\n",
                     seconds_text(loop_clock::now() - stop_began).c_str());
        for (auto& l : loops) l->state.loop.stop();
        return;
    }
    // The first loop keeps turning for the signals and the drain's deadline.
    if (&loop != &first()) loop.state.loop.stop();
}

// The graceful stop took too long, or a second signal came: what is still being sent is cut,
// and said with the reason.
void server::impl::cut_answers(std::string reason) {
    if (cutting.exchange(true)) return;
    auto gathered = std::make_shared<std::atomic<std::size_t>>(loops.size());
    auto why = std::make_shared<const std::string>(std::move(reason));
    for (auto& l : loops) {
        serving_loop* sl = l.get();
        const auto report = [this, sl, gathered, why] {
            std::vector<std::string> paths;
            sl->state.connections.for_each([&](loop_connections::member& m) {
                if (const auto* t = m.answering()) paths.push_back(*t);
            });
            std::lock_guard g(report_lock);
            cut.insert(cut.end(), paths.begin(), paths.end());
            if (--*gathered == 0) {
                std::string list;
                for (std::size_t i = 0; i < cut.size() && i < 20; ++i) list += (i ? ", " : " ") + cut[i];
                if (cut.size() > 20) list += ", ...";
                std::fprintf(stderr, "http: stopped after %s s: %s, %zu answers cut%s%s\n",
                             seconds_text(loop_clock::now() - stop_began).c_str(), why->c_str(), cut.size(),
                             cut.empty() ? "" : ":", list.c_str());
                for (auto& each : loops) each->state.loop.stop();
            }
        };
        // A loop that already stopped has nothing left to cut.
        if (sl->state.loop.stopped())
            report();
        else
            sl->state.loop.post(report);
    }
}

// On the first loop, as the drain's deadline is: a stop the deadline has already cut is not forced.
void server::impl::force_stop(int signal) {
    if (cutting) return;
    forced_by = signal;
    cut_answers(std::string("the stop was forced by a second SIG") + sigabbrev_np(signal));
}

void server::impl::stop_now() {
    for (auto& l : loops) l->state.loop.stop();
}

void server::impl::stop_gracefully() {
    if (stopping.exchange(true)) return;
    stop_began = loop_clock::now();
    draining = loops.size();
    // The socket stops listening once the loops have closed their descriptors of it too.
    if (listen_fd >= 0) ::close(std::exchange(listen_fd, -1));
    first().state.loop.post([this] {
        drain_deadline.srv = this;
        first().state.loop.timeouts(options.drain_limit).arm(drain_deadline, first().state.loop.now(), [](timeout_link& l) {
            static_cast<deadline_link&>(l).srv->cut_answers("the drain limit was reached");
        });
    });
    for (auto& l : loops) {
        serving_loop* sl = l.get();
        sl->state.loop.post([this, sl] { drain(*sl); });
    }
}

void server::impl::set_connection_budget() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return;
    const std::size_t limit = rl.rlim_cur, in_use = open_descriptors();
    if (in_use >= limit) {
        connection_budget = 0;
        return;
    }
    const std::size_t left = limit - in_use;
    connection_budget = left - std::min(options.descriptor_reserve, left / 2);
}

namespace {

// SIGTERM and SIGINT as events of the first loop: a first one stops gracefully, a second at once.
struct signal_watcher final : watcher {
    int fd;
    std::function<void()> graceful;
    std::function<void(int)> now;
    bool seen = false;
    void on_events(std::uint32_t) override {
        signalfd_siginfo info;
        while (::read(fd, &info, sizeof info) == sizeof info) {
            if (seen) return now(int(info.ssi_signo));
            seen = true;
            graceful();
        }
    }
};

}  // namespace

server::server(handler h, server_options options) : impl_(std::make_unique<impl>()) {
    // A peer that goes away must never end the process.
    std::signal(SIGPIPE, SIG_IGN);
    impl_->h = std::move(h);
    impl_->options = options;
    impl_->conn = connection_options_of(options);
    const unsigned n = options.threads ? options.threads : usable_cores();
    if (options.disk_threads > 0) impl_->pool = std::make_unique<disk_pool>(options.disk_threads, options.disk_queue);
    for (unsigned i = 0; i < n; ++i) impl_->loops.push_back(std::make_unique<impl::serving_loop>(*impl_));
}

server::~server() {
    stop();
    impl_->drain_deadline.disarm();
    impl_->pool.reset();
    // Connections still open end with their loops.
    impl_->loops.clear();
    if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
    if (impl_->signal_fd >= 0) ::close(impl_->signal_fd);
}

std::error_code server::listen(std::string_view text) {
    auto a = parse_address(text);
    if (!a) return std::make_error_code(std::errc::invalid_argument);
    int fd = ::socket(a->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 && a->any6) {
        // No IPv6 on this host: every IPv4 address will do.
        const auto port = reinterpret_cast<sockaddr_in6&>(a->storage).sin6_port;
        a->storage = {};
        auto& in4 = reinterpret_cast<sockaddr_in&>(a->storage);
        in4.sin_family = AF_INET;
        in4.sin_addr.s_addr = htonl(INADDR_ANY);
        in4.sin_port = port;
        a->length = sizeof in4;
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    }
    if (fd < 0) return {errno, std::generic_category()};
    const auto fail = [fd] {
        const std::error_code ec(errno, std::generic_category());
        ::close(fd);
        return ec;
    };
    const int one = 1, zero = 0;
    if (a->storage.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a->storage), a->length) != 0) return fail();
    if (::listen(fd, SOMAXCONN) != 0) return fail();
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    impl_->bound_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                                          : reinterpret_cast<sockaddr_in&>(bound).sin_port);
    // Every loop accepts on the same socket through a descriptor of its own, so that closing
    // one loop's takes that loop's registration out alone.
    for (auto& l : impl_->loops) {
        const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (dup < 0) return fail();
        l->listener = dup;
    }
    impl_->listen_fd = fd;
    return {};
}

unsigned short server::port() const { return impl_->bound_port; }

void server::run() {
    if (impl_->listen_fd < 0) return;
    impl_->set_connection_budget();
    for (auto& l : impl_->loops) {
        impl::serving_loop* sl = l.get();
        sl->state.connections.on_remove = [sl] { sl->assigned.fetch_sub(1, std::memory_order_relaxed); };
        sl->state.loop.add(sl->listener, *sl, EPOLLIN);
        sl->state.loop.run_later(*sl);
    }
    signal_watcher signals;
    if (impl_->signal_fd >= 0) {
        signals.fd = impl_->signal_fd;
        signals.graceful = [this] { impl_->stop_gracefully(); };
        signals.now = [this](int signal) { impl_->force_stop(signal); };
        impl_->first().state.loop.add(impl_->signal_fd, signals, EPOLLIN);
    }
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < impl_->loops.size(); ++i)
        threads.emplace_back([l = impl_->loops[i].get()] { l->state.loop.run(); });
    impl_->first().state.loop.run();
    for (auto& t : threads) t.join();
    if (impl_->signal_fd >= 0) impl_->first().state.loop.remove(impl_->signal_fd);
}

void server::stop() { impl_->stop_now(); }

int server::forced_by_signal() const { return impl_->forced_by; }

void server::stop_gracefully() { impl_->stop_gracefully(); }

void server::stop_on_signals() {
    // Taken by a signalfd of the first loop: blocked here, so that every loop's thread, made
    // later, inherits the mask; and their handling reset, since an ignored signal is never queued.
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (impl_->signal_fd < 0) impl_->signal_fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

void raise_open_file_limit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
}

struct stepped_loop::impl {
    handler h;
    connection_options options;
    std::unique_ptr<disk_pool> pool;
    std::unique_ptr<loop_state> state;
    ~impl() {
        pool.reset();
        state.reset();
    }
};

stepped_loop::stepped_loop(handler h, server_options options) : impl_(std::make_unique<impl>()) {
    std::signal(SIGPIPE, SIG_IGN);
    impl_->h = std::move(h);
    impl_->options = connection_options_of(options);
    // A stepped loop has a pool only where every file's work must go through it.
    if (options.disk_always_pooled && options.disk_threads > 0)
        impl_->pool = std::make_unique<disk_pool>(std::min(options.disk_threads, 2u), options.disk_queue);
    impl_->state = std::make_unique<loop_state>(impl_->h, impl_->options, impl_->pool.get(), options.disk_always_pooled);
}

stepped_loop::~stepped_loop() = default;

int stepped_loop::connect(int send_buffer) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return -1;
    if (send_buffer > 0) ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    start_connection(fds[0], false, impl_->state->context);
    return fds[1];
}

std::size_t stepped_loop::settle() {
    std::size_t total = 0;
    auto& state = *impl_->state;
    for (;;) {
        const std::size_t n = state.loop.turn(0ms);
        total += n;
        if (n > 0) continue;
        if (state.files.jobs_out == 0) break;
        // Work on the pool comes back as a posted call, which wakes this wait.
        total += state.loop.turn(1000ms);
    }
    return total;
}

bool stepped_loop::wait(std::chrono::milliseconds limit) { return impl_->state->loop.turn(limit) > 0; }

std::string serve_bytes(const handler& h, std::string_view input, server_options options) {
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

}  // namespace vitrine::web
