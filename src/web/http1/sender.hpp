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

// Bytes to send, or a range of an open file.
struct segment {
    std::string_view bytes;
    const file_piece* file = nullptr;  // when set, the bytes are the file's
};

// yielded: the budget is spent while the socket would take more; the caller gives way to
// others and goes on in a later turn.
enum class send_result { done, blocked, yielded, failed };

// Where a send has got to: the first segment not wholly sent and how much of it went.
struct send_position {
    std::size_t next = 0;
    std::uint64_t offset = 0;
};

// Sends from `at` on until everything went, the socket takes no more, `budget` bytes went, or
// it fails; the budget goes down by what went. A file that ends early (it shrank) fails: its
// length is promised.
send_result send_segments(int fd, std::span<const segment> segs, send_position& at, std::uint64_t& budget);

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
