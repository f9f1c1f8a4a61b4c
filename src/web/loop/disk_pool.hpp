// Work that may wait for the disk (opening a file, reading it, scanning a folder), done on a
// small bounded pool of threads while the event loops go on; each job completes on the loop
// that gave it, as a call posted to it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vitrine::web {

class event_loop;

// A job owns everything it works on: nothing of a loop's scratch reaches a pool thread.
class disk_job {
public:
    virtual ~disk_job() = default;
    // On a pool thread; may wait for the disk. What it throws is kept in `error`.
    virtual void run() = 0;
    // Then on the loop that submitted it.
    virtual void complete() = 0;

    std::exception_ptr error;
};

// The lanes jobs wait in, each with its own bound. open: a request whose opens and attribute
// calls may wait (a FUSE or network file system's), whose reads may not; it never waits behind
// cold reads, since some threads are kept for it. wait: work that may wait for the disk's data.
// scan: a folder's scan, which works for long on the CPU as well as the disk (thousands of
// names sorted, written out), with fewer of them running at once than the pool has threads,
// so that many scans together take turns on a few threads, as they would on the loops, instead
// of sharing the cores among all the pool's.
enum class disk_lane : unsigned char { open, wait, scan };
inline constexpr std::size_t disk_lanes = 3;

// A queued job, to cancel it by; false when the pool refused the job.
struct disk_ticket {
    std::uint64_t order = 0;
    disk_lane lane = disk_lane::wait;
    explicit operator bool() const { return order != 0; }
};

class disk_pool {
public:
    // threads: how many jobs wait for the disk at once; max_queued: how many more of each lane
    // may wait for a thread before submit refuses (a flood of listings leaves the room of cold
    // files' jobs alone); max_scans: how many of the running jobs may be scans
    // (0: as many as there are threads). An eighth of the threads (none of fewer than eight)
    // take open jobs alone, at the loops' priority (the others run at nice 10, below the loops,
    // so that their copies of cold files do not hold the cached answers). A thread starts only when a
    // job finds none idle: no thread is made for a disk that never waits (a process of one loop
    // then stays single-threaded, whose system calls cost less).
    disk_pool(unsigned threads, std::size_t max_queued, unsigned max_scans = 0);
    // Waits for the jobs that are running; those still queued are dropped, never completed.
    ~disk_pool();
    disk_pool(const disk_pool&) = delete;
    disk_pool& operator=(const disk_pool&) = delete;

    // Queues the job, whose completion is posted to loop. Refused (and the job dropped) when
    // max_queued jobs of its lane wait already.
    disk_ticket submit(event_loop& loop, std::unique_ptr<disk_job> job, disk_lane lane = disk_lane::wait);
    // Drops the job if it still waits for a thread: true, and it is gone (never completed, its
    // room in the lane free); false when it runs or has run, and it completes as usual.
    bool cancel(const disk_ticket& ticket);
    // Jobs waiting for a thread, in every lane or in one.
    std::size_t queued() const;
    std::size_t queued(disk_lane lane) const;
    std::size_t threads() const;
    // Whether the caller is one of a pool's threads.
    static bool on_pool_thread();
    // For what may outlive the pool (a file let go after it, its last close meant for it): empty
    // once the pool has begun to go.
    std::weak_ptr<disk_pool* const> lifetime() const { return self_; }

private:
    struct entry {
        event_loop* loop;
        std::unique_ptr<disk_job> job;
        std::uint64_t order = 0;  // of submission, so that the lanes are taken from in turn
        disk_lane lane = disk_lane::wait;
    };
    void work(bool opener);
    void start_thread(bool opener);
    // Under the lock: the lane whose first job starts next, if any may.
    std::deque<entry>* next_lane();
    bool may_start(std::size_t lane) const;
    std::size_t startable() const;

    unsigned max_threads_;
    std::size_t max_queued_;
    unsigned max_scans_;
    unsigned max_openers_;  // threads that take open jobs alone
    unsigned openers_ = 0;
    std::size_t busy_ = 0;  // other threads running a job; the others wait for one, or are starting to
    std::size_t busy_openers_ = 0;
    mutable std::mutex lock_;
    std::condition_variable wake_, wake_openers_;
    std::deque<entry> lanes_[disk_lanes];
    unsigned running_[disk_lanes] = {};
    std::uint64_t submitted_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
    std::shared_ptr<disk_pool* const> self_ = std::make_shared<disk_pool* const>(this);
};

}  // namespace vitrine::web
