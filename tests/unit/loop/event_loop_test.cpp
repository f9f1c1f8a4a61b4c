// The event loop's own steps: timeouts, the ready list, the end of a turn, posting.
#include "web/loop/event_loop.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace vitrine::web {
namespace {

using namespace std::chrono_literals;

struct named_link : timeout_link {
    std::string name;
    std::string* log = nullptr;
};

void log_name(timeout_link& l) {
    auto& n = static_cast<named_link&>(l);
    *n.log += n.name + " ";
}

// Deadlines fire in the order they fall due, a re-armed one moves to the back, a disarmed one
// never fires, and one list's expiry leaves what is not due.
TEST(EventLoop, TimeoutsFireInOrderOfTheirDeadlines) {
    timeout_list list(10ms);
    std::string log;
    named_link a, b, c;
    a.name = "a", b.name = "b", c.name = "c";
    a.log = b.log = c.log = &log;
    const auto t0 = loop_clock::now();
    list.arm(a, t0, log_name);
    list.arm(b, t0 + 1ms, log_name);
    list.arm(c, t0 + 2ms, log_name);
    list.arm(a, t0 + 3ms, log_name);  // re-armed: now the last
    b.disarm();
    EXPECT_EQ(list.next_due(), t0 + 12ms);
    EXPECT_FALSE(list.expire(t0 + 11ms));
    EXPECT_TRUE(list.expire(t0 + 12ms));
    EXPECT_EQ(log, "c ");
    EXPECT_TRUE(list.expire(t0 + 100ms));
    EXPECT_EQ(log, "c a ");
    EXPECT_EQ(list.next_due(), loop_clock::time_point::max());
    EXPECT_FALSE(a.armed());
}

struct counting final : watcher {
    int turns = 0;
    bool queued = false;
    void on_events(std::uint32_t) override {}
    void on_turn() override { ++turns; }
};

// A watcher asked to run later runs once in the turn, however often it asked; the end of the
// turn comes after it; a post from another thread wakes a loop that waits without limit.
TEST(EventLoop, ReadyListTurnEndAndPosts) {
    event_loop loop;
    counting w;
    std::string order;
    loop.run_later(w, w.queued);
    loop.run_later(w, w.queued);
    loop.at_turn_end([&] { order += "end "; });
    loop.turn(0ms);
    EXPECT_EQ(w.turns, 1);
    EXPECT_EQ(order, "end ");
    EXPECT_EQ(loop.turn(0ms), 0u);  // nothing left

    std::thread other([&] { loop.post([&] { order += "posted "; }); });
    loop.turn(-1ms);  // returns once the post has woken it
    other.join();
    EXPECT_EQ(order, "end posted ");

    std::thread stopper([&] { loop.stop(); });
    loop.run();
    stopper.join();
    EXPECT_TRUE(loop.stopped());
}

}  // namespace
}  // namespace vitrine::web
