// Two system calls per connection that Asio makes and this server does not need, saved through
// Asio's internals (Boost 1.81): the epoll_ctl of every wait for readability, and the one that
// takes an accepted socket out of the epoll set just before it is closed anyway.
#pragma once

#include <sys/socket.h>

#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <cerrno>
#include <utility>

namespace vitrine::web {

namespace readable_detail {

namespace asio = boost::asio;

template <class Handler, class IoExecutor>
class readable_op : public asio::detail::reactor_op {
public:
    BOOST_ASIO_DEFINE_HANDLER_PTR(readable_op);

    readable_op(int fd, Handler& handler, const IoExecutor& io_ex)
        : reactor_op(boost::system::error_code(), &readable_op::do_perform, &readable_op::do_complete),
          fd_(fd),
          handler_(std::move(handler)),
          work_(handler_, io_ex) {}

    // True while the reactor may try the operation before queueing it.
    bool starting = true;

private:
    // Tried when it starts, after an event came that no operation took: look without taking.
    // Performed on an event, it is done, and the reader drains the socket itself; saying so
    // keeps the reactor from trying a read before the next event.
    static status do_perform(reactor_op* base) {
        auto* o = static_cast<readable_op*>(base);
        if (!o->starting) return done_and_exhausted;
        char c;
        const ssize_t n = ::recv(o->fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return not_done;
        return done;
    }

    static void do_complete(void* owner, asio::detail::operation* base, const boost::system::error_code&,
                            std::size_t) {
        auto* o = static_cast<readable_op*>(base);
        ptr p = {asio::detail::addressof(o->handler_), o, o};
        asio::detail::handler_work<Handler, IoExecutor> w(std::move(o->work_));
        asio::detail::binder1<Handler, boost::system::error_code> handler(o->handler_, o->ec_);
        p.h = asio::detail::addressof(handler.handler_);
        p.reset();
        if (owner) {
            asio::detail::fenced_block b(asio::detail::fenced_block::half);
            w.complete(handler, handler.handler_);
        }
    }

    int fd_;
    Handler handler_;
    asio::detail::handler_work<Handler, IoExecutor> work_;
};

// The socket's implementation, which Asio keeps protected.
template <class Socket>
struct internals : Socket {
    static auto& of(Socket& s) {
        constexpr auto impl = &internals::impl_;
        return (s.*impl).get_implementation();
    }
};

}  // namespace readable_detail

// Calls handler(error_code) once the socket is readable (or at its end, or on an error), or
// with operation_aborted when the socket's operations are cancelled. Only for a socket whose
// last read took all it held: bytes that were already there when that read ran could otherwise
// be waited on forever.
template <class Socket, class Handler>
void async_readable(Socket& socket, Handler handler) {
    namespace asio = boost::asio;
    using op = readable_detail::readable_op<Handler, typename Socket::executor_type>;
    auto& impl = readable_detail::internals<Socket>::of(socket);
    auto& reactor = asio::use_service<asio::detail::reactor>(asio::query(socket.get_executor(), asio::execution::context));
    typename op::ptr p = {asio::detail::addressof(handler), op::ptr::allocate(handler), 0};
    p.p = new (p.v) op(impl.socket_, handler, socket.get_executor());
    op* started = p.p;
    reactor.start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, p.p, false, true);
    p.v = p.p = 0;
    // Queued, or completed and waiting in the loop's queue: either way not yet gone, since the
    // loop runs on this thread alone.
    started->starting = false;
}

// An accepted socket is never duplicated, so closing it takes it out of the epoll set; Asio
// takes it out itself first when it cannot be sure, as for any socket it was handed.
template <class Socket>
void mark_not_duplicated(Socket& socket) {
    readable_detail::internals<Socket>::of(socket).state_ &= ~boost::asio::detail::socket_ops::possible_dup;
}

}  // namespace vitrine::web
