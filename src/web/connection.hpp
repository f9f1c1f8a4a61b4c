// One connection's life: read requests one after another, answer each in order.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstddef>
#include <functional>

#include "web/server.hpp"

namespace vitrine::web {

// The connections of one event loop, so that a stop can reach them. Used on the loop's own
// thread only.
class loop_connections {
public:
    struct member {
        member* prev = nullptr;
        member* next = nullptr;
        // Ends the connection if it is waiting for a request; one busy with a request ends
        // after its answer.
        virtual void end_if_idle() = 0;

    protected:
        ~member() = default;
    };

    void add(member& m);
    void remove(member& m);
    std::size_t size() const { return count_; }

    // From now on every answer says "Connection: close" and idle connections end.
    void stop();
    bool stopping() const { return stopping_; }
    // Called when the last connection has gone, once stopping.
    std::function<void()> on_empty;

private:
    member* first_ = nullptr;
    std::size_t count_ = 0;
    bool stopping_ = false;
};

// h, options and loop must outlive the coroutine.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, const handler& h,
                                              const server_options& options, loop_connections& loop);
boost::asio::awaitable<void> serve_connection(boost::asio::local::stream_protocol::socket socket,
                                              const handler& h, const server_options& options,
                                              loop_connections& loop);

}  // namespace vitrine::web
