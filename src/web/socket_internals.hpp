// What Asio's internals (Boost 1.81) save per connection: the epoll_ctl of every wait for
// readability and the allocation of its operation, and the epoll_ctl that takes an accepted
// socket out of the epoll set just before it is closed anyway.
#pragma once

#include <sys/socket.h>

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <cerrno>
#include <cstddef>

namespace vitrine::web {

namespace readable_detail {

namespace asio = boost::asio;

// The socket's implementation, which Asio keeps protected.
template <class Socket>
struct internals : Socket {
    static auto& of(Socket& s) {
        constexpr auto impl = &internals::impl_;
        return (s.*impl).get_implementation();
    }
};

}  // namespace readable_detail

// A wait for readability whose operation is part of the object that waits, so that waiting
// allocates nothing: Owner derives from readable_wait<Owner> and has
//   int waiting_fd()  the socket's descriptor;
//   void readable(const boost::system::error_code&)  once the socket is readable (or at its
//        end, or on an error), or with operation_aborted when its operations are cancelled;
//   void abandoned()  when the event loop is destroyed with the wait still pending.
// Only for a socket whose last read took all it held: bytes that were already there when that
// read ran could otherwise be waited on forever. One wait at a time.
template <class Owner>
class readable_wait : private boost::asio::detail::reactor_op {
protected:
    readable_wait() : reactor_op(boost::system::error_code(), &do_perform, &do_complete) {}
    ~readable_wait() = default;

    template <class Socket>
    void start_readable_wait(Socket& socket) {
        namespace asio = boost::asio;
        auto& impl = readable_detail::internals<Socket>::of(socket);
        auto& reactor =
            asio::use_service<asio::detail::reactor>(asio::query(socket.get_executor(), asio::execution::context));
        ec_ = {};
        bytes_transferred_ = starting;
        reactor.start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, this, false, true);
        // Queued, or completed and waiting in the loop's queue: either way not yet run, since
        // the loop runs on this thread alone.
        bytes_transferred_ = 0;
    }

private:
    // Tried when it starts, after an event came that no operation took: look without taking.
    // Performed on an event, it is done, and the reader drains the socket itself; saying so
    // keeps the reactor from trying a read before the next event.
    static status do_perform(reactor_op* base) {
        auto* w = static_cast<readable_wait*>(base);
        if (w->bytes_transferred_ != starting) return done_and_exhausted;
        char c;
        const ssize_t n = ::recv(static_cast<Owner*>(w)->waiting_fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return not_done;
        return done;
    }

    // Without an owner the loop is being destroyed.
    static void do_complete(void* owner, boost::asio::detail::operation* base, const boost::system::error_code&,
                            std::size_t) {
        auto* w = static_cast<readable_wait*>(static_cast<reactor_op*>(base));
        auto* self = static_cast<Owner*>(w);
        if (owner)
            self->readable(w->ec_);
        else
            self->abandoned();
    }

    // A wait transfers no bytes: the count, which the reactor leaves alone, says instead whether
    // the reactor is trying the operation as it starts (in a word the object has anyway).
    static constexpr std::size_t starting = 1;
};

// An accepted socket is never duplicated, so closing it takes it out of the epoll set; Asio
// takes it out itself first when it cannot be sure, as for any socket it was handed.
template <class Socket>
void mark_not_duplicated(Socket& socket) {
    readable_detail::internals<Socket>::of(socket).state_ &= ~boost::asio::detail::socket_ops::possible_dup;
}

}  // namespace vitrine::web
