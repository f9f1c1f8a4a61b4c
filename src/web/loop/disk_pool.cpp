// The disk pool: a queue under one lock, threads that take from it in order, and completions
// posted to the loops by their eventfds.
#include "web/loop/disk_pool.hpp"

#include <utility>

#include "web/loop/event_loop.hpp"

namespace vitrine::web {

disk_pool::disk_pool(unsigned threads, std::size_t max_queued) : max_queued_(max_queued) {
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

disk_pool::~disk_pool() {
    {
        std::lock_guard g(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

bool disk_pool::submit(event_loop& loop, std::unique_ptr<disk_job> job) {
    {
        std::lock_guard g(lock_);
        if (stopping_ || queue_.size() >= max_queued_) return false;
        queue_.push_back({&loop, std::move(job)});
    }
    wake_.notify_one();
    return true;
}

std::size_t disk_pool::queued() const {
    std::lock_guard g(lock_);
    return queue_.size();
}

void disk_pool::work() {
    for (;;) {
        entry e;
        {
            std::unique_lock g(lock_);
            wake_.wait(g, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            e = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            e.job->run();
        } catch (...) {
            e.job->error = std::current_exception();
        }
        // A posted call must be copyable; the job travels in a shared pointer.
        std::shared_ptr<disk_job> done(std::move(e.job));
        e.loop->post([done] { done->complete(); });
    }
}

}  // namespace vitrine::web
