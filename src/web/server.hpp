// The HTTP/1.x server: one listener, one event loop per core, each accepting for itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "web/handler/handler.hpp"
#include "web/http1/limits.hpp"

namespace vitrine::web {

struct server_options {
    unsigned threads = 0;                     // 0: one per core this process may use
    head_limits head{};                       // the head, and a chunked body's size lines and trailer
    std::size_t max_drain_bytes = 256 << 10;  // a longer unread body closes the connection
    // Closing after an answer while the peer may still be sending: read and drop at most this
    // much for at most this long, so that the answer is not destroyed by a reset.
    std::size_t linger_bytes = 4 << 20;
    std::chrono::milliseconds linger_time{2000};
    std::size_t idle_storage = 4 << 10;  // per-connection buffers above this are freed after each answer
    // A graceful stop that takes longer ends at once.
    std::chrono::milliseconds drain_limit{30'000};
    // After a graceful stop has begun, at most this many requests already received are still
    // answered on a connection; the last of them says "Connection: close".
    std::size_t max_answers_after_stop = 1000;
    // Accepting pauses while fewer descriptors than this remain under the process's limit, so
    // that accepted connections can still open their files (at most half of what is left when
    // serving begins).
    std::size_t descriptor_reserve = 32;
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
    // Bytes an answer sends before the other connections of its loop have their turn.
    std::size_t send_per_turn = 1 << 20;
    // Work that would wait for the disk (opening, reading or sending what is not cached, a
    // folder's scan) goes to a pool of this many threads shared by the loops (0: it is done on
    // the loops, which then wait); at most disk_queue jobs wait there for a thread, beyond which
    // a request is answered 503 and a send is made on its loop. A large file is checked as
    // cached, and sent from the pool when it is not, disk_window bytes at a time.
    unsigned disk_threads = 32;
    std::size_t disk_queue = 1024;
    std::uint64_t disk_window = 2 << 20;
    // Every file's work goes to the pool, cached or not (the tests' way to put it in the path).
    bool disk_always_pooled = false;
};

class server {
public:
    explicit server(handler h, server_options options = {});
    ~server();
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    // Opens the listener. ":8080" is every local address, IPv4 and IPv6 (one dual-stack
    // socket); "127.0.0.1:0" or "[::1]:0" pick an ephemeral port, see port().
    std::error_code listen(std::string_view address);
    unsigned short port() const;

    // Serves until stop(), or until a graceful stop has ended.
    void run();
    // Ends serving at once; answers in progress are cut.
    void stop();
    // Closes the listeners at once, answers the requests already read, lets answers in progress
    // finish and ends at once the connections with none (idle, or part of a head sent, which
    // goes unanswered); later answers say "Connection: close". run() returns
    // when every connection has ended, or at once once drain_limit has passed. Any thread.
    void stop_gracefully();
    // SIGTERM and SIGINT stop gracefully, a second one at once, cutting the answers in
    // progress (a line on stderr names them). Handlers are installed by this call, whatever
    // the process inherited (an ignored SIGINT, say). Call before run().
    void stop_on_signals();
    // The signal whose second arrival forced the stop; 0 when none did.
    int forced_by_signal() const;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

// Raises the soft limit on open files to the hard limit: idle connections cost a descriptor each.
void raise_open_file_limit();

// One event loop that its caller runs step by step, serving connections over socket pairs with
// the server's own connection code and end-of-turn steps: for tests that decide when each byte
// arrives and in which turn.
class stepped_loop {
public:
    explicit stepped_loop(handler h, server_options options = {});
    ~stepped_loop();
    stepped_loop(const stepped_loop&) = delete;
    stepped_loop& operator=(const stepped_loop&) = delete;

    // A new connection served by this loop; returns the client's end, non-blocking, which the
    // caller closes. A nonzero send_buffer sets the server side's SO_SNDBUF, so that a client
    // that stops reading soon stalls the answer.
    int connect(int send_buffer = 0);
    // Runs turn after turn until nothing is ready; how many handlers ran.
    std::size_t settle();
    // Waits at most `limit` for something (a timer) to become ready and runs it; false if none did.
    bool wait(std::chrono::milliseconds limit);

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

// Runs one whole conversation over in-memory bytes, as a connection would, and returns
// everything the server wrote; for fuzzing and framing tests.
std::string serve_bytes(const handler& h, std::string_view input, server_options options = {});

}  // namespace vitrine::web
