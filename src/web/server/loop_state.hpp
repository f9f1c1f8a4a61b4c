// One event loop with what its connections share: the server's loops are these, and so is the
// loop the tests run step by step.
#pragma once

#include <memory>

#include "web/fs/file_context.hpp"
#include "web/handler/handler.hpp"
#include "web/http1/connection.hpp"
#include "web/loop/disk_pool.hpp"
#include "web/loop/event_loop.hpp"

namespace vitrine::web {

struct loop_state {
    loop_state(const handler& h, const http1::connection_options& o, disk_pool* pool, bool always_pooled,
               dir_memory_shelf* pool_listings = nullptr)
        : files{file_context::on_loop(loop, turn, pool, always_pooled ? disk_policy::always_pool : disk_policy::probe,
                                        pool_listings)},
          context{h, o, connections, *scratch, loop, files} {}
    // Connections still open when the loop goes are closed with it, before what they use.
    ~loop_state() { connections.close_all(); }

    event_loop loop;
    turn_files turn{loop};
    file_context files;
    http1::loop_connections connections{loop};
    std::unique_ptr<http1::loop_scratch> scratch = std::make_unique<http1::loop_scratch>();
    http1::connection_context context;
};

}  // namespace vitrine::web
