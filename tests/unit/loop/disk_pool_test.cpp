// The disk pool: jobs run on its threads while the loop turns, complete on the loop's own
// thread, are bounded in number, keep what they throw, and are dropped, not completed, when
// the pool goes with them still queued.
#include "web/loop/disk_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "web/loop/event_loop.hpp"

namespace vitrine::web {
namespace {

using namespace std::chrono_literals;

// A job that waits for `gate` (a disk that does not answer yet) and records where it ran.
struct recording_job final : disk_job {
    std::shared_future<void> gate;
    std::string name;
    std::string* log;
    std::thread::id* ran_on = nullptr;
    std::thread::id* completed_on = nullptr;
    bool throws = false;

    void run() override {
        if (gate.valid()) gate.wait();
        if (ran_on) *ran_on = std::this_thread::get_id();
        if (throws) throw std::runtime_error("disk failed");
    }
    void complete() override {
        if (completed_on) *completed_on = std::this_thread::get_id();
        *log += name + (error ? "! " : " ");
    }
};

std::unique_ptr<recording_job> job(std::string name, std::string& log, std::shared_future<void> gate = {}) {
    auto j = std::make_unique<recording_job>();
    j->name = std::move(name);
    j->log = &log;
    j->gate = std::move(gate);
    return j;
}

void turn_until(event_loop& loop, const std::string& log, const std::string& want) {
    for (auto until = loop_clock::now() + 5s; log != want && loop_clock::now() < until;) loop.turn(10ms);
}

TEST(DiskPool, JobsRunOffTheLoopAndCompleteOnIt) {
    event_loop loop;
    disk_pool pool(2, 8);
    EXPECT_EQ(pool.threads(), 0u) << "a thread before any job needed one";
    std::string log;
    std::promise<void> disk;
    std::thread::id ran, completed;
    auto slow = job("slow", log, disk.get_future().share());
    slow->ran_on = &ran;
    slow->completed_on = &completed;
    ASSERT_TRUE(pool.submit(loop, std::move(slow)));
    ASSERT_TRUE(pool.submit(loop, job("fast", log)));
    // The loop goes on while the slow job waits: the fast one completes first, on a second
    // thread started for it.
    turn_until(loop, log, "fast ");
    EXPECT_EQ(log, "fast ");
    EXPECT_EQ(pool.threads(), 2u);
    bool posted = false;
    loop.post([&] { posted = true; });
    loop.turn(0ms);
    EXPECT_TRUE(posted);
    disk.set_value();
    turn_until(loop, log, "fast slow ");
    EXPECT_EQ(log, "fast slow ");
    EXPECT_NE(ran, std::this_thread::get_id());
    EXPECT_EQ(completed, std::this_thread::get_id());
}

TEST(DiskPool, QueueIsBoundedAndFailuresAreKept) {
    event_loop loop;
    disk_pool pool(1, 2);
    std::string log;
    std::promise<void> disk;
    auto gate = disk.get_future().share();
    ASSERT_TRUE(pool.submit(loop, job("a", log, gate)));
    for (auto until = loop_clock::now() + 5s; pool.queued() != 0 && loop_clock::now() < until;) std::this_thread::yield();
    ASSERT_TRUE(pool.submit(loop, job("b", log, gate)));
    auto failing = job("c", log, gate);
    failing->throws = true;
    ASSERT_TRUE(pool.submit(loop, std::move(failing)));
    EXPECT_FALSE(pool.submit(loop, job("d", log))) << "a third job waiting for the one thread";
    EXPECT_EQ(pool.queued(), 2u);
    disk.set_value();
    turn_until(loop, log, "a b c! ");
    EXPECT_EQ(log, "a b c! ");
    EXPECT_TRUE(pool.submit(loop, job("e", log)));
    turn_until(loop, log, "a b c! e ");
    EXPECT_EQ(log, "a b c! e ");
}

// Scans beyond their bound wait for a running one to end, in order, while the other lane's jobs
// still get the threads that are left.
TEST(DiskPool, ScansAreBoundedApartFromTheOtherJobs) {
    event_loop loop;
    disk_pool pool(3, 8, 1);
    std::string log;
    std::promise<void> first_scan;
    ASSERT_TRUE(pool.submit(loop, job("s1", log, first_scan.get_future().share()), disk_lane::scan));
    ASSERT_TRUE(pool.submit(loop, job("s2", log), disk_lane::scan));
    ASSERT_TRUE(pool.submit(loop, job("w", log)));
    turn_until(loop, log, "w ");
    EXPECT_EQ(log, "w ") << "the second scan ran beside the first";
    EXPECT_EQ(pool.queued(), 1u);
    EXPECT_EQ(pool.threads(), 2u) << "a thread was started for a scan that could not run";
    first_scan.set_value();
    turn_until(loop, log, "w s1 s2 ");
    EXPECT_EQ(log, "w s1 s2 ");

    // Each lane has its own room: waiting scans leave the other lane's to its jobs.
    log.clear();
    disk_pool full(1, 1, 1);
    std::promise<void> held;
    ASSERT_TRUE(full.submit(loop, job("r", log, held.get_future().share())));
    for (auto until = loop_clock::now() + 5s; full.queued() != 0 && loop_clock::now() < until;) std::this_thread::yield();
    ASSERT_TRUE(full.submit(loop, job("q", log), disk_lane::scan));
    EXPECT_FALSE(full.submit(loop, job("x", log), disk_lane::scan));
    EXPECT_TRUE(full.submit(loop, job("c", log)));
    EXPECT_EQ(full.queued(disk_lane::scan), 1u);
    EXPECT_EQ(full.queued(disk_lane::wait), 1u);
    held.set_value();
    turn_until(loop, log, "r q c ");
    EXPECT_EQ(log, "r q c ") << "the lanes are taken in the order of submission";
}

TEST(DiskPool, GoingAwayWaitsForRunningJobsAndDropsQueuedOnes) {
    event_loop loop;
    std::string log;
    std::atomic<int> alive{0};
    struct counted final : disk_job {
        std::atomic<int>* alive;
        std::shared_future<void> gate;
        explicit counted(std::atomic<int>* a, std::shared_future<void> g) : alive(a), gate(std::move(g)) { ++*alive; }
        ~counted() override { --*alive; }
        void run() override { gate.wait_for(200ms); }
        void complete() override {}
    };
    std::promise<void> never;
    auto gate = never.get_future().share();
    {
        disk_pool pool(1, 4);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.submit(loop, std::make_unique<counted>(&alive, gate)));
        for (auto until = loop_clock::now() + 5s; pool.queued() != 2 && loop_clock::now() < until;) std::this_thread::yield();
    }
    // The running job's completion was posted to the loop and holds it; the queued ones are gone.
    EXPECT_EQ(alive.load(), 1);
    loop.turn(0ms);
    EXPECT_EQ(alive.load(), 0);
}

}  // namespace
}  // namespace vitrine::web
