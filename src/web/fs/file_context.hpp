// What a request carries to reach the disk: where work that would wait goes, the files its
// loop opened in the current turn (turn_files.hpp), and the buffers its answers are read into.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "web/fs/dir.hpp"
#include "web/fs/file_handle.hpp"
#include "web/fs/opened_file.hpp"
#include "web/fs/turn_files.hpp"
#include "web/loop/disk_pool.hpp"

namespace vitrine::web {

struct read_result {
    std::string bytes;      // fewer than asked for only at the file's end
    std::error_code error;  // why the file could not be read; bytes are then empty
};

class event_loop;

// How the work on files of a context may wait for the disk.
enum class disk_policy : unsigned char {
    block,        // it waits where it must (a pool job, tests, fuzzing, benchmarks)
    probe,        // on a loop: what needs no wait is done here, the rest goes to the pool
    always_pool,  // on a loop: every open, read and scan goes to the pool, cached or not
};

// Thrown where a request served on an event loop would have to wait for the disk, once the
// context has noted where it must go on (take_need()): the connection then runs its handler again,
// whole, on that lane of the disk pool. Whatever the first run wrote into its response is
// dropped. The handler's side of this is said in handler/handler.hpp.
struct disk_wait {};

class file_context {
public:
    // An event loop's, sharing what the loop's turn opened (turn). pool: where work that would
    // wait goes (none: it is done here, waiting if it must, whatever the policy).
    // pool_listings: the memory the pool's jobs take for their listings (none: fresh each time).
    static file_context on_loop(event_loop& loop, turn_files& turn, disk_pool* pool, disk_policy policy,
                                dir_memory_shelf* pool_listings = nullptr) {
        return file_context(&loop, &turn, pool, pool ? policy : disk_policy::block, pool_listings, lane_none, nullptr);
    }
    // A request answered on the pool's lane `lane`, for the loop whose files are `of`: nothing
    // is shared with a turn. On the open lane opens may wait and reads may not; a scan waits
    // only on the scan lane. Its listings use memory from the loop's shelf, given back when it goes.
    static file_context for_job(disk_lane lane, const file_context& of) {
        return file_context(of.loop_, nullptr, of.pool_, disk_policy::block, of.pool_listings_, int(lane), of.closes_by_);
    }
    // Plain callers (tests, fuzzing, benchmarks, a handler called off any loop): everything is
    // done here, waiting if it must; one of these per thread.
    static file_context& plain();

    file_context(const file_context&) = delete;
    file_context& operator=(const file_context&) = delete;
    ~file_context();

    disk_pool* pool() const { return pool_; }
    disk_policy policy() const { return policy_; }

    // Where the handler that just ran must go on: nowhere (it is answered), or a lane of the
    // pool; asking clears it. The one way a context says "this would wait".
    std::optional<disk_lane> take_need() { return std::exchange(need_, std::nullopt); }

    // Jobs of this loop's on the pool, for whoever runs the loop step by step.
    std::size_t jobs_out = 0;

    // Opens a regular file or a folder, following links; on a loop a file is shared with the
    // rest of the turn. Anything else (a FIFO, a device) counts as absent rather than served, and
    // is never waited on. A folder is opened afresh on every call, since reading it moves its
    // descriptor's position. A small file that cannot be read is said on standard error, and
    // then sent from the file as a large one is. Throws disk_wait where the open would wait.
    opened_file open(std::string_view path);
    // Up to n bytes of the file from offset, fewer only at the file's end; throws disk_wait
    // where they are not ready in memory.
    read_result read_at(const file_handle& file, std::uint64_t offset, std::size_t n);
    // Exactly n bytes of the file from offset, or null, in a buffer used again for the next
    // read once no answer holds it any more, and handed out only once this read filled it.
    std::shared_ptr<const std::string> read_exactly(const file_handle& file, std::uint64_t offset, std::size_t n);
    // A folder's listing, or nothing where the scan must leave the loop (a scan cannot tell
    // beforehand whether it will wait): the handler then returns at once, to be run again on
    // the pool's scan lane (a return, not a disk_wait: a throw costs more than the scan of a
    // small folder). An open folder that was scanned lately, small and unchanged since, is
    // scanned on the loop (recent_scans.hpp); by path, a scan always leaves it.
    std::optional<dir_listing> scan(const opened_file& folder);
    std::optional<dir_listing> scan(const std::string& path);
    // format_http_date, kept for the next answer of the same time.
    const std::string& date_text(std::time_t t);

private:
    static constexpr int lane_none = -1;
    class closer;
    file_context(event_loop* loop, turn_files* turn, disk_pool* pool, disk_policy policy,
                 dir_memory_shelf* pool_listings, int lane, const closer* closes_by);

    // Notes the lane and throws.
    [[noreturn]] void wait_on(disk_lane lane);
    bool scan_here(bool known_small = false);
    opened_file open_here(std::string_view path);
    std::shared_ptr<const std::string> read_whole(const file_handle& file, std::size_t size, std::string_view path);
    ssize_t read_here(const file_handle& file, char* buf, std::size_t n, std::uint64_t offset);
    std::shared_ptr<std::string> whole_file_buffer(std::size_t n);
    dir_memory& listings();

    event_loop* loop_;
    disk_pool* pool_;
    dir_memory_shelf* pool_listings_;
    disk_policy policy_;
    int lane_;  // a job's lane; lane_none on a loop and for plain callers
    std::optional<disk_lane> need_;
    turn_files* turn_;  // on a loop only
    std::unique_ptr<closer> closer_;  // on a loop with a pool: last closes that may wait go there
    const closer* closes_by_ = nullptr;  // the closer of this context's files
    std::unique_ptr<dir_memory> own_listings_;
    std::shared_ptr<std::string> spare_;
    static constexpr std::size_t max_whole_spares = 8;
    std::vector<std::shared_ptr<std::string>> whole_spares_;
    std::time_t date_time_ = 0;
    std::string date_text_;
};

}  // namespace vitrine::web
