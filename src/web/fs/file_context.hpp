// Files opened during one turn of an event loop, shared by the requests of that turn: one open
// and fstat (and, for a small file, one read) serve every request of the turn for the same
// path. Nothing outlives the turn, so a file changed on disk is seen by the next one as it is.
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

namespace vitrine::web {

struct opened_file {
    std::shared_ptr<const file_handle> file;
    struct stat st {};
    std::error_code error;
    // The whole content of a regular file of at most small_file_bytes, read once.
    std::shared_ptr<const std::string> content;
};

// Files up to this size are read whole, to leave with their head in one send.
inline constexpr std::size_t small_file_bytes = 32 << 10;

struct read_result {
    std::string bytes;      // fewer than asked for only at the file's end
    std::error_code error;  // why the file could not be read; bytes are then empty
};

// n bytes of the file from offset.
read_result read_at(int fd, std::uint64_t offset, std::size_t n);

class event_loop;
class disk_pool;

// Thrown where a request served on an event loop would have to wait for the disk: the
// connection then runs its handler again, whole, on the disk pool, where waiting is allowed.
// Whatever the first run wrote into its response is dropped.
struct disk_wait {};

// The per-loop context of the work on files, handed to the requests of its loop with each one:
// where work that would wait for the disk goes, the files opened in the current turn, the
// buffer of a short range, the memory of finished listings and the last Last-Modified text.
// None of it holds anything a client sent; the table is cleared at the end of every turn.
class file_context {
public:
    // pool: where work that would wait for the disk goes (none: it is done on the loop, waiting
    // if it must); always_pooled: every open, read and send goes there, cached or not.
    // pool_listings: the memory the pool's jobs take for their listings (none: fresh each time).
    explicit file_context(event_loop& loop, disk_pool* pool = nullptr, bool always_pooled = false,
                          dir_memory_shelf* pool_listings = nullptr);
    // For one request answered on the disk pool, where waiting is allowed: nothing is shared
    // with a turn. Its listings, if it makes any, use memory taken from listings_from (given
    // back when the context goes), or fresh memory without one.
    explicit file_context(dir_memory_shelf* listings_from);
    file_context(const file_context&) = delete;
    file_context& operator=(const file_context&) = delete;
    ~file_context();

    disk_pool* pool() const { return pool_; }
    dir_memory_shelf* pool_listings() const { return pool_listings_; }
    bool always_pooled() const { return always_pooled_; }
    // For work that cannot tell beforehand whether it would wait (a folder's scan): true when
    // there is a pool to go to, and the handler then returns at once, to be run again there
    // (a return, not a disk_wait: a throw costs more than the scan of a small folder).
    bool leave_loop();
    // Whether the handler that just returned asked to leave the loop; asking again clears it.
    bool take_leaving() { return std::exchange(leaving_, false); }
    // Jobs of this loop's on the pool, for whoever runs the loop step by step.
    std::size_t jobs_out = 0;

    opened_file open(std::string_view path);
    // Up to n bytes into buf, fewer only at the file's end; -1 when the file cannot be read.
    // With a pool, throws disk_wait where the read would wait.
    ssize_t read_here(int fd, char* buf, std::size_t n, std::uint64_t offset);
    // Up to n bytes of the file from offset; throws disk_wait where they are not cached.
    read_result read_at(int fd, std::uint64_t offset, std::size_t n);
    // Exactly n bytes of the file from offset, or null, in a buffer used again for the next
    // read once no answer holds it any more, and handed out only once this read filled it.
    std::shared_ptr<const std::string> read_exactly(int fd, std::uint64_t offset, std::size_t n);
    // n bytes of room for a small file's whole content: a buffer that no answer holds any more
    // is used again, so that a file no larger than one read before costs neither an allocation
    // nor zeroing. Only the file's own bytes are ever handed out of it.
    std::shared_ptr<std::string> whole_file_buffer(std::size_t n);
    // format_http_date, kept for the next answer of the same time.
    const std::string& date_text(std::time_t t);
    dir_memory& listings() { return listings_ ? *listings_ : borrow_listings(); }

private:
    struct table;
    opened_file open_here(std::string_view path);
    dir_memory& borrow_listings();

    event_loop* loop_;
    disk_pool* pool_;
    dir_memory_shelf* pool_listings_ = nullptr;
    dir_memory_shelf* borrowed_from_ = nullptr;  // a pool job's: where its listings' memory goes back
    bool always_pooled_;
    bool leaving_ = false;
    std::unique_ptr<table> table_;
    std::unique_ptr<dir_memory> own_listings_;
    dir_memory* listings_ = nullptr;
    std::shared_ptr<std::string> spare_;
    static constexpr std::size_t max_whole_spares = 8;
    std::vector<std::shared_ptr<std::string>> whole_spares_;
    std::time_t date_time_ = 0;
    std::string date_text_;
};

// Up to n bytes of the file from offset; through the loop's files when there are any.
read_result read_at(file_context* files, int fd, std::uint64_t offset, std::size_t n);

// Exactly n bytes of the file from offset, or null; through the loop's files when there are any.
std::shared_ptr<const std::string> read_exactly(file_context* files, int fd, std::uint64_t offset, std::size_t n);

// Opens a regular file or a folder, following links; a file is shared with the rest of the
// turn through the loop's files when there are any. Anything else (a FIFO, a device) counts as
// absent rather than served, and is never waited on. A folder is opened afresh on every call,
// since reading it moves its descriptor's position; without the loop's files, so is everything. A small
// file that cannot be read is said on standard error, and then sent from the file as a large one is.
opened_file open_file(file_context* files, std::string_view path);

}  // namespace vitrine::web
