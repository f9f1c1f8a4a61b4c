// One connection: the glue between its socket on an event loop, its HTTP/1.1 session and the
// sender. Requests are read one after another and answered in order.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "web/handler/handler.hpp"
#include "web/handler/request.hpp"
#include "web/handler/response.hpp"
#include "web/fs/file_context.hpp"
#include "web/http1/connection_options.hpp"
#include "web/http1/response_head.hpp"
#include "web/http1/sender.hpp"
#include "web/http1/session.hpp"
#include "web/loop/event_loop.hpp"

namespace vitrine::web::http1 {

// The connections of one event loop and their one owner: a connection is owned from adopt()
// to the end of the turn in which it is retired, so that nothing still running in that turn
// names a freed one. Used on the loop's own thread only.
class loop_connections {
public:
    class member : public watcher {
    public:
        // Ends the connection if no answer is in progress: it waits for a request, or holds
        // part of a head, which goes unanswered. One with a request under way (its body being
        // read, its answer being sent) ends after its answer. True when it ended.
        virtual bool end_if_idle() = 0;
        // The target of an answer being sent, if any, for a stop's report.
        virtual const std::string* answering() const = 0;

    private:
        friend class loop_connections;
        std::size_t slot_ = 0;  // its place in open_
    };

    explicit loop_connections(event_loop& loop) : loop_(loop) {}
    loop_connections(const loop_connections&) = delete;
    loop_connections& operator=(const loop_connections&) = delete;

    // Takes a connection not yet started, which counts as open from now on; the caller starts it.
    template <class Connection>
    Connection& adopt(std::unique_ptr<Connection> c) {
        Connection& taken = *c;
        add(std::move(c));
        return taken;
    }
    // The connection has closed: out of the list at once (on_remove, and on_empty when it was
    // the last of a stop), freed at the end of this turn.
    void retire(member& m);
    // Frees every connection still open, without on_remove or on_empty; before what they use
    // (the loop's scratch and context) goes.
    void close_all();

    std::size_t size() const { return open_.size(); }
    template <class F>
    void for_each(F&& f) const {
        for (const auto& m : open_) f(*m);
    }

    // From now on every answer says "Connection: close" and connections without an answer in
    // progress end; how many ended.
    std::size_t stop();
    bool stopping() const { return stopping_; }
    // Called when the last connection has gone, once stopping.
    std::function<void()> on_empty;
    // Called whenever a connection has gone, whether or not it ever started.
    std::function<void()> on_remove;

private:
    void add(std::unique_ptr<member> m);

    event_loop& loop_;
    // In no order: one that goes leaves its place to the last.
    std::vector<std::unique_ptr<member>> open_;
    bool stopping_ = false;
};

// Storage of one event loop's that its connections use within one synchronous call, never
// across a wait: what a read brings, the request a whole head is parsed into and the answers
// gathered for one send. Each use resets or writes it before reading it (a request and a
// response reset to a blank one's every value); what must outlive the call is moved or copied
// into the connection's own outbox.
struct loop_scratch {
    // Pipelined requests one connection serves in a turn before the loop's other connections
    // go first; their answers are gathered into as few sends as possible, so this bounds a
    // batch too.
    static constexpr std::size_t answers_per_turn = 16;
    std::array<char, 64 << 10> input;
    request req;
    std::array<response, answers_per_turn> answers;
    std::array<std::string, answers_per_turn> heads;
    std::array<std::size_t, answers_per_turn> head_at;  // each head's place in segs
    std::vector<segment> segs;
    std::string target;  // of the request answered last, for the outbox
    date_text date;
};

// What the connections of one loop share; it must outlive them.
struct connection_context {
    const handler& h;
    const connection_options& options;
    loop_connections& connections;
    loop_scratch& scratch;
    event_loop& loop;
    file_context& files;  // handed to the handler with each request
};

// The connection of this loop idle longest after an answer (kept alive, nothing of a next
// request read, nothing unsent), whose descriptor a new connection may have when they run
// short; null when there is none. Its end_if_idle() closes it.
loop_connections::member* idlest_connection(const connection_context& context);

// Serves an accepted, non-blocking stream socket on the loop until the conversation ends; the
// loop owns the connection from then on. tcp: set TCP_NODELAY on kept connections.
void start_connection(int fd, bool tcp, const connection_context& context);

}  // namespace vitrine::web::http1
