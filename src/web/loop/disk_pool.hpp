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

class disk_pool {
public:
    // threads: how many jobs wait for the disk at once; max_queued: how many more may wait
    // for a thread before submit refuses. A thread starts only when a job finds none idle: no
    // thread is made for a disk that never waits (a process of one loop then stays single-
    // threaded, whose system calls cost less).
    disk_pool(unsigned threads, std::size_t max_queued);
    // Waits for the jobs that are running; those still queued are dropped, never completed.
    ~disk_pool();
    disk_pool(const disk_pool&) = delete;
    disk_pool& operator=(const disk_pool&) = delete;

    // From a loop's thread: queues the job, whose completion is posted to loop. False (and the
    // job is dropped) when max_queued jobs wait already.
    bool submit(event_loop& loop, std::unique_ptr<disk_job> job);
    std::size_t queued() const;
    std::size_t threads() const;

private:
    struct entry {
        event_loop* loop;
        std::unique_ptr<disk_job> job;
    };
    void work();
    void start_thread();

    unsigned max_threads_;
    std::size_t max_queued_;
    std::size_t idle_ = 0;  // threads waiting for a job
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::deque<entry> queue_;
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
