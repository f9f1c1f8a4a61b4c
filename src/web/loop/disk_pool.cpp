// The disk pool: a queue under one lock, threads that take from it in order, and completions
// posted to the loops by their eventfds.
#include "web/loop/disk_pool.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "web/loop/event_loop.hpp"

namespace vitrine::web {

disk_pool::disk_pool(unsigned threads, std::size_t max_queued, unsigned max_scans)
    : max_threads_(threads), max_queued_(max_queued), max_scans_(max_scans && max_scans < threads ? max_scans : threads) {
    threads_.reserve(threads);
}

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
    {
        std::lock_guard g(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

// Queued jobs a thread could take now.
std::size_t disk_pool::startable() const {
    const std::size_t scans = std::min<std::size_t>(scans_.size(), max_scans_ - running_scans_);
    return queue_.size() + scans;
}

bool disk_pool::submit(event_loop& loop, std::unique_ptr<disk_job> job, disk_lane lane) {
    bool wake;
    {
        std::lock_guard g(lock_);
        const bool scan = lane == disk_lane::scan;
        auto& q = scan ? scans_ : queue_;
        if (stopping_ || q.size() >= max_queued_) return false;
        q.push_back({&loop, std::move(job), submitted_++, scan});
        if (startable() > threads_.size() - busy_ && threads_.size() < max_threads_) {
            try {
                start_thread();
            } catch (const std::system_error&) {
                // No thread to be had: the ones there are take it, or, with none, nobody.
                if (threads_.empty()) {
                    q.pop_back();
                    return false;
                }
            }
        }
        // A scan the bound holds back waits for a running one to end, not for a thread.
        wake = !scan || scan_may_start();
    }
    if (wake) wake_.notify_one();
    return true;
}

std::size_t disk_pool::queued() const {
    std::lock_guard g(lock_);
    return queue_.size() + scans_.size();
}

std::size_t disk_pool::queued(disk_lane lane) const {
    std::lock_guard g(lock_);
    return lane == disk_lane::scan ? scans_.size() : queue_.size();
}

std::size_t disk_pool::threads() const {
    std::lock_guard g(lock_);
    return threads_.size();
}

void disk_pool::work() {
    // Below the loops: a cached answer does not wait behind the copies of cold files that the
    // pool's threads make, when the CPU is busy. Nice is a thread's own on Linux.
    ::setpriority(PRIO_PROCESS, id_t(::gettid()), 10);
    for (;;) {
        entry e;
        {
            std::unique_lock g(lock_);
            wake_.wait(g, [this] { return stopping_ || !queue_.empty() || scan_may_start(); });
            if (stopping_) return;
            // The older of the two lanes' first jobs, as long as a scan may start.
            auto& q = scan_may_start() && (queue_.empty() || scans_.front().order < queue_.front().order) ? scans_ : queue_;
            e = std::move(q.front());
            q.pop_front();
            if (e.scan) ++running_scans_;
            ++busy_;
        }
        try {
            e.job->run();
        } catch (...) {
            e.job->error = std::current_exception();
        }
        bool scan_next;
        {
            std::lock_guard g(lock_);
            --busy_;
            if (e.scan) --running_scans_;
            // This thread takes the next job itself; only where that may be a wait's job, older
            // than the scan the bound held back, does a waiting thread get the scan.
            scan_next = e.scan && scan_may_start() && !queue_.empty();
        }
        if (scan_next) wake_.notify_one();
        // A posted call must be copyable; the job travels in a shared pointer.
        std::shared_ptr<disk_job> done(std::move(e.job));
        e.loop->post([done] { done->complete(); });
    }
}

namespace {

#ifndef SYS_cachestat
#define SYS_cachestat 451
#endif

struct cachestat_range {
    std::uint64_t off, len;
};
struct cachestat_counts {
    std::uint64_t nr_cache, nr_dirty, nr_writeback, nr_evicted, nr_recently_evicted;
};

const std::uint64_t page_size = std::uint64_t(::sysconf(_SC_PAGESIZE));

// preadv2 called directly: the C library's wrapper is a cancellation point, which costs its
// bookkeeping on every call once the process has threads, and nothing here is ever cancelled.
ssize_t read_vector(int fd, const iovec* iov, std::uint64_t offset, int flags) {
    return ::syscall(SYS_preadv2, fd, iov, 1, long(offset), long(offset >> 32), flags);
}

// A byte of the page at offset, read only if cached: 1 cached, 0 not, -1 cannot tell.
int page_cached(int fd, std::uint64_t offset) {
    char byte;
    iovec iov{&byte, 1};
    ssize_t r;
    do r = read_vector(fd, &iov, offset, RWF_NOWAIT);
    while (r < 0 && errno == EINTR);
    if (r >= 0) return 1;
    return errno == EAGAIN ? 0 : -1;
}

}  // namespace

// One cachestat call: the count of cached pages in the range, whichever file system it is on
// (FUSE and NFS refuse RWF_NOWAIT). Where cachestat is missing (a kernel before 6.5) or refused
// (a seccomp filter older than the call, as systemd 252's @system-service), the range's first and
// last pages are read a byte each with RWF_NOWAIT; where that cannot tell either, the bytes count
// as not cached, so that the pool, not the loop, is the one that may wait.
bool pages_resident(int fd, std::uint64_t offset, std::uint64_t length) {
    if (length == 0) return true;
    const std::uint64_t first = offset / page_size, last = (offset + length - 1) / page_size;
    cachestat_range range{first * page_size, (last - first + 1) * page_size};
    cachestat_counts counts{};
    if (::syscall(SYS_cachestat, fd, &range, &counts, 0) == 0) return counts.nr_cache >= last - first + 1;
    return page_cached(fd, offset) == 1 && page_cached(fd, offset + length - 1) == 1;
}

ssize_t read_if_cached(int fd, char* buf, std::size_t n, std::uint64_t offset) {
    std::size_t got = 0;
    bool probed = false;
    while (got < n) {
        iovec iov{buf + got, n - got};
        const ssize_t r = read_vector(fd, &iov, offset + got, probed ? 0 : RWF_NOWAIT);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno == EAGAIN) return -2;
        if (r < 0 && errno == EOPNOTSUPP && !probed) {
            // A file system that cannot say per read: asked once for the whole range.
            if (!pages_resident(fd, offset + got, n - got)) return -2;
            probed = true;
            continue;
        }
        if (r < 0) return -1;
        if (r == 0) break;
        got += std::size_t(r);
        // A short read before the end may mean the rest is not cached: the next read says.
    }
    return ssize_t(got);
}

}  // namespace vitrine::web
