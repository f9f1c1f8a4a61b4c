// Sending answers: runs of bytes by one gathering sendmsg, ranges of files by sendfile, as far
// as the socket takes them; and what an answer keeps of its own while it waits for the socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "web/handler/response.hpp"

namespace vitrine::web::http1 {

// The runs of bytes one sendmsg takes; more wait for the next.
constexpr std::size_t send_vectors = 64;

// Bytes to send, or a range of an open file.
struct segment {
    std::string_view bytes;
    const file_piece* file = nullptr;  // when set, the bytes are the file's
};

// yielded: the budget is spent while the socket would take more; the caller gives way to
// others and goes on in a later turn. disk: the file's next bytes are not in memory (see
// disk_probe).
enum class send_result { done, blocked, yielded, failed, disk };

// For files whose pages may not be in memory: each sendfile covers at most `window` bytes that
// the page cache holds read in whole (or the `trusted` bytes the caller vouches for), so that
// the loop never waits for the disk; bytes that are not known to be there (pages_ready) stop
// the send with send_result::disk, for the caller to have them sent off the loop. always:
// nothing counts as cached unless trusted.
struct disk_probe {
    std::uint64_t window = 0;
    std::uint64_t trusted = 0;
    bool always = false;
};

// Where a send has got to: the first segment not wholly sent and how much of it went.
struct send_position {
    std::size_t next = 0;
    std::uint64_t offset = 0;
};

// Sends from `at` on until everything went, the socket takes no more, `budget` bytes went, or
// it fails; the budget goes down by what went. A file that ends early (it shrank) fails: its
// length is promised. probe: files are checked as disk_probe says; none, they are sent as they
// are.
send_result send_segments(int fd, std::span<const segment> segs, send_position& at, std::uint64_t& budget,
                          disk_probe* probe = nullptr);

// Answers that wait for the socket, with everything their bytes lie in: the responses (their
// bodies), the heads, and the segments still to send.
struct outbox {
    std::vector<response> answers;
    std::vector<std::string> heads;
    std::vector<segment> segs;
    send_position at;
    bool keep = true;     // the conversation goes on once all is sent
    std::string target;   // of the last request answered here, for a stop's report
};

}  // namespace vitrine::web::http1
