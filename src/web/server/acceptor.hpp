// Accepting: every loop accepts in batches on its own descriptor of the listening socket, for
// itself or for a loop with clearly fewer connections; close to the process's limit of
// descriptors a new connection takes the place of the one idle longest, and accepting pauses
// only when none is idle.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "web/server/loop_state.hpp"

namespace vitrine::web {

struct loop_set;

// One loop of the server's: its state, its own descriptor of the listening socket, and the
// accepting on it. Whichever loop wakes first accepts, for itself or for a loop with clearly
// fewer connections.
struct serving_loop final : watcher, private timeout_link {
    serving_loop(loop_set& s, const handler& h, const http1::connection_options& o, disk_pool* pool, bool always_pooled,
                 dir_memory_shelf* pool_listings)
        : set(s), state(h, o, pool, always_pooled, pool_listings) {}
    ~serving_loop() override;

    loop_set& set;
    loop_state state;
    int listener = -1;
    // Connections given to this loop and not yet ended, read by the other loops' acceptors.
    std::atomic<std::size_t> assigned{0};

    // Up to this many connections are taken from the queue at each wake: under a stream of
    // short connections one turn then serves many, not one each.
    static constexpr int accept_batch = 64;

    void on_events(std::uint32_t) override { take(); }
    void on_turn() override { take(); }

    void take();
    void pause(const char* why, loop_clock::duration wait);
    void start(int fd);
};

// The server's loops, the listening socket they share, and the placing of connections on them
// within a budget of descriptors.
struct loop_set {
    std::vector<std::unique_ptr<serving_loop>> loops;
    int listen_fd = -1;
    bool tcp = true;
    // Set once a graceful stop has begun: no loop accepts any more.
    std::atomic<bool> stopping{false};
    std::size_t connection_budget = std::size_t(-1);

    serving_loop& first() { return *loops.front(); }
    std::size_t open_connections() const;
    serving_loop& pick_target(serving_loop& self);
    void place(serving_loop& loop, int fd);
    // Connections the process can still take, keeping `reserve` descriptors (at most half of
    // what is left) for the files that connections open.
    void set_connection_budget(std::size_t reserve);
};

// The cores this process may run on (taskset, cgroup cpusets), not every core of the machine:
// more event loops than cores only adds switching.
unsigned usable_cores();

}  // namespace vitrine::web
