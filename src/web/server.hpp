// The HTTP/1.x server: one listener, one coroutine per connection, connections on all cores.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "web/request.hpp"
#include "web/response.hpp"

namespace vitrine::web {

using handler = std::function<void(response&, const request&)>;

struct server_options {
    unsigned threads = 0;                        // 0: one per core this process may use
    std::size_t max_header_bytes = 1 << 20;      // a longer request head is answered 431
    std::size_t max_drain_bytes = 256 << 10;     // a longer unread body closes the connection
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

    // Serves until stop() is called; connections keep no time limits.
    void run();
    void stop();

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

// Raises the soft limit on open files to the hard limit: idle connections cost a descriptor each.
void raise_open_file_limit();

// Runs one whole conversation over in-memory bytes, as a connection would, and returns
// everything the server wrote; for fuzzing and framing tests.
std::string serve_bytes(const handler& h, std::string_view input, server_options options = {});

}  // namespace vitrine::web
