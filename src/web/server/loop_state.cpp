/*
 * Destroys the connections still registered on a loop, with its callbacks cleared first.
 */
#include "web/server/loop_state.hpp"

#include <vector>

namespace vitrine::web {

void loop_state::close_all() {
    connections.on_empty = nullptr;
    connections.on_remove = nullptr;
    // Gathered first, so that nothing is deleted during the walk.
    std::vector<http1::loop_connections::member*> open;
    connections.for_each([&](http1::loop_connections::member& m) { open.push_back(&m); });
    for (auto* m : open) delete dynamic_cast<watcher*>(m);
}

}  // namespace vitrine::web
