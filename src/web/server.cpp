// The HTTP/1.x server: listener, accept loop with back-off, one coroutine per connection.
#include "web/server.hpp"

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
#include <exception>
#include <cstdio>
#include <thread>
#include <vector>

#include "web/connection.hpp"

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

// Whatever escapes one connection ends that connection only, never the process.
void log_escaped(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "http: connection failed: %s\n", ex.what());
    } catch (...) {
        std::fprintf(stderr, "http: connection failed\n");
    }
}

}  // namespace

struct server::impl {
    handler h;
    server_options options;
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::atomic<std::size_t> next{0};

    asio::io_context& pick() { return *contexts[next++ % contexts.size()]; }

    asio::awaitable<void> accept_loop() {
        auto& acc = *acceptor;
        asio::steady_timer backoff(acc.get_executor());
        auto last_log = std::chrono::steady_clock::time_point{};
        for (;;) {
            auto& ctx = pick();
            auto [ec, sock] = co_await acc.async_accept(ctx, asio::as_tuple(asio::use_awaitable));
            if (ec == asio::error::operation_aborted && !acc.is_open()) co_return;
            if (ec) {
                auto now = std::chrono::steady_clock::now();
                if (now - last_log > std::chrono::seconds(1)) {
                    std::fprintf(stderr, "http: accept error: %s; retrying\n", ec.message().c_str());
                    last_log = now;
                }
                if (is_resource_shortage(ec)) {
                    backoff.expires_after(std::chrono::milliseconds(50));
                    co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
                }
                continue;
            }
            asio::co_spawn(ctx, serve_connection(std::move(sock), h, options), log_escaped);
        }
    }
};

server::server(handler h, server_options options) : impl_(std::make_unique<impl>()) {
    // A peer that goes away must never end the process.
    std::signal(SIGPIPE, SIG_IGN);
    impl_->h = std::move(h);
    impl_->options = options;
    unsigned n = options.threads ? options.threads : usable_cores();
    for (unsigned i = 0; i < n; ++i) {
        impl_->contexts.push_back(std::make_unique<asio::io_context>(1));
        impl_->guards.push_back(asio::make_work_guard(*impl_->contexts.back()));
    }
}

server::~server() { stop(); }

std::error_code server::listen(std::string_view address) {
    std::error_code ec;
    auto ep = parse_address(address, ec);
    if (!ep) return ec;
    auto acc = std::make_unique<tcp::acceptor>(*impl_->contexts[0]);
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
    acc->set_option(tcp::acceptor::reuse_address(true), bec);
    acc->bind(*ep, bec);
    if (bec) return bec;
    acc->listen(asio::socket_base::max_listen_connections, bec);
    if (bec) return bec;
    impl_->acceptor = std::move(acc);
    return {};
}

unsigned short server::port() const { return impl_->acceptor ? impl_->acceptor->local_endpoint().port() : 0; }

void server::run() {
    if (!impl_->acceptor) return;
    asio::co_spawn(*impl_->contexts[0], impl_->accept_loop(), asio::detached);
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < impl_->contexts.size(); ++i)
        threads.emplace_back([ctx = impl_->contexts[i].get()] { ctx->run(); });
    impl_->contexts[0]->run();
    for (auto& t : threads) t.join();
}

void server::stop() {
    impl_->guards.clear();
    for (auto& ctx : impl_->contexts) ctx->stop();
}

void raise_open_file_limit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
}

std::string serve_bytes(const handler& h, std::string_view input, server_options options) {
    using local = asio::local::stream_protocol;
    asio::io_context ctx(1);
    local::socket ours(ctx), theirs(ctx);
    asio::local::connect_pair(ours, theirs);
    std::string out;
    // Writing and reading run side by side so that neither side's buffer can stall the other.
    auto feed = [&]() -> asio::awaitable<void> {
        co_await asio::async_write(theirs, asio::buffer(input.data(), input.size()),
                                   asio::as_tuple(asio::use_awaitable));
        boost::system::error_code ec;
        theirs.shutdown(local::socket::shutdown_send, ec);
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
    asio::co_spawn(ctx, serve_connection(std::move(ours), h, options), log_escaped);
    ctx.run();
    return out;
}

}  // namespace vitrine::web
