// The stops: at once, or gracefully with its report on stderr, cut when it takes too long or a
// second signal comes; and SIGTERM and SIGINT taken as events of the first loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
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
    // loops once every connection has ended or drain_limit has passed. Any thread.
    void gracefully();
    // Blocks SIGTERM and SIGINT for the threads made later, to be read from a signalfd.
    void take_signals();
    // Around the loops' run: the signals as events of the first loop.
    void watch_signals();
    void unwatch_signals();
    // Before the loops go: no deadline left armed on them.
    void disarm() { drain_deadline_.disarm(); }
    // The signal that forced the stop; 0 when none did.
    int forced_by() const { return forced_by_; }

private:
    void drain(serving_loop& loop);
    void drained(serving_loop& loop);
    void cut_answers(std::string reason);
    void force(int signal);

    loop_set& set_;
    const std::chrono::milliseconds drain_limit_;
    std::atomic<std::size_t> draining_{0};
    loop_clock::time_point began_{};
    // The graceful stop's deadline, on the first loop.
    struct deadline_link : timeout_link {
        server_stop* stop = nullptr;
    } drain_deadline_;

    // The stop's report, gathered from every loop on its own thread.
    std::mutex report_lock_;
    std::size_t report_open_ = 0, report_busy_ = 0, report_closed_ = 0, reports_ = 0;
    std::vector<std::string> cut_;
    // Set by whichever comes first of the drain limit and a second signal: only it reports.
    std::atomic<bool> cutting_{false};
    std::atomic<int> forced_by_{0};

    // SIGTERM and SIGINT as events of the first loop: a first one stops gracefully, a second at once.
    struct signal_watcher final : watcher {
        server_stop* stop = nullptr;
        int fd = -1;
        bool seen = false;
        void on_events(std::uint32_t) override;
    } signals_;
};

}  // namespace vitrine::web
