// A test harness over the server's own connection code: one event loop that its caller runs
// step by step, and whole conversations over in-memory bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "web/handler/handler.hpp"
#include "web/server.hpp"

namespace vitrine::test {

// One event loop that its caller runs step by step, serving connections over socket pairs with
// the server's own connection code and end-of-turn steps: for tests that decide when each byte
// arrives and in which turn.
class stepped_loop {
public:
    explicit stepped_loop(web::handler h, web::server_options options = {});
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
std::string serve_bytes(const web::handler& h, std::string_view input, web::server_options options = {});

}  // namespace vitrine::test
