// The listening socket: an address in text, and the socket bound and listening on it.
#pragma once

#include <string_view>
#include <system_error>

namespace vitrine::web {

struct listener {
    int fd = -1;
    unsigned short port = 0;
};

// Opens a non-blocking listening socket. ":8080" is every local address, IPv4 and IPv6 (one
// dual-stack socket, or IPv4 alone on a host without IPv6); "127.0.0.1:0" or "[::1]:0" pick
// an ephemeral port, which `port` then holds.
std::error_code open_listener(std::string_view address, listener& out);

}  // namespace vitrine::web
