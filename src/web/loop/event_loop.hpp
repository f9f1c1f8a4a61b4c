// The event loop: one epoll set per thread, each socket registered once and edge-triggered, a
// ready list run every turn, timeout lists, an explicit end-of-turn step, and a way in from
// other threads (an eventfd).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vitrine::web {

using loop_clock = std::chrono::steady_clock;

// A place in a ready list: the watcher's own, so that queueing allocates nothing and leaving
// the list, as a watcher retired while queued must, takes constant time.
struct ready_link {
    ready_link* prev = nullptr;
    ready_link* next = nullptr;
    bool linked() const { return prev != nullptr; }
    void unlink();
};

// What a registered descriptor tells, and what the ready list runs.
class watcher : private ready_link {
public:
    watcher() = default;
    watcher(const watcher&) = delete;
    watcher& operator=(const watcher&) = delete;
    virtual ~watcher() { unlink(); }
    // The descriptor's readiness, as epoll reported it (EPOLLIN, EPOLLOUT, EPOLLRDHUP...).
    virtual void on_events(std::uint32_t events) = 0;
    // A turn of the ready list, asked for with event_loop::run_later.
    virtual void on_turn() {}
    // Waiting in a ready list for its turn.
    bool queued() const { return linked(); }

private:
    friend class event_loop;
};

// A place in a timeout list: what a deadline costs its owner (four words).
struct timeout_link {
    timeout_link* prev = nullptr;
    timeout_link* next = nullptr;
    loop_clock::time_point due{};
    void (*fire)(timeout_link&) = nullptr;
    bool armed() const { return prev != nullptr; }
    void disarm();
};

// Deadlines of one duration: armed in the order they fall due, so arming, disarming and expiring
// each take constant time, whatever the number of connections.
class timeout_list {
public:
    explicit timeout_list(loop_clock::duration d);
    timeout_list(const timeout_list&) = delete;
    timeout_list& operator=(const timeout_list&) = delete;
    ~timeout_list();

    loop_clock::duration duration() const { return duration_; }
    // (Re)arms the link to fall due `duration` from now; fire is called when it does.
    void arm(timeout_link& link, loop_clock::time_point now, void (*fire)(timeout_link&));
    // Fires every link due by now; false if none was.
    bool expire(loop_clock::time_point now);
    // The first deadline, or time_point::max() when nothing is armed.
    loop_clock::time_point next_due() const;
    // The first link, in the order they fall due, for which pred is true; null when none is.
    template <class Pred>
    timeout_link* find(Pred&& pred) const {
        for (timeout_link* l = head_.next; l != &head_; l = l->next)
            if (pred(*l)) return l;
        return nullptr;
    }

private:
    loop_clock::duration duration_;
    timeout_link head_;  // the sentinel of a circular list
};

class event_loop {
public:
    event_loop();
    ~event_loop();
    event_loop(const event_loop&) = delete;
    event_loop& operator=(const event_loop&) = delete;

    // Registers a descriptor once, edge-triggered, for `events`; false on failure.
    bool add(int fd, watcher& w, std::uint32_t events);
    void remove(int fd);

    // Runs w's on_turn in this turn's ready list (or the next turn's, from there), once however
    // often it is asked, after those already waiting.
    void run_later(watcher& w);
    // Runs fn after this turn's events, timeouts and ready list; at most once per turn for the
    // same request is the caller's business.
    void at_turn_end(std::function<void()> fn);
    // Objects freed at the end of the turn, after anything that may still name them ran; one
    // waiting in the ready list leaves it.
    void retire(std::unique_ptr<watcher> w);

    // A timeout list of this duration, made on first use; it lives as long as the loop. The one
    // asked for last is found first: a connection arms the same deadline after every answer.
    timeout_list& timeouts(loop_clock::duration d) {
        if (recent_ && recent_->duration() == d) return *recent_;
        return find_timeouts(d);
    }
    // The time this turn began.
    loop_clock::time_point now() const { return now_; }

    // From any thread: fn runs on the loop, in its next turn.
    void post(std::function<void()> fn);
    // From any thread: run() returns after the current turn.
    void stop();
    bool stopped() const;

    // Turns until stop().
    void run();
    // One turn, waiting at most `wait` (negative: without limit) for the first event; how many
    // events, timeouts, ready watchers and posted calls it handled.
    std::size_t turn(std::chrono::milliseconds wait);

private:
    struct waker;
    std::size_t run_posted();
    timeout_list& find_timeouts(loop_clock::duration d);

    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    loop_clock::time_point now_ = loop_clock::now();
    // Circular lists with these sentinels: what waits for a turn, and the part of it that
    // this turn's ready list is running.
    ready_link ready_, running_;
    std::vector<std::function<void()>> turn_end_;
    std::vector<std::function<void()>> turn_ending_;  // the ones this turn's end is running
    std::vector<std::unique_ptr<watcher>> retired_;
    std::vector<std::unique_ptr<timeout_list>> lists_;
    timeout_list* recent_ = nullptr;
    std::unique_ptr<waker> waker_;

    std::mutex posted_lock_;
    std::vector<std::function<void()>> posted_;
    // Read without the lock, so that a turn with nothing posted takes none.
    std::atomic<bool> any_posted_{false};
    std::atomic<bool> stop_{false};
};

}  // namespace vitrine::web
