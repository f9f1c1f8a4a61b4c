/*
 * Turns an address in text into a bound, listening, non-blocking TCP socket. The text is parsed
 * into a socket address first, so a malformed one is refused before any descriptor exists; the
 * socket is then created, configured, bound and set listening, and its actual port read back. The
 * result is written only on success, when the caller receives the open descriptor; a failure after
 * creation closes it.
 */
#include "web/server/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

namespace vitrine::web {

namespace {

struct address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    bool any6 = false;  // ":port": every address, IPv6 and IPv4
};

std::optional<address> parse_address(std::string_view text) {
    // The last colon separates the port, so an IPv6 host keeps its own: "[::1]:80" gives "[::1]"
    // and 80.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == text.size()) return std::nullopt;
    unsigned port = 0;
    for (char c : text.substr(colon + 1)) {
        // Checked before each multiplication, so the value never exceeds 65535 * 10 + 9 and cannot
        // wrap, however many digits follow.
        if (c < '0' || c > '9' || port > 65535) return std::nullopt;
        port = port * 10 + unsigned(c - '0');
    }
    if (port > 65535) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    address a;
    if (host.empty()) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(a.storage);
        in6.sin6_family = AF_INET6;
        in6.sin6_addr = in6addr_any;
        in6.sin6_port = htons(std::uint16_t(port));
        a.length = sizeof in6;
        a.any6 = true;
        return a;
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // A terminated copy, since inet_pton takes a C string; it accepts numeric addresses only, so a
    // host name ends in nullopt.
    const std::string h(host);
    auto& in6 = reinterpret_cast<sockaddr_in6&>(a.storage);
    if (::inet_pton(AF_INET6, h.c_str(), &in6.sin6_addr) == 1) {
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(std::uint16_t(port));
        a.length = sizeof in6;
        return a;
    }
    auto& in4 = reinterpret_cast<sockaddr_in&>(a.storage);
    if (::inet_pton(AF_INET, h.c_str(), &in4.sin_addr) == 1) {
        in4.sin_family = AF_INET;
        in4.sin_port = htons(std::uint16_t(port));
        a.length = sizeof in4;
        return a;
    }
    return std::nullopt;
}

}  // namespace

std::error_code open_listener(std::string_view text, listener& out) {
    auto a = parse_address(text);
    if (!a) return std::make_error_code(std::errc::invalid_argument);
    int fd = ::socket(a->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // An explicit IPv6 address gets no such fallback: its error is returned.
    if (fd < 0 && a->any6) {
        // No IPv6 on this host: every IPv4 address will do.
        const auto port = reinterpret_cast<sockaddr_in6&>(a->storage).sin6_port;
        a->storage = {};
        auto& in4 = reinterpret_cast<sockaddr_in&>(a->storage);
        in4.sin_family = AF_INET;
        in4.sin_addr.s_addr = htonl(INADDR_ANY);
        in4.sin_port = port;
        a->length = sizeof in4;
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    }
    if (fd < 0) return {errno, std::generic_category()};
    const auto fail = [fd] {
        // errno is saved before close, which may overwrite it.
        const std::error_code ec(errno, std::generic_category());
        ::close(fd);
        return ec;
    };
    const int one = 1, zero = 0;
    // Set explicitly, as the system's default may be IPv6 only, which would shut IPv4 clients out
    // of ":port".
    if (a->storage.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a->storage), a->length) != 0) return fail();
    if (::listen(fd, SOMAXCONN) != 0) return fail();
    // With port 0 the kernel chooses one, so the number is asked back.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    out.fd = fd;
    out.port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                                 : reinterpret_cast<sockaddr_in&>(bound).sin_port);
    return {};
}

}  // namespace vitrine::web
