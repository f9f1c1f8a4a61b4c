// The event loop's own steps: timeouts, the ready list, the end of a turn, posting.
#include "web/loop/event_loop.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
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
    void on_events(std::uint32_t) override {}
    void on_turn() override { ++turns; }
};

// A watcher asked to run later runs once in the turn, however often it asked; the end of the
// turn comes after it; a post from another thread wakes a loop that waits without limit.
TEST(EventLoop, ReadyListTurnEndAndPosts) {
    event_loop loop;
    counting w;
    std::string order;
    loop.run_later(w);
    loop.run_later(w);
    EXPECT_TRUE(w.queued());
    loop.at_turn_end([&] { order += "end "; });
    loop.turn(0ms);
    EXPECT_EQ(w.turns, 1);
    EXPECT_FALSE(w.queued());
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

// A watcher of the ready list that logs its turns and, in them, does what its test says.
struct scripted final : watcher {
    std::string name;
    std::string* log = nullptr;
    std::function<void()> in_turn;
    bool* freed = nullptr;
    ~scripted() override {
        if (freed) *freed = true;
    }
    void on_events(std::uint32_t) override {}
    void on_turn() override {
        *log += name + " ";
        if (in_turn) in_turn();
    }
};

// The ready list is the watchers' own links: it keeps the order of first asking, a watcher
// asked for twice runs once, one asked for again in its own turn waits for the next, and one
// retired or destroyed while waiting never runs (retired, it is freed at the end of the turn).
TEST(EventLoop, ReadyListLinks) {
    struct row {
        const char* name;
        std::function<void(event_loop&, scripted&, scripted&, scripted&)> setup;
        const char* first_turn;
        const char* second_turn;
    };
    const row rows[] = {
        {"in the order first asked, each once",
         [](event_loop& l, scripted& a, scripted& b, scripted& c) {
             l.run_later(b), l.run_later(a), l.run_later(b), l.run_later(c), l.run_later(a);
         },
         "b a c ", ""},
        {"asked again in its own turn: the next turn",
         [](event_loop& l, scripted& a, scripted& b, scripted&) {
             a.in_turn = [&l, &a] {
                 l.run_later(a);
                 a.in_turn = nullptr;
             };
             l.run_later(a), l.run_later(b);
         },
         "a b ", "a "},
        {"one already waiting, asked again by another's turn: still once, in this turn",
         [](event_loop& l, scripted& a, scripted& b, scripted& c) {
             a.in_turn = [&l, &c] { l.run_later(c); };
             l.run_later(a), l.run_later(b), l.run_later(c);
         },
         "a b c ", ""},
        {"one not waiting, asked by another's turn: the next turn",
         [](event_loop& l, scripted& a, scripted& b, scripted&) {
             a.in_turn = [&l, &b] { l.run_later(b); };
             l.run_later(a);
         },
         "a ", "b "},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        event_loop loop;
        std::string log;
        scripted a, b, c;
        a.name = "a", b.name = "b", c.name = "c";
        a.log = b.log = c.log = &log;
        r.setup(loop, a, b, c);
        loop.turn(0ms);
        EXPECT_EQ(log, r.first_turn);
        log.clear();
        loop.turn(0ms);
        EXPECT_EQ(log, r.second_turn);
        EXPECT_FALSE(a.queued() || b.queued() || c.queued());
    }

    // Retired while waiting for this turn, by another's turn before its own, or while waiting
    // for the next one from inside its own turn: it does not run and is freed at the turn's end.
    event_loop loop;
    std::string log;
    bool freed_b = false, freed_c = false;
    scripted a;
    auto b = std::make_unique<scripted>();
    auto c = std::make_unique<scripted>();
    a.name = "a", b->name = "b", c->name = "c";
    a.log = b->log = c->log = &log;
    b->freed = &freed_b, c->freed = &freed_c;
    scripted* c_raw = c.get();
    a.in_turn = [&] { loop.retire(std::move(b)); };
    c->in_turn = [&] {
        loop.run_later(*c_raw);
        loop.retire(std::move(c));
    };
    loop.run_later(a), loop.run_later(*b), loop.run_later(*c);
    loop.turn(0ms);
    EXPECT_EQ(log, "a c ");
    EXPECT_TRUE(freed_b);
    EXPECT_TRUE(freed_c);
    log.clear();
    loop.turn(0ms);
    EXPECT_EQ(log, "");

    // Destroyed while waiting: the list forgets it.
    {
        scripted d;
        d.name = "d", d.log = &log;
        loop.run_later(d);
        loop.run_later(a);
    }
    a.in_turn = nullptr;
    loop.turn(0ms);
    EXPECT_EQ(log, "a ");
}

}  // namespace
}  // namespace vitrine::web
