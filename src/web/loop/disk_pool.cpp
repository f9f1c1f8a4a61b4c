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
      max_openers_(kept_for_opens(threads)) {
    threads_.reserve(threads);
}

bool disk_pool::on_pool_thread() { return pool_thread; }

// Under the lock. The thread takes no signal: a SIGTERM meant for the loops' signalfd must not
// find one of it and end the process.
void disk_pool::start_thread(bool opener) {
    sigset_t all, before;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &before);
    try {
        threads_.emplace_back([this, opener] { work(opener); });
        openers_ += opener;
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
    wake_openers_.notify_all();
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
    return lane != std::size_t(disk_lane::scan) || running_[lane] < max_scans_;
}

// The oldest first job of the lanes that may start one.
std::deque<disk_pool::entry>* disk_pool::next_lane() {
    std::deque<entry>* best = nullptr;
    for (std::size_t i = 0; i < disk_lanes; ++i)
        if (may_start(i) && (!best || lanes_[i].front().order < best->front().order)) best = &lanes_[i];
    return best;
}

// Queued jobs the threads that take every lane could take now, within the bounds.
std::size_t disk_pool::startable() const {
    const unsigned running_scans = running_[std::size_t(disk_lane::scan)];
    const std::size_t scan_room = running_scans < max_scans_ ? max_scans_ - running_scans : 0;
    return lanes_[std::size_t(disk_lane::open)].size() + lanes_[std::size_t(disk_lane::wait)].size() +
           std::min(lanes_[std::size_t(disk_lane::scan)].size(), scan_room);
}

disk_ticket disk_pool::submit(event_loop& loop, std::unique_ptr<disk_job> job, disk_lane lane) {
    disk_ticket ticket;
    bool wake, wake_opener;
    {
        std::lock_guard g(lock_);
        auto& q = lanes_[std::size_t(lane)];
        if (stopping_ || q.size() >= max_queued_) return {};
        ticket = {++submitted_, lane};
        q.push_back({&loop, std::move(job), ticket.order, lane});
        // An open job goes to an idle opener, or a new one; where there is none to be had, the
        // other threads take it as well.
        const bool open = lane == disk_lane::open;
        const std::size_t others = threads_.size() - openers_;
        const bool opener_takes = open && openers_ - busy_openers_ >= q.size();
        const bool want_opener = open && !opener_takes && openers_ < max_openers_;
        const bool want_other =
            !opener_takes && !want_opener && startable() > others - busy_ && others < max_threads_ - max_openers_;
        if (want_opener || want_other) {
            try {
                start_thread(want_opener);
            } catch (const std::system_error&) {
                // No thread to be had: the ones there are take it, or, with none, nobody.
                if (threads_.empty()) {
                    q.pop_back();
                    return {};
                }
            }
        }
        // A job the bounds hold back waits for a running one to end, not for a thread.
        wake_opener = open && openers_ > 0;
        wake = may_start(std::size_t(lane)) && !opener_takes;
    }
    if (wake_opener) wake_openers_.notify_one();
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

void disk_pool::work(bool opener) {
    pool_thread = true;
    // Below the loops: a cached answer does not wait behind the copies of cold files that the
    // pool's threads make, when the CPU is busy. Nice is a thread's own on Linux. An opener
    // stays at the loops' own: what it opens is a cached file's answer, often.
    if (!opener) ::setpriority(PRIO_PROCESS, id_t(::gettid()), 10);
    auto& open_lane = lanes_[std::size_t(disk_lane::open)];
    for (;;) {
        entry e;
        {
            std::unique_lock g(lock_);
            std::deque<entry>* q = nullptr;
            if (opener)
                wake_openers_.wait(g, [&] { return stopping_ || !(q = &open_lane)->empty(); });
            else
                wake_.wait(g, [this, &q] { return stopping_ || (q = next_lane()) != nullptr; });
            if (stopping_) return;
            e = std::move(q->front());
            q->pop_front();
            ++running_[std::size_t(e.lane)];
            ++(opener ? busy_openers_ : busy_);
        }
        try {
            e.job->run();
        } catch (...) {
            e.job->error = std::current_exception();
        }
        bool held_back;
        {
            std::lock_guard g(lock_);
            --(opener ? busy_openers_ : busy_);
            --running_[std::size_t(e.lane)];
            // This thread takes the next job itself; where a scan that the bound held back may
            // start now as well, a waiting thread gets it.
            held_back = e.lane == disk_lane::scan && startable() > 1;
        }
        if (held_back) wake_.notify_one();
        // A posted call must be copyable; the job travels in a shared pointer.
        std::shared_ptr<disk_job> done(std::move(e.job));
        e.loop->post([done] { done->complete(); });
    }
}

}  // namespace vitrine::web
