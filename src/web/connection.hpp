// One connection's life: read requests one after another, answer each in order.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "web/server.hpp"

namespace vitrine::web {

// h and options must outlive the coroutine.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, const handler& h,
                                              const server_options& options);
boost::asio::awaitable<void> serve_connection(boost::asio::local::stream_protocol::socket socket,
                                              const handler& h, const server_options& options);

}  // namespace vitrine::web
