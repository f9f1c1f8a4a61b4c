// Work that may wait for the disk (opening a file, reading it, scanning a folder), done on a
// small bounded pool of threads while the event loops go on; each job completes on the loop
// that gave it, as a call posted to it.
#pragma once

#include <sys/types.h>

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

// A scan works for long on the CPU as well as the disk (a folder of thousands of names sorted,
// written out): scans get a lane of their own, with fewer of them running at once than the pool
// has threads, so that many scans together take turns on a few threads, as they would on the
// loops, instead of sharing the cores among all the pool's.
enum class disk_lane { wait, scan };

class disk_pool {
public:
    // threads: how many jobs wait for the disk at once; max_queued: how many more of each lane
    // may wait for a thread before submit refuses (a flood of listings leaves the room of cold
    // files' jobs alone); max_scans: how many of the running jobs may be scans
    // (0: as many as there are threads). A thread starts only when a job finds none idle: no
    // thread is made for a disk that never waits (a process of one loop then stays single-
    // threaded, whose system calls cost less).
    disk_pool(unsigned threads, std::size_t max_queued, unsigned max_scans = 0);
    // Waits for the jobs that are running; those still queued are dropped, never completed.
    ~disk_pool();
    disk_pool(const disk_pool&) = delete;
    disk_pool& operator=(const disk_pool&) = delete;

    // From a loop's thread: queues the job, whose completion is posted to loop. False (and the
    // job is dropped) when max_queued jobs of its lane wait already.
    bool submit(event_loop& loop, std::unique_ptr<disk_job> job, disk_lane lane = disk_lane::wait);
    // Jobs waiting for a thread, in both lanes or in one.
    std::size_t queued() const;
    std::size_t queued(disk_lane lane) const;
    std::size_t threads() const;

private:
    struct entry {
        event_loop* loop;
        std::unique_ptr<disk_job> job;
        std::uint64_t order = 0;  // of submission, so that the lanes are taken from in turn
        bool scan = false;
    };
    void work();
    void start_thread();
    // Under the lock.
    bool scan_may_start() const { return !scans_.empty() && running_scans_ < max_scans_; }
    std::size_t startable() const;

    unsigned max_threads_;
    std::size_t max_queued_;
    unsigned max_scans_;
    std::size_t busy_ = 0;  // threads running a job; the others wait for one, or are starting to
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::deque<entry> queue_;
    std::deque<entry> scans_;
    unsigned running_scans_ = 0;
    std::uint64_t submitted_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace vitrine::web

namespace vitrine::web {

// Whether every page of the file's bytes [offset, offset + length) is in the page cache, so
// that reading or sending them will not wait for the disk; false where the system cannot tell.
bool pages_resident(int fd, std::uint64_t offset, std::uint64_t length);

// Reads up to n bytes at offset into buf only if that needs no wait for the disk: the bytes
// read (fewer only at the file's end), -1 with errno set when the file cannot be read, or
// -2 when the read would have to wait.
ssize_t read_if_cached(int fd, char* buf, std::size_t n, std::uint64_t offset);

}  // namespace vitrine::web
