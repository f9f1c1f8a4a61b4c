// An in-process server on an ephemeral loopback port, and a tiny blocking HTTP client for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "web/server.hpp"

namespace vitrine::test {

class test_server {
public:
    explicit test_server(web::handler h, web::server_options options = {});
    ~test_server();
    unsigned short port() const { return port_; }

private:
    web::server server_;
    unsigned short port_ = 0;
    std::thread thread_;
};

struct http_reply {
    int status = 0;
    std::string version;  // "HTTP/1.1"
    std::vector<web::header_field> headers;
    std::string body;
    std::optional<std::string_view> header(std::string_view name) const;
};

// Sends raw bytes and reads exactly one response (body framed by Content-Length,
// chunked or close). head: the request was HEAD, so the answer has no body.
http_reply fetch(unsigned short port, std::string_view raw_request, bool head = false);

// GET path with Host and Connection: close, plus extra header lines ("Name: value\r\n").
http_reply get(unsigned short port, std::string_view path, std::string_view extra_headers = "",
               std::string_view method = "GET");

// A blocking socket connected to port on 127.0.0.1, whose reads give up after 10 s; -1 when
// the connection is refused.
int connect_loopback(unsigned short port);

// Sends bytes, shuts down writing, and returns everything read until the server closes
// (or 5 s pass).
std::string exchange(unsigned short port, std::string_view bytes);

// Parses every response in a byte stream (for pipelining checks); head_flags[i] marks
// responses to HEAD requests.
std::vector<http_reply> parse_replies(std::string_view bytes, const std::vector<bool>& head_flags = {});

}  // namespace vitrine::test
