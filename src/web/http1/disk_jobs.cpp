// The jobs a connection hands the disk pool, and what comes back of them.
#include "web/http1/disk_jobs.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <span>

#include "web/handler/errors.hpp"
#include "web/http1/sender.hpp"
#include "web/loop/event_loop.hpp"
#include "web/text/log.hpp"

namespace vitrine::web::http1 {

std::optional<disk_lane> run_handler(const handler& h, response& res, const request& req) {
    req.files->take_need();  // nothing of an earlier handler's, whatever it threw
    try {
        h(res, req);
        if (auto lane = req.files->take_need()) {
            res.reset();
            return lane;
        }
        res.finish();
        return std::nullopt;
    } catch (const disk_wait&) {
        res.reset();
        return req.files->take_need().value_or(disk_lane::wait);
    } catch (const std::exception& e) {
        log_limited("handler failed", log_level::error,
                    "the handler of " + req.target + " failed: " + e.what() + "; answered 500");
    } catch (...) {
        log_limited("handler failed", log_level::error, "the handler of " + req.target + " failed; answered 500");
    }
    req.files->take_need();
    res.reset();
    error(res, internal_error);
    return std::nullopt;
}

// Shared by the connection's disk_jobs and its job. The job owns the request's copy and the
// answer while it runs.
struct disk_jobs::task {
    disk_jobs* owner = nullptr;  // null once the connection is gone
    file_context* files = nullptr;  // the loop's
    disk_ticket ticket;
    bool finished = false;
    // An answer: made on `lane`; next, where the handler must go on when that lane cannot
    // make it (a read that would wait on the open lane, a scan on the wait lane).
    const handler* h = nullptr;
    disk_lane lane = disk_lane::wait;
    std::optional<disk_lane> next;
    request req;
    response res;
    action a;
    // A send: the connection's socket, which stays open while the job may use it; owned here
    // once the connection has gone while the job ran.
    std::shared_ptr<const file_handle> file;
    std::uint64_t offset = 0, length = 0;
    int sock = -1;
    bool owns_sock = false;
    sent outcome;
    ~task() {
        if (owns_sock) ::close(sock);
    }
};

// The handler, run again where it may wait as far as its lane allows.
struct disk_jobs::answer_job final : disk_job {
    std::shared_ptr<task> t;
    void run() override {
        file_context here = file_context::for_job(t->lane, *t->files);
        t->req.files = &here;
        t->next = run_handler(*t->h, t->res, t->req);
        t->req.files = &file_context::plain();
        // Each lane sends a request only to a later one: none can come back.
        if (t->next && *t->next <= t->lane) {
            t->next.reset();
            web::error(t->res, internal_error);
        }
    }
    void complete() override { returned(*t, error); }
};

// The file's bytes that are not in memory, sent by sendfile from the pool, where waiting for
// the disk stops no one: one copy, as the loop's own sendfile makes, by the same sender. The
// socket stays non-blocking, so a full one ends the job rather than holding a thread.
struct disk_jobs::send_job final : disk_job {
    std::shared_ptr<task> t;
    void run() override {
        // A file sent from here is read from the disk in order: twice the usual read-ahead
        // keeps twice as many reads in flight for it, while this window is sent.
        ::posix_fadvise(t->file->fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
        const file_piece piece{t->file, t->offset, t->length};
        const segment seg{{}, &piece};
        send_position at;
        std::uint64_t budget = t->length;
        const send_result r = send_segments(t->sock, std::span(&seg, 1), at, budget);
        t->outcome = {at.next ? t->length : at.offset, r == send_result::blocked, r == send_result::failed};
    }
    void complete() override { returned(*t, error); }
};

disk_jobs::~disk_jobs() { forget(false); }

std::shared_ptr<disk_jobs::task> disk_jobs::new_task() {
    auto t = std::make_shared<task>();
    t->owner = this;
    t->files = &files_;
    return t;
}

bool disk_jobs::submit_answer(disk_lane lane) {
    task& t = *answer_;
    t.lane = lane;
    t.next.reset();
    t.res.reset();
    auto job = std::make_unique<answer_job>();
    job->t = answer_;
    disk_pool* pool = files_.pool();
    t.ticket = pool ? pool->submit(loop_, std::move(job), lane) : disk_ticket{};
    t.finished = !t.ticket;
    answering_ = t.ticket ? state::out : state::back;
    if (t.ticket) ++files_.jobs_out;
    return bool(t.ticket);
}

bool disk_jobs::answer(const handler& h, const request& req, const action& a, disk_lane lane) {
    answer_ = new_task();
    answer_->h = &h;
    answer_->req = req;
    answer_->req.files = &file_context::plain();
    answer_->a = a;
    if (submit_answer(lane)) return true;
    answer_.reset();
    answering_ = state::none;
    return false;
}

response& disk_jobs::answer_made() { return answer_->res; }
const action& disk_jobs::answer_action() const { return answer_->a; }
const std::string& disk_jobs::answer_target() const { return answer_->req.target; }
const std::string* disk_jobs::answer_pending() const {
    return answering() == state::out ? &answer_->req.target : nullptr;
}

bool disk_jobs::send(std::shared_ptr<const file_handle> file, std::uint64_t offset, std::uint64_t length, int sock) {
    auto t = new_task();
    t->file = std::move(file);
    t->offset = offset;
    t->length = length;
    t->sock = sock;
    auto job = std::make_unique<send_job>();
    job->t = t;
    t->ticket = files_.pool()->submit(loop_, std::move(job));
    if (!t->ticket) return false;
    send_ = std::move(t);
    sending_ = state::out;
    ++files_.jobs_out;
    return true;
}

disk_jobs::sent disk_jobs::take_sent() {
    const sent s = send_->outcome;
    send_.reset();
    sending_ = state::none;
    return s;
}

bool disk_jobs::forget(bool pool_alive) {
    disk_pool* pool = pool_alive ? files_.pool() : nullptr;
    const auto drop = [&](std::shared_ptr<task>& t) {
        if (!t || t->finished) return false;
        if (pool && pool->cancel(t->ticket)) {
            t->finished = true;
            --files_.jobs_out;
            return false;
        }
        t->owner = nullptr;
        return true;
    };
    drop(answer_);
    answer_.reset();
    const bool handed = drop(send_);
    if (handed) {
        ::shutdown(send_->sock, SHUT_RDWR);
        send_->owns_sock = true;
    }
    send_.reset();
    answering_ = sending_ = state::none;
    return handed;
}

// A job that threw past its own handling (memory ran out, say) left a half-made answer: a 500
// goes instead, and a send counts as failed. An answer its lane could not make goes to the lane
// that can, or is a 503 when that one takes no more.
void disk_jobs::returned(task& t, const std::exception_ptr& error) {
    t.finished = true;
    --t.files->jobs_out;
    if (error) {
        log_limited("disk job failed", log_level::error,
                    std::string("a disk job failed for ") + (t.h ? t.req.target : std::string("a send")) +
                        (t.h ? "; answered 500" : "; the connection was closed"));
        t.next.reset();
        t.outcome.failed = true;
        t.res.reset();
        web::error(t.res, internal_error);
    }
    disk_jobs* self = t.owner;
    if (!self) return;
    if (&t == self->send_.get()) self->sending_ = state::back;
    if (&t == self->answer_.get()) {
        self->answering_ = state::back;
        if (t.next && !self->submit_answer(*t.next)) {
            t.res.reset();
            web::error(t.res, unavailable);
            t.res.set("Retry-After", "1");
        }
    }
    if (t.finished) self->client_.disk_returned();
}

}  // namespace vitrine::web::http1
