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
//   void readable(const boost::system::error_code&)  once the socket is readable (or at its
//        end, or on an error), or with operation_aborted when its operations are cancelled;
//   void abandoned()  when the event loop is destroyed with the wait still pending.
// One wait at a time.
template <class Owner>
class readable_wait : private boost::asio::detail::reactor_op {
protected:
    readable_wait() : reactor_op(boost::system::error_code(), &do_perform, &do_complete) {}
    ~readable_wait() = default;

    // It looks first, without taking: a read that came back short does not say whether the
    // peer's end came with the bytes it took, and the event that announced both is spent. A
    // socket registered in this turn need not be looked at: what came before its registration
    // is reported by the next poll.
    template <class Socket>
    void start_readable_wait(Socket& socket, bool look_first = true) {
        namespace asio = boost::asio;
        auto& impl = readable_detail::internals<Socket>::of(socket);
        auto& reactor =
            asio::use_service<asio::detail::reactor>(asio::query(socket.get_executor(), asio::execution::context));
        ec_ = {};
        if (look_first) {
            char c;
            const ssize_t n = ::recv(impl.socket_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                reactor.post_immediate_completion(this, false);
                return;
            }
        }
        // From here on every arrival, the end included, brings an event.
        bytes_transferred_ = starting;
        reactor.start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, this, false, true);
        bytes_transferred_ = on_event;
    }

private:
    // Tried as it starts, it waits. Performed on an event, it is done, and the reader drains
    // the socket itself; saying so keeps the reactor from trying a read before the next event.
    static status do_perform(reactor_op* base) {
        return static_cast<readable_wait*>(base)->bytes_transferred_ == starting ? not_done : done_and_exhausted;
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
    static constexpr std::size_t on_event = 0, starting = 1;
};

// An accepted socket is never duplicated, so closing it takes it out of the epoll set; Asio
// takes it out itself first when it cannot be sure, as for any socket it was handed.
template <class Socket>
void mark_not_duplicated(Socket& socket) {
    readable_detail::internals<Socket>::of(socket).state_ &= ~boost::asio::detail::socket_ops::possible_dup;
}

}  // namespace vitrine::web
