// A connection's work on the disk pool: its request's answer being made there, and its
// outbox's file bytes being sent from there (both may be out at once: the answers before a
// request that went to the pool leave meanwhile). The connection owns this; the jobs share
// their tasks with it, so that a connection that ends meanwhile is never reached by a
// completion, and a queued job of a connection that ends is dropped at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "web/fs/file_context.hpp"
#include "web/handler/handler.hpp"
#include "web/handler/request.hpp"
#include "web/handler/response.hpp"
#include "web/http1/session.hpp"
#include "web/loop/disk_pool.hpp"

namespace vitrine::web::http1 {

// Runs the handler where req.files says: nothing when the answer was made, or the lane of the
// pool where it is to be made again, from the start (the contract in handler/handler.hpp).
// What the handler throws otherwise is said on standard error and answered 500.
std::optional<disk_lane> run_handler(const handler& h, response& res, const request& req);

class disk_jobs {
public:
    // Told on the loop when a job has come back.
    class client {
    public:
        virtual void disk_returned() = 0;

    protected:
        ~client() = default;
    };

    // Where each of the two stands: none out, one queued or running, or one back whose outcome
    // is still to be taken.
    enum class state : unsigned char { none, out, back };

    disk_jobs(file_context& files, event_loop& loop, client& c) : files_(files), loop_(loop), client_(c) {}
    disk_jobs(const disk_jobs&) = delete;
    disk_jobs& operator=(const disk_jobs&) = delete;
    ~disk_jobs();

    state answering() const { return answering_; }
    state sending() const { return sending_; }
    bool out() const { return answering_ == state::out || sending_ == state::out; }

    // Hands the request to the pool's lane, to be answered by h there; false when the lane
    // takes no more.
    bool answer(const handler& h, const request& req, const action& a, disk_lane lane);
    // The answer made on the pool, once back: its response to move out, its action and target.
    response& answer_made();
    const action& answer_action() const;
    const std::string& answer_target() const;
    // The answer has been taken: none is out any more.
    void answer_taken() {
        answer_.reset();
        answering_ = state::none;
    }
    // The target of the request being answered, for a stop's report.
    const std::string* answer_pending() const;

    // Sends length bytes of file from offset on the socket sock from the pool (on the wait
    // lane); false when the lane takes no more.
    bool send(std::shared_ptr<const file_handle> file, std::uint64_t offset, std::uint64_t length, int sock);
    struct sent {
        std::uint64_t bytes = 0;
        bool blocked = false;  // the socket took no more
        bool failed = false;   // an error, or a file that shrank under its promised length
    };
    // What the send that came back did; none is out any more.
    sent take_sent();

    // As the connection goes: a queued job is dropped at once, with what it holds; a running
    // one is abandoned, to be let go as it returns. pool_alive: false once the pool has gone
    // (the loop's end), when nothing is queued. True when the socket went to a running send,
    // which closes it as it returns (until then its number is not free for another connection
    // to take, and these bytes could reach that one's peer).
    bool forget(bool pool_alive);

    struct task;

private:
    struct answer_job;
    struct send_job;
    std::shared_ptr<task> new_task();
    bool submit_answer(disk_lane lane);
    static void returned(task& t, const std::exception_ptr& error);

    file_context& files_;
    event_loop& loop_;
    client& client_;
    std::shared_ptr<task> answer_;
    std::shared_ptr<task> send_;
    state answering_ = state::none, sending_ = state::none;
};

}  // namespace vitrine::web::http1
