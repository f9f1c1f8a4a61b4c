// Files opened during one turn of an event loop, shared by the requests of that turn: one open
// and fstat (and, for a small file, one read) serve every request of the turn for the same
// path. Nothing outlives the turn, so a file changed on disk is seen by the next one as it is.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "web/handler/response.hpp"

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

// Exactly n bytes of the file from offset, or null. The storage is this thread's, used again
// for the next read once no answer holds it any more.
std::shared_ptr<const std::string> read_exactly(int fd, std::uint64_t offset, std::size_t n);

// Opens a regular file or a folder, following links. Anything else (a FIFO, a device) counts as
// absent rather than served, and is never waited on. A folder is opened afresh on every call,
// since reading it moves its descriptor's position; off an event loop, so is everything. A small
// file that cannot be read is said on standard error, and then sent from the file as a large one is.
opened_file open_file(std::string_view path);

}  // namespace vitrine::web
