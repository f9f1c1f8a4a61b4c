// The HTTP/1.x server put together: the listener, one event loop per core that accepts for
// itself (server/acceptor), and the stops (server/stop).
#include "web/server.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <thread>
#include <utility>
#include <vector>

#include "web/fs/dir.hpp"
#include "web/loop/disk_pool.hpp"
#include "web/server/acceptor.hpp"
#include "web/server/listener.hpp"
#include "web/server/stop.hpp"

namespace vitrine::web {

struct server::impl {
    explicit impl(server_options o) : options(o), stop(set, o.drain_limit) {}

    handler h;
    server_options options;
    unsigned short bound_port = 0;
    // Outlives the pool's jobs, which take their listings' memory from it.
    std::unique_ptr<dir_memory_shelf> pool_listings;
    // Made before the loops and gone before them, so that no job completes on a loop that is gone.
    std::unique_ptr<disk_pool> pool;
    loop_set set;
    server_stop stop;
};

server::server(handler h, server_options options) : impl_(std::make_unique<impl>(options)) {
    // A peer that goes away must never end the process.
    std::signal(SIGPIPE, SIG_IGN);
    impl_->h = std::move(h);
    const unsigned n = options.threads ? options.threads : usable_cores();
    if (options.disk_threads > 0) {
        const unsigned scans = std::min(options.disk_scans ? options.disk_scans : n, options.disk_threads);
        impl_->pool_listings = std::make_unique<dir_memory_shelf>(scans);
        impl_->pool = std::make_unique<disk_pool>(options.disk_threads, options.connection.disk_queue, scans);
    }
    for (unsigned i = 0; i < n; ++i)
        impl_->set.loops.push_back(std::make_unique<serving_loop>(impl_->set, impl_->h, impl_->options.connection,
                                                                  impl_->pool.get(), options.disk_always_pooled,
                                                                  impl_->pool_listings.get()));
}

server::~server() {
    stop();
    impl_->stop.disarm();
    impl_->pool.reset();
    // Connections still open end with their loops.
    impl_->set.loops.clear();
    if (impl_->set.listen_fd >= 0) ::close(impl_->set.listen_fd);
}

std::error_code server::listen(std::string_view text) {
    listener l;
    if (auto ec = open_listener(text, l)) return ec;
    // Every loop accepts on the same socket through a descriptor of its own, which it closes
    // when it stops accepting. Its registration is taken out first: epoll's follows the socket,
    // not the descriptor, and would outlive the close while another loop's descriptor is open.
    for (auto& loop : impl_->set.loops) {
        const int dup = ::fcntl(l.fd, F_DUPFD_CLOEXEC, 0);
        if (dup < 0) {
            const std::error_code ec(errno, std::generic_category());
            ::close(l.fd);
            return ec;
        }
        loop->listener = dup;
    }
    impl_->bound_port = l.port;
    impl_->set.listen_fd = l.fd;
    return {};
}

unsigned short server::port() const { return impl_->bound_port; }

void server::run() {
    auto& set = impl_->set;
    if (set.listen_fd < 0) return;
    set.set_connection_budget(impl_->options.descriptor_reserve);
    for (auto& l : set.loops) {
        serving_loop* sl = l.get();
        sl->state.connections.on_remove = [sl] { sl->assigned.fetch_sub(1, std::memory_order_relaxed); };
        sl->state.loop.add(sl->listener, *sl, EPOLLIN);
        sl->state.loop.run_later(*sl);
    }
    impl_->stop.watch_signals();
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < set.loops.size(); ++i)
        threads.emplace_back([l = set.loops[i].get()] { l->state.loop.run(); });
    set.first().state.loop.run();
    for (auto& t : threads) t.join();
    impl_->stop.unwatch_signals();
}

void server::stop() { impl_->stop.now(); }

int server::forced_by_signal() const { return impl_->stop.forced_by(); }

void server::stop_gracefully() { impl_->stop.gracefully(); }

void server::stop_on_signals() { impl_->stop.take_signals(); }

void server::reload_on_hangup(std::function<std::shared_ptr<const void>()> reload) {
    impl_->stop.on_hangup(std::move(reload));
}

void raise_open_file_limit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
}

}  // namespace vitrine::web
