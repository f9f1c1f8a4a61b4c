// The HTTP/1.x server: one listener, one event loop per core, each accepting for itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>

#include "web/handler/handler.hpp"
#include "web/http1/connection_options.hpp"

namespace vitrine::web {

struct server_options {
    unsigned threads = 0;  // 0: one per core this process may use
    // What every connection reads as it is, limits and time limits.
    http1::connection_options connection{};
    // A graceful stop that takes longer ends at once.
    std::chrono::milliseconds drain_limit{30'000};
    // Accepting pauses while fewer descriptors than this remain under the process's limit, so
    // that accepted connections can still open their files (at most half of what is left when
    // serving begins).
    std::size_t descriptor_reserve = 32;
    // Work that would wait for the disk (opening, reading or sending what is not cached, a
    // folder's scan) goes to a pool of this many threads shared by the loops (0: it is done on
    // the loops, which then wait); connection.disk_queue bounds the jobs of each lane (scans,
    // and the rest) that wait there.
    unsigned disk_threads = 32;
    // How many of those may be folders' scans at once (0: one for each loop), so that a burst of
    // listings takes turns as on the loops, and the rest of the pool is left for cold files.
    unsigned disk_scans = 0;
    // Every file's work goes to the pool, cached or not (the tests' way to put it in the path).
    bool disk_always_pooled = false;
};

class server {
public:
    explicit server(handler h, server_options options = {});
    ~server();
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    // Opens the listener. ":8080" is every local address, IPv4 and IPv6 (one dual-stack
    // socket); "127.0.0.1:0" or "[::1]:0" pick an ephemeral port, see port().
    std::error_code listen(std::string_view address);
    unsigned short port() const;

    // Serves until stop(), or until a graceful stop has ended.
    void run();
    // Ends serving at once; answers in progress are cut.
    void stop();
    // Closes the listeners at once, answers the requests already read, lets answers in progress
    // finish and ends at once the connections with none (idle, or part of a head sent, which
    // goes unanswered); later answers say "Connection: close". run() returns
    // when every connection has ended, or at once once drain_limit has passed. Any thread.
    void stop_gracefully();
    // SIGTERM and SIGINT stop gracefully, a second one at once, cutting the answers in
    // progress (a line on stderr names them); a stop so cut, or cut by drain_limit, then ends
    // the process within a second, whatever a thread is doing (see end_process). SIGHUP
    // reloads (see reload_on_hangup); SIGUSR1 and SIGUSR2 are said and change nothing.
    // Handlers are installed by this call, whatever the process inherited (an ignored SIGINT,
    // say). Call before run().
    void stop_on_signals();
    // What SIGHUP runs, off the loops: it publishes what handlers then read, and returns what it
    // replaced, which is kept until no loop can be reading it any more.
    void reload_on_hangup(std::function<std::shared_ptr<const void>()> reload);
    // The signal whose second arrival forced the stop; 0 when none did.
    int forced_by_signal() const;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

// Ends the process now, waiting for no thread, every client socket shut down first.
[[noreturn]] void end_process(int status);

// Raises the soft limit on open files to the hard limit: idle connections cost a descriptor each.
void raise_open_file_limit();

}  // namespace vitrine::web
