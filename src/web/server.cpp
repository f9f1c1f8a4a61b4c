// The HTTP/1.x server: listener, event loops that each accept in batches with back-off, and the
// connections placed on them.
#include "web/server.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "web/http1/connection.hpp"
#include "web/loop/socket_internals.hpp"

namespace vitrine::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// An accept failure such as running out of descriptors: wait, then try again.
bool is_resource_shortage(const boost::system::error_code& ec) {
    int v = ec.value();
    return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

std::optional<tcp::endpoint> parse_address(std::string_view address, std::error_code& ec) {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    auto host = address.substr(0, colon);
    unsigned port = 0;
    for (char c : address.substr(colon + 1)) {
        if (c < '0' || c > '9' || port > 65535) {
            ec = std::make_error_code(std::errc::invalid_argument);
            return std::nullopt;
        }
        port = port * 10 + unsigned(c - '0');
    }
    if (port > 65535 || colon + 1 == address.size()) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    if (host.empty()) return tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    boost::system::error_code bec;
    auto addr = asio::ip::make_address(std::string(host), bec);
    if (bec) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    return tcp::endpoint(addr, static_cast<unsigned short>(port));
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

// The loop this thread runs, for at_turn_end; a pointer to the loop, never data of a request.
thread_local asio::io_context* this_loop = nullptr;

void run_loop(asio::io_context& ctx) {
    this_loop = &ctx;
    ctx.run();
    this_loop = nullptr;
}

}  // namespace

// A post lands behind every completion of the events already gathered, and before those of the
// next poll, which the scheduler queues behind it.
bool at_turn_end(std::function<void()> fn) {
    if (!this_loop) return false;
    asio::post(*this_loop, std::move(fn));
    return true;
}

// One event loop: its thread's io_context, its connections, and its own acceptor on the shared
// listening socket, so that every loop accepts for itself.
struct event_loop {
    event_loop(const handler& h, const server_options& options) : context{h, options, connections, *scratch} {
        connections.on_remove = [this] { assigned.fetch_sub(1, std::memory_order_relaxed); };
    }

    // Declared first, so that it outlives the context whose connections leave it as they go.
    loop_connections connections;
    std::unique_ptr<loop_scratch> scratch = std::make_unique<loop_scratch>();
    connection_context context;
    // Connections given to this loop and not yet ended, read by the other loops' acceptors.
    std::atomic<std::size_t> assigned{0};
    asio::io_context ctx{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{asio::make_work_guard(ctx)};
    // The listening socket, through a descriptor of this loop's own; held as a stream socket,
    // which is all a wait for readiness needs.
    std::unique_ptr<loop_tcp_socket> listener;
    // The pause after a failed accept; held here so that it is destroyed before ctx.
    asio::steady_timer backoff{ctx};
};

// A descriptor on its way to another loop, closed if it never arrives.
struct owned_fd {
    int fd = -1;
    explicit owned_fd(int f) : fd(f) {}
    owned_fd(owned_fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    owned_fd& operator=(owned_fd&&) = delete;
    ~owned_fd() {
        if (fd >= 0) ::close(fd);
    }
};

struct server::impl {
    handler h;
    server_options options;
    tcp protocol = tcp::v6();  // of the listening socket, and so of every accepted one
    class accepting;
    // Declared before the loops: a wait of theirs still pending when a loop's io_context goes
    // is let go by it.
    std::vector<std::unique_ptr<accepting>> accepters;
    std::vector<std::unique_ptr<event_loop>> loops;
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> draining{0};  // loops with connections left during a graceful stop
    std::optional<asio::signal_set> signals;
    std::optional<asio::steady_timer> drain_deadline;
    // How many connections may be open at once, from the descriptor limit less those open when
    // serving began and the reserve; read once, as serving begins.
    std::size_t connection_budget = std::size_t(-1);

    std::size_t open_connections() const {
        std::size_t n = 0;
        for (auto& l : loops) n += l->assigned.load(std::memory_order_relaxed);
        return n;
    }

    void set_connection_budget() {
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

    event_loop& first() { return *loops.front(); }

    // The loop that takes the next connection: this one, unless another has clearly fewer.
    // Whichever loop wakes first accepts, so a burst of connections would otherwise land
    // mostly on one loop, and its clients would wait while the others idle.
    event_loop& pick_target(event_loop& self) {
        event_loop* least = &self;
        for (auto& l : loops)
            if (l->assigned.load(std::memory_order_relaxed) < least->assigned.load(std::memory_order_relaxed)) least = l.get();
        return least->assigned.load(std::memory_order_relaxed) + 1 < self.assigned.load(std::memory_order_relaxed) ? *least
                                                                                                                     : self;
    }

    // Up to this many connections are taken from the queue at each wake: under a stream of
    // short connections one turn then serves many, not one each.
    static constexpr int accept_batch = 64;

    // Takes the connections queued on the shared listening socket for one loop, all of them up
    // to a batch at each wake, and places each. Once the queue is empty the next connection
    // brings an event of its own, so waiting costs no system call.
    class accepting final : public readable_wait<accepting> {
    public:
        accepting(impl& srv, event_loop& loop) : srv_(srv), loop_(loop) {}

        void take() {
            auto& acc = *loop_.listener;
            if (srv_.stopping || !acc.is_open()) return;
            for (int taken = 0; taken < accept_batch;) {
                if (srv_.open_connections() >= srv_.connection_budget) return pause_for_descriptors();
                const int fd = ::accept4(acc.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    try {
                        srv_.place(loop_, owned_fd{fd});
                    } catch (const std::exception& e) {
                        // That connection is closed; accepting goes on.
                        std::fprintf(stderr, "http: could not take a connection: %s\n", e.what());
                    }
                    ++taken;
                    continue;
                }
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return start_readable_wait(acc, false);
                const boost::system::error_code ec(errno, boost::system::system_category());
                const auto now = std::chrono::steady_clock::now();
                if (now - last_log_ > std::chrono::seconds(1)) {
                    std::fprintf(stderr, "http: accept error: %s; retrying\n", ec.message().c_str());
                    last_log_ = now;
                }
                // Out of descriptors, say: the queue stays as it is, and no event will say so.
                loop_.backoff.expires_after(std::chrono::milliseconds(is_resource_shortage(ec) ? 50 : 10));
                loop_.backoff.async_wait([this](const boost::system::error_code& e) {
                    if (!e) take();
                });
                return;
            }
            // A full batch: the rest are taken after what this one brings.
            asio::post(loop_.ctx, [this] { take(); });
        }

    private:
        friend class readable_wait<accepting>;

        // The queue waits until connections have ended, so that those open can still open files.
        void pause_for_descriptors() {
            const auto now = std::chrono::steady_clock::now();
            if (now - last_log_ > std::chrono::seconds(1)) {
                std::fprintf(stderr, "http: %zu connections open, close to the descriptor limit; accepting paused\n",
                             srv_.open_connections());
                last_log_ = now;
            }
            loop_.backoff.expires_after(std::chrono::milliseconds(20));
            loop_.backoff.async_wait([this](const boost::system::error_code& e) {
                if (!e) take();
            });
        }

        void readable(const boost::system::error_code& ec) {
            if (!ec) take();
        }
        void abandoned() {}
        loop_tcp_socket& waiting_socket() { return *loop_.listener; }

        impl& srv_;
        event_loop& loop_;
        std::chrono::steady_clock::time_point last_log_{};
    };

    // A connection is registered by the loop that serves it, on that loop's own thread: one that
    // goes to another loop travels there as a bare descriptor.
    void place(event_loop& loop, owned_fd fd) {
        event_loop& target = pick_target(loop);
        target.assigned.fetch_add(1, std::memory_order_relaxed);
        if (&target == &loop) return start_on(loop, std::move(fd));
        asio::post(target.ctx, [this, &target, fd = std::move(fd)]() mutable { start_on(target, std::move(fd)); });
    }

    void start_on(event_loop& loop, owned_fd fd) {
        loop_tcp_socket sock(loop.ctx.get_executor());
        boost::system::error_code ec;
        sock.assign(protocol, fd.fd, ec);
        if (ec) {
            loop.assigned.fetch_sub(1, std::memory_order_relaxed);
            return;
        }
        fd.fd = -1;
        mark_not_duplicated(sock);
        start_connection(std::move(sock), loop.context);
    }

    // On the loop's own thread: no more accepting, idle connections end, the rest after their answers.
    void drain(event_loop& loop) {
        boost::system::error_code ec;
        if (loop.listener) loop.listener->close(ec);
        loop.connections.on_empty = [this, &loop] { drained(loop); };
        loop.connections.stop();
        if (loop.connections.size() == 0) drained(loop);
    }

    void drained(event_loop& loop) {
        loop.connections.on_empty = nullptr;
        loop.guard.reset();
        if (--draining == 0) asio::post(first().ctx, [this] { finish(); });
    }

    // Everything has ended: what remains on the first loop goes, so that run() returns.
    void finish() {
        if (signals) signals->cancel();
        if (drain_deadline) drain_deadline->cancel();
    }

    void stop_now() {
        for (auto& loop : loops) loop->ctx.stop();
    }

    void stop_gracefully() {
        if (stopping.exchange(true)) return;
        draining = loops.size();
        asio::post(first().ctx, [this] {
            drain_deadline.emplace(first().ctx, options.drain_limit);
            drain_deadline->async_wait([this](const boost::system::error_code& ec) {
                if (!ec) stop_now();
            });
        });
        for (auto& loop : loops) asio::post(loop->ctx, [this, l = loop.get()] { drain(*l); });
    }

    void wait_for_signal() {
        signals->async_wait([this](const boost::system::error_code& ec, int) {
            if (ec) return;
            if (stopping) return stop_now();
            stop_gracefully();
            wait_for_signal();
        });
    }
};

server::server(handler h, server_options options) : impl_(std::make_unique<impl>()) {
    // A peer that goes away must never end the process.
    std::signal(SIGPIPE, SIG_IGN);
    impl_->h = std::move(h);
    impl_->options = options;
    unsigned n = options.threads ? options.threads : usable_cores();
    for (unsigned i = 0; i < n; ++i) impl_->loops.push_back(std::make_unique<event_loop>(impl_->h, impl_->options));
}

server::~server() {
    stop();
    impl_->signals.reset();
    impl_->drain_deadline.reset();
    // Connections still open end with their loops; no stop is in progress any more.
    for (auto& loop : impl_->loops) loop->connections.on_empty = nullptr;
}

std::error_code server::listen(std::string_view address) {
    std::error_code ec;
    auto ep = parse_address(address, ec);
    if (!ep) return ec;
    // Set up here; the loops keep descriptors of their own, and this one closes on return.
    auto acc = std::make_unique<asio::basic_socket_acceptor<tcp, loop_executor>>(impl_->first().ctx.get_executor());
    boost::system::error_code bec;
    acc->open(ep->protocol(), bec);
    if (bec && ep->address().is_v6() && ep->address().is_unspecified()) {
        // No IPv6 on this host: every IPv4 address will do.
        ep = tcp::endpoint(tcp::v4(), ep->port());
        bec.clear();
        acc->open(ep->protocol(), bec);
    }
    if (bec) return bec;
    if (ep->address().is_v6()) acc->set_option(asio::ip::v6_only(false), bec);
    acc->set_option(asio::socket_base::reuse_address(true), bec);
    acc->bind(*ep, bec);
    if (bec) return bec;
    acc->listen(asio::socket_base::max_listen_connections, bec);
    if (bec) return bec;
    // Shared with the other loops' descriptors: accepting stops at an empty queue.
    acc->non_blocking(true, bec);
    if (bec) return bec;
    // Every loop accepts on the same socket through a descriptor of its own.
    for (std::size_t i = 0; i < impl_->loops.size(); ++i) {
        const int fd = ::fcntl(acc->native_handle(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return {errno, std::generic_category()};
        auto& loop = *impl_->loops[i];
        loop.listener = std::make_unique<loop_tcp_socket>(loop.ctx.get_executor());
        loop.listener->assign(ep->protocol(), fd, bec);
        if (bec) {
            ::close(fd);
            return bec;
        }
    }
    impl_->protocol = ep->protocol();
    return {};
}

unsigned short server::port() const {
    auto& acc = impl_->first().listener;
    return acc ? acc->local_endpoint().port() : 0;
}

void server::run() {
    if (!impl_->first().listener) return;
    impl_->set_connection_budget();
    for (auto& loop : impl_->loops) {
        impl_->accepters.push_back(std::make_unique<impl::accepting>(*impl_, *loop));
        asio::post(loop->ctx, [a = impl_->accepters.back().get()] { a->take(); });
    }
    if (impl_->signals) impl_->wait_for_signal();
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < impl_->loops.size(); ++i)
        threads.emplace_back([ctx = &impl_->loops[i]->ctx] { run_loop(*ctx); });
    run_loop(impl_->first().ctx);
    for (auto& t : threads) t.join();
}

void server::stop() { impl_->stop_now(); }

void server::stop_gracefully() { impl_->stop_gracefully(); }

void server::stop_on_signals() { impl_->signals.emplace(impl_->first().ctx, SIGTERM, SIGINT); }

void raise_open_file_limit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
}

struct stepped_loop::impl {
    handler h;
    server_options options;
    loop_connections connections;  // outlives ctx, whose pending handlers hold connections
    std::unique_ptr<loop_scratch> scratch = std::make_unique<loop_scratch>();
    connection_context context{h, options, connections, *scratch};
    asio::io_context ctx{1};

    // The turn-end steps find the loop through the thread, as on a server's own threads.
    template <class F>
    auto on_loop(F&& f) {
        asio::io_context* before = std::exchange(this_loop, &ctx);
        struct restore {
            asio::io_context* before;
            ~restore() { this_loop = before; }
        } r{before};
        return f();
    }
};

stepped_loop::stepped_loop(handler h, server_options options) : impl_(std::make_unique<impl>()) {
    std::signal(SIGPIPE, SIG_IGN);
    impl_->h = std::move(h);
    impl_->options = options;
}

stepped_loop::~stepped_loop() = default;

int stepped_loop::connect(int send_buffer) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
    if (send_buffer > 0) ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    loop_local_socket ours(impl_->ctx.get_executor());
    boost::system::error_code ec;
    ours.assign(asio::local::stream_protocol(), fds[0], ec);
    if (ec) {
        ::close(fds[0]);
        ::close(fds[1]);
        return -1;
    }
    impl_->on_loop([&] { start_connection(std::move(ours), impl_->context); });
    return fds[1];
}

std::size_t stepped_loop::settle() {
    return impl_->on_loop([&] {
        std::size_t total = 0;
        for (;;) {
            impl_->ctx.restart();
            const std::size_t n = impl_->ctx.poll();
            if (n == 0) return total;
            total += n;
        }
    });
}

bool stepped_loop::wait(std::chrono::milliseconds limit) {
    return impl_->on_loop([&] {
        impl_->ctx.restart();
        return impl_->ctx.run_one_for(limit) > 0;
    });
}

std::string serve_bytes(const handler& h, std::string_view input, server_options options) {
    asio::io_context ctx(1);
    loop_local_socket ours(ctx.get_executor()), theirs(ctx.get_executor());
    asio::local::connect_pair(ours, theirs);
    std::string out;
    // Writing and reading run side by side so that neither side's buffer can stall the other.
    auto feed = [&]() -> asio::awaitable<void> {
        co_await asio::async_write(theirs, asio::buffer(input.data(), input.size()),
                                   asio::as_tuple(asio::use_awaitable));
        boost::system::error_code ec;
        theirs.shutdown(loop_local_socket::shutdown_send, ec);
    };
    auto drain = [&]() -> asio::awaitable<void> {
        char buf[16384];
        for (;;) {
            auto [ec, n] = co_await theirs.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            out.append(buf, n);
            if (ec) break;
        }
    };
    asio::co_spawn(ctx, feed(), asio::detached);
    asio::co_spawn(ctx, drain(), asio::detached);
    loop_connections connections;
    auto scratch = std::make_unique<loop_scratch>();
    const connection_context context{h, options, connections, *scratch};
    start_connection(std::move(ours), context);
    ctx.run();
    return out;
}

}  // namespace vitrine::web
