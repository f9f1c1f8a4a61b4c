#include "web/server/stop.hpp"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

namespace vitrine::web {

namespace {

std::string seconds_text(loop_clock::duration d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", std::chrono::duration<double>(d).count());
    return buf;
}

}  // namespace

server_stop::~server_stop() {
    if (signals_.fd >= 0) ::close(signals_.fd);
}

// On the loop's own thread: no more accepting, idle connections end, the rest after their answers.
void server_stop::drain(serving_loop& loop) {
    if (loop.listener >= 0) {
        loop.state.loop.remove(loop.listener);
        ::close(loop.listener);
        loop.listener = -1;
    }
    std::size_t open = 0, busy = 0;
    loop.state.connections.for_each([&](http1::loop_connections::member& m) {
        ++open;
        if (m.answering()) ++busy;
    });
    // Those with no answer in progress (idle, or part of a head sent) go now. The drain is
    // watched only after the first line is written, which must come before the last.
    const std::size_t closed = loop.state.connections.stop();
    {
        std::lock_guard g(report_lock_);
        report_open_ += open;
        report_busy_ += busy;
        report_closed_ += closed;
        if (++reports_ == set_.loops.size())
            std::fprintf(stderr,
                         "http: stopping: %zu connections open, %zu answers being sent, %zu with none under way closed\n",
                         report_open_, report_busy_, report_closed_);
    }
    loop.state.connections.on_empty = [this, &loop] { drained(loop); };
    if (loop.state.connections.size() == 0) drained(loop);
}

void server_stop::drained(serving_loop& loop) {
    loop.state.connections.on_empty = nullptr;
    if (--draining_ == 0) {
        std::fprintf(stderr, "http: stopped after %s s: every answer finished\n",
                     seconds_text(loop_clock::now() - began_).c_str());
        for (auto& l : set_.loops) l->state.loop.stop();
        return;
    }
    // The first loop keeps turning for the signals and the drain's deadline.
    if (&loop != &set_.first()) loop.state.loop.stop();
}

// The graceful stop took too long, or a second signal came: what is still being sent is cut,
// and said with the reason.
void server_stop::cut_answers(std::string reason) {
    if (cutting_.exchange(true)) return;
    auto gathered = std::make_shared<std::atomic<std::size_t>>(set_.loops.size());
    auto why = std::make_shared<const std::string>(std::move(reason));
    for (auto& l : set_.loops) {
        serving_loop* sl = l.get();
        const auto report = [this, sl, gathered, why] {
            std::vector<std::string> paths;
            sl->state.connections.for_each([&](http1::loop_connections::member& m) {
                if (const auto* t = m.answering()) paths.push_back(*t);
            });
            std::lock_guard g(report_lock_);
            cut_.insert(cut_.end(), paths.begin(), paths.end());
            if (--*gathered == 0) {
                std::string list;
                for (std::size_t i = 0; i < cut_.size() && i < 20; ++i) list += (i ? ", " : " ") + cut_[i];
                if (cut_.size() > 20) list += ", ...";
                std::fprintf(stderr, "http: stopped after %s s: %s, %zu answers cut%s%s\n",
                             seconds_text(loop_clock::now() - began_).c_str(), why->c_str(), cut_.size(),
                             cut_.empty() ? "" : ":", list.c_str());
                for (auto& each : set_.loops) each->state.loop.stop();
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
void server_stop::force(int signal) {
    if (cutting_) return;
    forced_by_ = signal;
    cut_answers(std::string("the stop was forced by a second SIG") + sigabbrev_np(signal));
}

void server_stop::now() {
    for (auto& l : set_.loops) l->state.loop.stop();
}

void server_stop::gracefully() {
    if (set_.stopping.exchange(true)) return;
    began_ = loop_clock::now();
    draining_ = set_.loops.size();
    // The socket stops listening once the loops have closed their descriptors of it too.
    if (set_.listen_fd >= 0) ::close(std::exchange(set_.listen_fd, -1));
    auto& first = set_.first();
    first.state.loop.post([this, &first] {
        drain_deadline_.stop = this;
        first.state.loop.timeouts(drain_limit_).arm(drain_deadline_, first.state.loop.now(), [](timeout_link& l) {
            static_cast<deadline_link&>(l).stop->cut_answers("the drain limit was reached");
        });
    });
    for (auto& l : set_.loops) {
        serving_loop* sl = l.get();
        sl->state.loop.post([this, sl] { drain(*sl); });
    }
}

void server_stop::take_signals() {
    // Taken by a signalfd of the first loop: blocked here, so that every loop's thread, made
    // later, inherits the mask; and their handling reset, since an ignored signal is never queued.
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (signals_.fd < 0) signals_.fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

void server_stop::watch_signals() {
    if (signals_.fd < 0) return;
    signals_.stop = this;
    signals_.seen = false;
    set_.first().state.loop.add(signals_.fd, signals_, EPOLLIN);
}

void server_stop::unwatch_signals() {
    if (signals_.fd >= 0) set_.first().state.loop.remove(signals_.fd);
}

void server_stop::signal_watcher::on_events(std::uint32_t) {
    signalfd_siginfo info;
    while (::read(fd, &info, sizeof info) == sizeof info) {
        if (seen) return stop->force(int(info.ssi_signo));
        seen = true;
        stop->gracefully();
    }
}

}  // namespace vitrine::web
