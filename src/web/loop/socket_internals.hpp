// What Asio's internals (Boost 1.81) save per connection: the epoll_ctl of every wait for
// readability, the allocation of its operation and the locked lookup of its reactor, a look at
// the socket before each wait, and the epoll_ctl that takes an accepted socket out of the epoll
// set just before it is closed anyway. It names protected and private members of Asio's epoll
// reactor: recheck it whenever Boost changes.
#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <type_traits>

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

// Private members named through an explicit instantiation, where access is not checked.
template <class Tag, typename Tag::type Member>
struct expose {
    friend typename Tag::type member_of(Tag) { return Member; }
};
struct epoll_fd_tag {
    using type = int asio::detail::epoll_reactor::*;
    friend type member_of(epoll_fd_tag);
};
struct registered_events_tag {
    using type = std::uint32_t asio::detail::epoll_reactor::descriptor_state::*;
    friend type member_of(registered_events_tag);
};
struct reactor_tag {
    using type = asio::detail::epoll_reactor* asio::detail::epoll_reactor::descriptor_state::*;
    friend type member_of(reactor_tag);
};
template struct expose<epoll_fd_tag, &asio::detail::epoll_reactor::epoll_fd_>;
template struct expose<reactor_tag, &asio::detail::epoll_reactor::descriptor_state::reactor_>;
template struct expose<registered_events_tag, &asio::detail::epoll_reactor::descriptor_state::registered_events_>;

// The events of the poll that reported a descriptor, kept in its state while its operations run.
struct ready_events : asio::detail::scheduler_operation {
    static std::uint32_t of(asio::detail::epoll_reactor::descriptor_state* state) {
        constexpr auto result = &ready_events::task_result_;
        // A C-style cast may name the base that descriptor_state keeps private.
        return ((asio::detail::scheduler_operation*)state)->*result;
    }
};

}  // namespace readable_detail

// A wait for readability whose operation is part of the object that waits, so that waiting
// allocates nothing: Owner derives from readable_wait<Owner> and has
//   Socket& waiting_socket()  the socket it waits on;
//   void readable(const boost::system::error_code&)  once the socket is readable (or at its
//        end, or on an error), or with operation_aborted when its operations are cancelled;
//   void abandoned()  when the event loop is destroyed with the wait still pending.
// One wait at a time.
//
// Sockets are watched edge-triggered, and the reader drains a socket itself, so after an event
// the next arrival brings an event of its own, with one exception: the peer's end, when it came
// with the bytes the read took (the read comes back short without saying so, and the event
// that announced both is spent). The socket's registration is therefore widened, once, to
// report the end (EPOLLRDHUP); an event that reports it leaves the reactor free to try the next
// wait at once, which then looks (a one-byte MSG_PEEK) and finds the end.
template <class Owner>
class readable_wait : private boost::asio::detail::reactor_op {
protected:
    readable_wait() : reactor_op(boost::system::error_code(), &do_perform, &do_complete) {}
    ~readable_wait() = default;

    // look_first: the socket has been read from. Without it (a socket registered in this
    // turn), what came before the registration is reported by the next poll.
    template <class Socket>
    void start_readable_wait(Socket& socket, bool look_first = true) {
        namespace asio = boost::asio;
        auto& impl = readable_detail::internals<Socket>::of(socket);
        // The descriptor's state knows its reactor; use_service would take the context's lock.
        auto& reactor = *(impl.reactor_data_->*member_of(readable_detail::reactor_tag{}));
        ec_ = {};
        bytes_transferred_ = look_first ? starting : starting_blind;
        if (look_first && !reports_end(impl.reactor_data_)) {
            // Widening the registration polls the socket again: whatever is there, the end
            // included, brings an event, and there is no need to look.
            if (report_end(reactor, impl.socket_, impl.reactor_data_)) {
                bytes_transferred_ = starting_blind;
            } else if (!nothing_there(impl.socket_)) {
                reactor.post_immediate_completion(this, false);
                return;
            }
        }
        reactor.start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, this, false, true);
        bytes_transferred_ = on_event;
    }

private:
    using descriptor_state = boost::asio::detail::epoll_reactor::descriptor_state;

    static bool reports_end(descriptor_state* state) {
        return (state->*member_of(readable_detail::registered_events_tag{}) & EPOLLRDHUP) != 0;
    }

    // Asio re-registers with the events it keeps, so the widened set stays.
    static bool report_end(boost::asio::detail::epoll_reactor& reactor, int fd, descriptor_state* state) {
        auto& registered = state->*member_of(readable_detail::registered_events_tag{});
        epoll_event ev{};
        ev.events = registered | EPOLLRDHUP;
        ev.data.ptr = state;
        if (::epoll_ctl(reactor.*member_of(readable_detail::epoll_fd_tag{}), EPOLL_CTL_MOD, fd, &ev) != 0) return false;
        registered |= EPOLLRDHUP;
        return true;
    }

    static bool nothing_there(int fd) {
        char c;
        const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

    // Tried as it starts (the reactor does so only after an event no operation took, or one
    // that reported the end), it looks, unless told not to. Performed on an event, it is done;
    // saying that the socket is exhausted keeps the reactor from trying the next wait at once,
    // unless the event reported the end.
    static status do_perform(reactor_op* base) {
        auto* w = static_cast<readable_wait*>(base);
        if (w->bytes_transferred_ == starting_blind) return not_done;
        auto& impl = readable_detail::internals<std::remove_reference_t<decltype(static_cast<Owner*>(w)->waiting_socket())>>::of(
            static_cast<Owner*>(w)->waiting_socket());
        if (w->bytes_transferred_ == starting) return nothing_there(impl.socket_) ? not_done : done;
        const std::uint32_t events = readable_detail::ready_events::of(impl.reactor_data_);
        return (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) ? done : done_and_exhausted;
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

    // A wait transfers no bytes: the count, which the reactor leaves alone, says instead how
    // the reactor is trying the operation (in a word the object has anyway).
    static constexpr std::size_t on_event = 0, starting = 1, starting_blind = 2;
};

// An accepted socket is never duplicated, so closing it takes it out of the epoll set; Asio
// takes it out itself first when it cannot be sure, as for any socket it was handed.
template <class Socket>
void mark_not_duplicated(Socket& socket) {
    readable_detail::internals<Socket>::of(socket).state_ &= ~boost::asio::detail::socket_ops::possible_dup;
}

}  // namespace vitrine::web
