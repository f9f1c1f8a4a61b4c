// The disk pool: a queue under one lock, threads that take from it in order, and completions
// posted to the loops by their eventfds.
#include "web/loop/disk_pool.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "web/loop/event_loop.hpp"

namespace vitrine::web {

namespace {

thread_local bool pool_thread = false;

unsigned kept_for_opens(unsigned threads) { return threads / 8; }

}  // namespace

disk_pool::disk_pool(unsigned threads, std::size_t max_queued, unsigned max_scans)
    : max_threads_(threads),
      max_queued_(max_queued),
      max_scans_(max_scans && max_scans < threads ? max_scans : threads),
      max_slow_(threads - kept_for_opens(threads)) {
    threads_.reserve(threads);
}

bool disk_pool::on_pool_thread() { return pool_thread; }

// Under the lock. The thread takes no signal: a SIGTERM meant for the loops' signalfd must not
// find one of it and end the process.
void disk_pool::start_thread() {
    sigset_t all, before;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &before);
    try {
        threads_.emplace_back([this] { work(); });
    } catch (...) {
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        throw;
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

disk_pool::~disk_pool() {
    self_.reset();
    {
        std::lock_guard g(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
    // Dropped outside the lock: a job that goes may hand the pool a last close, which it refuses.
    std::deque<entry> dropped[disk_lanes];
    {
        std::lock_guard g(lock_);
        for (std::size_t i = 0; i < disk_lanes; ++i) dropped[i].swap(lanes_[i]);
    }
}

bool disk_pool::may_start(std::size_t lane) const {
    if (lanes_[lane].empty()) return false;
    if (lane == std::size_t(disk_lane::open)) return true;
    if (running_[std::size_t(disk_lane::wait)] + running_[std::size_t(disk_lane::scan)] >= max_slow_) return false;
    return lane != std::size_t(disk_lane::scan) || running_[lane] < max_scans_;
}

// The oldest first job of the lanes that may start one.
std::deque<disk_pool::entry>* disk_pool::next_lane() {
    std::deque<entry>* best = nullptr;
    for (std::size_t i = 0; i < disk_lanes; ++i)
        if (may_start(i) && (!best || lanes_[i].front().order < best->front().order)) best = &lanes_[i];
    return best;
}

// Queued jobs threads could take now, within the bounds.
std::size_t disk_pool::startable() const {
    const auto& wait = lanes_[std::size_t(disk_lane::wait)];
    const auto& scan = lanes_[std::size_t(disk_lane::scan)];
    const unsigned running_scans = running_[std::size_t(disk_lane::scan)];
    const unsigned running_slow = running_[std::size_t(disk_lane::wait)] + running_scans;
    std::size_t slow_room = running_slow < max_slow_ ? max_slow_ - running_slow : 0;
    const std::size_t waits = std::min(wait.size(), slow_room);
    slow_room -= waits;
    const std::size_t scan_room = running_scans < max_scans_ ? max_scans_ - running_scans : 0;
    const std::size_t scans = std::min({scan.size(), scan_room, slow_room});
    return lanes_[std::size_t(disk_lane::open)].size() + waits + scans;
}

disk_ticket disk_pool::submit(event_loop& loop, std::unique_ptr<disk_job> job, disk_lane lane) {
    disk_ticket ticket;
    bool wake;
    {
        std::lock_guard g(lock_);
        auto& q = lanes_[std::size_t(lane)];
        if (stopping_ || q.size() >= max_queued_) return {};
        ticket = {++submitted_, lane};
        q.push_back({&loop, std::move(job), ticket.order, lane});
        if (startable() > threads_.size() - busy_ && threads_.size() < max_threads_) {
            try {
                start_thread();
            } catch (const std::system_error&) {
                // No thread to be had: the ones there are take it, or, with none, nobody.
                if (threads_.empty()) {
                    q.pop_back();
                    return {};
                }
            }
        }
        // A job the bounds hold back waits for a running one to end, not for a thread.
        wake = may_start(std::size_t(lane));
    }
    if (wake) wake_.notify_one();
    return ticket;
}

bool disk_pool::cancel(const disk_ticket& ticket) {
    std::unique_ptr<disk_job> gone;
    {
        std::lock_guard g(lock_);
        auto& q = lanes_[std::size_t(ticket.lane)];
        // A lane is in the order of submission.
        const auto at = std::lower_bound(q.begin(), q.end(), ticket.order,
                                         [](const entry& e, std::uint64_t order) { return e.order < order; });
        if (at == q.end() || at->order != ticket.order) return false;
        gone = std::move(at->job);
        q.erase(at);
    }
    return true;
}

std::size_t disk_pool::queued() const {
    std::lock_guard g(lock_);
    std::size_t n = 0;
    for (const auto& q : lanes_) n += q.size();
    return n;
}

std::size_t disk_pool::queued(disk_lane lane) const {
    std::lock_guard g(lock_);
    return lanes_[std::size_t(lane)].size();
}

std::size_t disk_pool::threads() const {
    std::lock_guard g(lock_);
    return threads_.size();
}

void disk_pool::work() {
    pool_thread = true;
    // Below the loops: a cached answer does not wait behind the copies of cold files that the
    // pool's threads make, when the CPU is busy. Nice is a thread's own on Linux.
    ::setpriority(PRIO_PROCESS, id_t(::gettid()), 10);
    for (;;) {
        entry e;
        {
            std::unique_lock g(lock_);
            std::deque<entry>* q = nullptr;
            wake_.wait(g, [this, &q] { return stopping_ || (q = next_lane()) != nullptr; });
            if (stopping_) return;
            e = std::move(q->front());
            q->pop_front();
            ++running_[std::size_t(e.lane)];
            ++busy_;
        }
        try {
            e.job->run();
        } catch (...) {
            e.job->error = std::current_exception();
        }
        bool held_back;
        {
            std::lock_guard g(lock_);
            --busy_;
            --running_[std::size_t(e.lane)];
            // This thread takes the next job itself; where another lane's job that the bounds
            // held back may start now as well, a waiting thread gets it.
            held_back = e.lane != disk_lane::open && startable() > 1;
        }
        if (held_back) wake_.notify_one();
        // A posted call must be copyable; the job travels in a shared pointer.
        std::shared_ptr<disk_job> done(std::move(e.job));
        e.loop->post([done] { done->complete(); });
    }
}

}  // namespace vitrine::web
