// The in-process test server and a small blocking client that parses answers with Beast.
#include "support/test_server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "web/text/case_fold.hpp"

namespace vitrine::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

web::server_options with_threads(web::server_options o) {
    if (o.threads == 0) o.threads = 2;
    return o;
}

tcp::socket connect(asio::io_context& ctx, unsigned short port) {
    tcp::socket s(ctx);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // A stuck server must fail the test, not hang it.
    timeval tv{10, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
}

// Repeated headers stay separate and in the order received; any version but 1.1 is reported as
// HTTP/1.0.
http_reply to_reply(const http::response<http::string_body>& msg) {
    http_reply r;
    r.status = int(msg.result_int());
    r.version = msg.version() == 11 ? "HTTP/1.1" : "HTTP/1.0";
    for (const auto& f : msg) r.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    r.body = msg.body();
    return r;
}

}  // namespace

test_server::test_server(web::handler h, web::server_options options) : server_(std::move(h), with_threads(options)) {
    // Listening before the thread starts means that the port the system picked for 0 is known, and
    // clients can already connect, by the time the constructor returns.
    if (auto ec = server_.listen("127.0.0.1:0")) throw std::runtime_error("listen: " + ec.message());
    port_ = server_.port();
    thread_ = std::thread([this] { server_.run(); });
}

test_server::~test_server() {
    server_.stop();
    thread_.join();
}

std::optional<std::string_view> http_reply::header(std::string_view name) const {
    // The first match wins, and the view points into this reply's headers, so it must not outlive
    // them.
    for (const auto& h : headers)
        if (web::ascii_iequals(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

http_reply fetch(unsigned short port, std::string_view raw_request, bool head) {
    asio::io_context ctx;
    auto s = connect(ctx, port);
    asio::write(s, asio::buffer(raw_request.data(), raw_request.size()));
    beast::flat_buffer buf;
    http::response_parser<http::string_body> p;
    p.body_limit(boost::none);
    // An answer to HEAD may state a Content-Length yet carry no body; unless told, the parser
    // would wait for bytes that are not coming.
    p.skip(head);
    http::read(s, buf, p);
    return to_reply(p.get());
}

http_reply get(unsigned short port, std::string_view path, std::string_view extra_headers, std::string_view method) {
    // extra_headers is pasted in as it is, so each header in it must end with its own CRLF; an
    // empty one adds nothing.
    std::string req = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\n" +
                      std::string(extra_headers) + "Connection: close\r\n\r\n";
    return fetch(port, req, method == "HEAD");
}

int connect_loopback(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The caller owns the descriptor that is returned; on failure it is closed here and the result
    // is -1.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string exchange(unsigned short port, std::string_view bytes) {
    asio::io_context ctx;
    auto s = connect(ctx, port);
    // A plain recv, so that the timeout holds: Asio's blocking reads wait on past it.
    timeval tv{5, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    boost::system::error_code ec;
    // Errors in sending go to ec and are passed over, as a server may refuse and close before it
    // has taken every byte, and its answer is still to be read.
    asio::write(s, asio::buffer(bytes.data(), bytes.size()), ec);
    s.shutdown(tcp::socket::shutdown_send, ec);
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, std::size_t(n));
    }
    return out;
}

// Splits a stream of pipelined answers. The nth flag says whether the nth answer is to a HEAD;
// answers beyond the end of the flags are parsed as ones that may have a body.
std::vector<http_reply> parse_replies(std::string_view bytes, const std::vector<bool>& head_flags) {
    std::vector<http_reply> out;
    while (!bytes.empty()) {
        http::response_parser<http::string_body> p;
        p.body_limit(boost::none);
        p.skip(out.size() < head_flags.size() && head_flags[out.size()]);
        // Lets one put go on from the header into the body, where the parser would otherwise stop
        // after the header.
        p.eager(true);
        beast::error_code ec;
        std::size_t used = 0;
        while (!p.is_done()) {
            std::size_t n = p.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
            used += n;
            if (ec == http::error::need_more) {
                if (used >= bytes.size()) {
                    // All bytes are used, so the end of the stream is the last thing to tell the
                    // parser: it completes a body that runs until close, and turns one cut short
                    // into an error, thrown below.
                    p.put_eof(ec);
                    break;
                }
                ec = {};
                continue;
            }
            if (ec || n == 0) break;
        }
        if (ec && !p.is_done()) throw std::runtime_error("malformed reply stream: " + ec.message());
        out.push_back(to_reply(p.get()));
        bytes.remove_prefix(used);
    }
    return out;
}

}  // namespace vitrine::test
