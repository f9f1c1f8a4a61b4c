// The stops, the thread that keeps a graceful stop's limit, the signals, and the end of the
// process that waits for no thread.
#include "web/server/stop.hpp"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include "web/text/log.hpp"

namespace vitrine::web {

namespace {

// How long a cut stop waits for the loops' parts of its report: a loop gives its part within a
// turn, unless a call that waits for the disk holds it, and then the report goes without it.
constexpr std::chrono::milliseconds report_wait{300};

std::string seconds_text(loop_clock::duration d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", std::chrono::duration<double>(d).count());
    return buf;
}

std::string signal_name(int signal) { return std::string("SIG") + ::sigabbrev_np(signal); }

sigset_t taken_signals() {
    sigset_t set;
    ::sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) ::sigaddset(&set, s);
    return set;
}

// A thread of the stop's that takes no signal, so that every one reaches the signalfd.
template <class F>
std::thread thread_without_signals(F f) {
    sigset_t all, before;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &before);
    std::thread t;
    try {
        t = std::thread(std::move(f));
    } catch (...) {
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        throw;
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return t;
}

}  // namespace

server_stop::~server_stop() {
    disarm();
    if (signals_.fd >= 0) ::close(signals_.fd);
}

void server_stop::disarm() {
    if (keeper_.joinable()) {
        finished_ = true;
        wake_keeper();
        keeper_.join();
    }
    if (reloader_.joinable()) reloader_.join();
    if (keeper_wake_ >= 0) ::close(std::exchange(keeper_wake_, -1));
}

void server_stop::wake_keeper() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(keeper_wake_, &one, sizeof one);
}

void server_stop::now() {
    for (auto& l : set_.loops) l->state.loop.stop();
}

void server_stop::gracefully(int signal) {
    if (set_.stopping.exchange(true)) return;
    began_ = loop_clock::now();
    const std::size_t n = set_.loops.size();
    marks_ = std::make_unique<loop_mark[]>(n);
    draining_ = n;
    // The socket stops listening once the loops have closed their descriptors of it too.
    if (set_.listen_fd >= 0) ::close(std::exchange(set_.listen_fd, -1));
    // Said now, from what every loop keeps where all may read it: no loop is waited for.
    std::string line = "stopping";
    if (signal) line += " on " + signal_name(signal);
    line += ": " + count_of(set_.open_connections(), "connection", "connections") +
            " open; answers under way have " + seconds_text(drain_limit_) + " s to finish";
    log(log_level::notice, line);
    keeper_wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    try {
        keeper_ = thread_without_signals([this] { keep(); });
    } catch (const std::exception& e) {
        log(log_level::error, std::string("cannot start the stop's thread: ") + e.what() + "; the stop has no time limit");
    }
    for (std::size_t i = 0; i < n; ++i) set_.loops[i]->state.loop.post([this, i] { drain(i); });
}

// On the loop's own thread: no more accepting, idle connections end, the rest after their answers.
void server_stop::drain(std::size_t i) {
    serving_loop& loop = *set_.loops[i];
    if (loop.listener >= 0) {
        loop.state.loop.remove(loop.listener);
        ::close(std::exchange(loop.listener, -1));
    }
    std::size_t busy = 0;
    loop.state.connections.for_each([&](http1::loop_connections::member& m) {
        if (m.answering()) ++busy;
    });
    // Those with no answer in progress (idle, or part of a head sent) go now.
    const std::size_t closed = loop.state.connections.stop();
    {
        std::lock_guard g(report_lock_);
        busy_ += busy;
        closed_ += closed;
    }
    loop.state.connections.on_empty = [this, i] { drained(i); };
    if (loop.state.connections.size() == 0) drained(i);
}

void server_stop::drained(std::size_t i) {
    serving_loop& loop = *set_.loops[i];
    loop.state.connections.on_empty = nullptr;
    marks_[i].drained = true;
    // A cut that began meanwhile finds nothing here to cut.
    if (concluded_ && !marks_[i].reported.exchange(true)) report_cut(i, {});
    if (--draining_ == 0) {
        if (concluded_.exchange(true)) return;
        std::size_t busy, closed;
        {
            std::lock_guard g(report_lock_);
            busy = busy_;
            closed = closed_;
        }
        log(log_level::notice, "stopped after " + seconds_text(loop_clock::now() - began_) +
                                   " s: every answer finished (" + count_of(busy, "answer was", "answers were") +
                                   " under way; " + count_of(closed, "connection", "connections") +
                                   " with none closed at once)");
        finished_ = true;
        wake_keeper();
        for (auto& l : set_.loops) l->state.loop.stop();
        return;
    }
    // The first loop keeps turning for the signals.
    if (i != 0) loop.state.loop.stop();
}

// From any thread: the keeper cuts, unless the drain or the limit has ended the stop already.
void server_stop::force(int signal) {
    int none = 0;
    if (!concluded_ && force_asked_.compare_exchange_strong(none, signal)) wake_keeper();
}

// The stop's thread: the drain limit, a second signal, the loops' parts of a cut's report, all
// kept without waiting for any loop.
void server_stop::keep() {
    const auto deadline = began_ + drain_limit_;
    bool cutting = false;
    loop_clock::time_point report_due{};
    while (!finished_) {
        const auto now = loop_clock::now();
        if (!cutting && (force_asked_ || now >= deadline)) {
            if (!concluded_.exchange(true)) {
                cutting = true;
                report_due = now + report_wait;
                cut_answers();
            } else {
                return;  // the drain ended first and has said so
            }
        }
        if (cutting) {
            bool all;
            {
                std::lock_guard g(report_lock_);
                all = reported_ == set_.loops.size();
            }
            if (all || now >= report_due) return end_cut();
        }
        const auto until = cutting ? report_due : deadline;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(until - now, loop_clock::duration{}));
        pollfd fds[2] = {{keeper_wake_, POLLIN, 0}, {signals_.fd, POLLIN, 0}};
        const int polled = ::poll(fds, signals_.fd >= 0 ? 2 : 1, int(std::min<std::int64_t>(wait.count(), 60'000)));
        if (polled <= 0) continue;
        if (fds[0].revents) {
            std::uint64_t count;
            [[maybe_unused]] auto r = ::read(keeper_wake_, &count, sizeof count);
        }
        signalfd_siginfo info;
        if (signals_.fd >= 0 && fds[1].revents)
            while (::read(signals_.fd, &info, sizeof info) == sizeof info) take(int(info.ssi_signo));
    }
}

// On the stop's thread: each loop names what it is still sending, on its own thread.
void server_stop::cut_answers() {
    const int signal = force_asked_;
    forced_by_ = signal;
    cut_reason_ = signal ? "the stop was forced by a second " + signal_name(signal) : "the drain limit was reached";
    for (std::size_t i = 0; i < set_.loops.size(); ++i) {
        if (marks_[i].drained) {
            if (!marks_[i].reported.exchange(true)) report_cut(i, {});
            continue;
        }
        serving_loop* sl = set_.loops[i].get();
        sl->state.loop.post([this, i, sl] {
            if (marks_[i].reported.exchange(true)) return;
            std::vector<std::string> paths;
            sl->state.connections.for_each([&](http1::loop_connections::member& m) {
                if (const auto* t = m.answering()) paths.push_back(*t);
            });
            report_cut(i, std::move(paths));
        });
    }
}

void server_stop::report_cut(std::size_t, std::vector<std::string> paths) {
    {
        std::lock_guard g(report_lock_);
        cut_.insert(cut_.end(), std::make_move_iterator(paths.begin()), std::make_move_iterator(paths.end()));
        ++reported_;
    }
    wake_keeper();
}

// The cut's line, then the end: of the process, when it took the signals, else of the loops.
void server_stop::end_cut() {
    std::string line;
    {
        std::lock_guard g(report_lock_);
        std::string list;
        for (std::size_t i = 0; i < cut_.size() && i < 20; ++i) list += (i ? ", " : " ") + cut_[i];
        if (cut_.size() > 20) list += ", ...";
        line = "stopped after " + seconds_text(loop_clock::now() - began_) + " s: " + cut_reason_ + ", " +
               count_of(cut_.size(), "answer", "answers") + " cut" + (cut_.empty() ? "" : ":") + list;
        if (const std::size_t silent = set_.loops.size() - reported_)
            line += "; " + count_of(silent, "loop", "loops") + ", held by a disk call, did not say what it cut";
    }
    log(log_level::notice, line);
    if (ends_process_) end_process(forced_by_ ? 128 + forced_by_ : 0);
    for (auto& l : set_.loops) l->state.loop.stop();
}

void server_stop::take(int signal) {
    switch (signal) {
        case SIGTERM:
        case SIGINT:
            if (!set_.stopping) return gracefully(signal);
            return force(signal);
        case SIGHUP:
            if (set_.stopping) return log(log_level::notice, "SIGHUP ignored: the server is stopping");
            return reload();
        default:
            log_limited(signal_name(signal), log_level::notice,
                        signal_name(signal) +
                            " ignored: there is no log file to reopen nor anything else to do on it (SIGHUP "
                            "reloads, SIGTERM stops)");
    }
}

// On the first loop: the reload runs on a thread of its own, as it reads files.
void server_stop::reload() {
    if (!reload_) return log(log_level::notice, "SIGHUP ignored: there is nothing to reload");
    {
        std::lock_guard g(reload_lock_);
        reload_asked_ = true;
        if (reloading_) return;
        reloading_ = true;
    }
    // The one before has ended, or is about to.
    if (reloader_.joinable()) reloader_.join();
    try {
        reloader_ = thread_without_signals([this] { reload_loop(); });
    } catch (const std::exception& e) {
        std::lock_guard g(reload_lock_);
        reloading_ = false;
        log(log_level::error, std::string("cannot reload: ") + e.what());
    }
}

void server_stop::reload_loop() {
    for (;;) {
        {
            std::lock_guard g(reload_lock_);
            if (!reload_asked_) {
                reloading_ = false;
                return;
            }
            reload_asked_ = false;
        }
        std::shared_ptr<const void> replaced;
        try {
            replaced = reload_();
        } catch (const std::exception& e) {
            log(log_level::error, std::string("cannot reload: ") + e.what());
        }
        // Released by the last loop to run its call: by then none is still in the turn in
        // which it might have read what was replaced.
        if (replaced)
            for (auto& l : set_.loops) l->state.loop.post([replaced] {});
    }
}

void server_stop::take_signals() {
    ends_process_ = true;
    // Taken by a signalfd: blocked here, so that every thread made later inherits the mask; and
    // their handling reset, since an ignored signal is never queued.
    const sigset_t set = taken_signals();
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) std::signal(s, SIG_DFL);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (signals_.fd < 0) signals_.fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

void server_stop::watch_signals() {
    if (signals_.fd < 0) return;
    signals_.stop = this;
    set_.first().state.loop.add(signals_.fd, signals_, EPOLLIN);
}

void server_stop::unwatch_signals() {
    if (signals_.fd >= 0) set_.first().state.loop.remove(signals_.fd);
}

void server_stop::signal_watcher::on_events(std::uint32_t) {
    signalfd_siginfo info;
    while (::read(fd, &info, sizeof info) == sizeof info) stop->take(int(info.ssi_signo));
}

void end_process(int status) {
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(d)) {
            const int fd = std::atoi(e->d_name);
            if (fd <= STDERR_FILENO || fd == ::dirfd(d)) continue;
            sockaddr_storage a{};
            socklen_t length = sizeof a;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0 &&
                (a.ss_family == AF_INET || a.ss_family == AF_INET6))
                ::shutdown(fd, SHUT_RDWR);
        }
        ::closedir(d);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

}  // namespace vitrine::web
