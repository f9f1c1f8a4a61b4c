// The stops: at once, or gracefully with its report on stderr, cut when it takes too long or a
// second signal comes, and ended within a second once cut; and the signals an operator sends
// (SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2), taken as events of the first loop.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "web/server/acceptor.hpp"

namespace vitrine::web {

class server_stop {
public:
    server_stop(loop_set& set, std::chrono::milliseconds drain_limit) : set_(set), drain_limit_(drain_limit) {}
    ~server_stop();
    server_stop(const server_stop&) = delete;
    server_stop& operator=(const server_stop&) = delete;

    // Ends serving at once.
    void now();
    // Closes the listeners, answers what was already read, ends idle connections, and stops the
    // loops once every connection has ended or drain_limit has passed. Any thread. Its first
    // line is said at once and its limit kept by a thread of its own, whatever the loops are
    // doing. signal: the one that asked for it, if any, for that line.
    void gracefully(int signal = 0);
    // Blocks the signals it takes for the threads made later, to be read from a signalfd. From
    // then on a stop that is cut (by a second signal or the drain limit) ends the process.
    void take_signals();
    // SIGHUP runs reload on a thread of its own. What reload returns (the object it replaced)
    // is released only once every loop has finished the turn it was in: a handler may read what
    // reload publishes through a plain pointer, without holding it.
    void on_hangup(std::function<std::shared_ptr<const void>()> reload) { reload_ = std::move(reload); }
    // Around the loops' run: the signals as events of the first loop.
    void watch_signals();
    void unwatch_signals();
    // Before the loops go: the stop's and the reload's threads have ended.
    void disarm();
    // The signal that forced the stop; 0 when none did.
    int forced_by() const { return forced_by_; }

private:
    // What one loop has told of a stop: it drained, it gave its part of the cut's report.
    struct loop_mark {
        std::atomic<bool> drained{false}, reported{false};
    };
    void take(int signal);
    void drain(std::size_t i);
    void drained(std::size_t i);
    void force(int signal);
    void keep();
    void cut_answers();
    void report_cut(std::size_t i, std::vector<std::string> paths);
    void end_cut();
    void wake_keeper();
    void reload();
    void reload_loop();

    loop_set& set_;
    const std::chrono::milliseconds drain_limit_;
    loop_clock::time_point began_{};
    std::unique_ptr<loop_mark[]> marks_;
    std::atomic<std::size_t> draining_{0};
    // Set by whichever comes first, the drain's end or its cut: only it reports.
    std::atomic<bool> concluded_{false};
    std::atomic<bool> finished_{false};
    std::atomic<int> force_asked_{0};
    std::atomic<int> forced_by_{0};
    bool ends_process_ = false;

    // The stop's report, gathered from every loop on its own thread.
    std::mutex report_lock_;
    std::size_t busy_ = 0, closed_ = 0, reported_ = 0;
    std::vector<std::string> cut_;
    std::string cut_reason_;

    // The stop's own thread, from its start to its end: the drain limit, a second signal, and
    // the cut's end, none of which may wait for a loop.
    std::thread keeper_;
    int keeper_wake_ = -1;

    // SIGHUP's reloads, one at a time; one asked for while another runs follows it.
    std::function<std::shared_ptr<const void>()> reload_;
    std::thread reloader_;
    std::mutex reload_lock_;
    bool reload_asked_ = false, reloading_ = false;

    struct signal_watcher final : watcher {
        server_stop* stop = nullptr;
        int fd = -1;
        void on_events(std::uint32_t) override;
    } signals_;
};

// Ends the process at once with status, waiting for no thread (one may sit in a disk call that
// no signal interrupts): every TCP socket is shut down first, so that its client sees the end
// now, whoever else holds the socket.
[[noreturn]] void end_process(int status);

}  // namespace vitrine::web
