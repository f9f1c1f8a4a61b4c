// One connection's life: read requests one after another, answer each in order.
#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstddef>
#include <functional>
#include <string>

#include "web/handler/request.hpp"
#include "web/handler/response.hpp"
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
    // Called whenever a connection has gone.
    std::function<void()> on_remove;

private:
    member* first_ = nullptr;
    std::size_t count_ = 0;
    bool stopping_ = false;
};

// Storage of one event loop's that its connections use within one synchronous call, never
// across a wait: what a read brings, the request a whole head is parsed into and its answer
// when both are served at once, and the answer's head. Each use resets or writes it before
// reading it (a request and a response reset to a blank one's every value); what must outlive
// the call is moved or copied into the connection's own storage.
struct loop_scratch {
    std::array<char, 64 << 10> input;
    request req;
    response res;
    std::string head;
};

// What the connections of one loop share; it must outlive them.
struct connection_context {
    const handler& h;
    const server_options& options;
    loop_connections& loop;
    loop_scratch& scratch;
};

// Serves a connection on the socket's executor until it ends. While it waits for a request it
// holds its socket and a few words, no coroutine frame and no buffer.
// Sockets bound to one loop's own executor: smaller than those of a type-erased one, in every
// connection and in every wait it starts.
using loop_executor = boost::asio::io_context::executor_type;
using loop_tcp_socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, loop_executor>;
using loop_local_socket = boost::asio::basic_stream_socket<boost::asio::local::stream_protocol, loop_executor>;

void start_connection(loop_tcp_socket socket, const connection_context& context);
void start_connection(loop_local_socket socket, const connection_context& context);

}  // namespace vitrine::web
