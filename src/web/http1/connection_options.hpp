// What bounds one connection: its session's limits, its time limits and its share of a turn.
// The server's options extend these, so that a connection reads the server's own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "web/http1/session.hpp"

namespace vitrine::web::http1 {

struct connection_options {
    // The head, a chunked body's size lines and trailer, the longest unread body that is
    // drained, and the answers still given after a graceful stop has begun.
    session_limits limits{};
    // Closing after an answer while the peer may still be sending: read and drop at most this
    // much for at most this long, so that the answer is not destroyed by a reset.
    std::size_t linger_bytes = 4 << 20;
    std::chrono::milliseconds linger_time{2000};
    std::size_t idle_storage = 4 << 10;  // per-connection buffers above this are freed after each answer
    // Time limits: a head must be whole within head_timeout of the connection's start or of the
    // answer before; a connection with no request under way closes after idle_timeout; a send
    // (or a request body's reading) that makes no progress for send_timeout ends the
    // connection. A download that keeps moving is never cut. A request body must be whole
    // within body_timeout of its head, however it trickles: it is answered 408 at the first
    // read after that, or ended by send_timeout if nothing comes.
    std::chrono::milliseconds head_timeout{60'000};
    std::chrono::milliseconds idle_timeout{75'000};
    std::chrono::milliseconds send_timeout{60'000};
    std::chrono::milliseconds body_timeout{120'000};
    // Bytes an answer sends per turn before the other connections of its loop have their turn,
    // so that a download the client takes as fast as it comes does not hold the loop.
    std::size_t send_per_turn = 1 << 20;
    // Bytes of a large file checked as cached before each sendfile, and sent from the disk
    // pool per hand-off when they are not; jobs the pool may hold waiting for a thread in each
    // of its lanes (scans, the rest), beyond which a request is answered 503 and a send is made
    // on its loop.
    std::uint64_t disk_window = 2 << 20;
    std::size_t disk_queue = 1024;
};

}  // namespace vitrine::web::http1
