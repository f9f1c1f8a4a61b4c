// One connection: the glue between its socket on an event loop, its HTTP/1.1 session and the
// sender. Requests are read one after another and answered in order.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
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

// The connections of one event loop, so that a stop can reach them. Used on the loop's own
// thread only.
class loop_connections {
public:
    struct member {
        member* prev = nullptr;
        member* next = nullptr;
        // Ends the connection if no answer is in progress: it waits for a request, or holds
        // part of a head, which goes unanswered. One with a request under way (its body being
        // read, its answer being sent) ends after its answer. True when it ended.
        virtual bool end_if_idle() = 0;
        // The target of an answer being sent, if any, for a stop's report.
        virtual const std::string* answering() const = 0;

    protected:
        ~member() = default;
    };

    void add(member& m);
    void remove(member& m);
    std::size_t size() const { return count_; }
    template <class F>
    void for_each(F&& f) const {
        for (member* m = first_; m; m = m->next) f(*m);
    }

    // From now on every answer says "Connection: close" and connections without an answer in
    // progress end; how many ended.
    std::size_t stop();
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

// Serves an accepted, non-blocking stream socket on the loop until the conversation ends; the
// loop owns the connection from then on. tcp: set TCP_NODELAY on kept connections.
void start_connection(int fd, bool tcp, const connection_context& context);

}  // namespace vitrine::web::http1
