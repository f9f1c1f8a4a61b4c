// The event loop: epoll, the ready list, timeout lists, the end of a turn, and posting.
#include "web/loop/event_loop.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace vitrine::web {

void timeout_link::disarm() {
    if (!prev) return;
    prev->next = next;
    next->prev = prev;
    prev = next = nullptr;
}

void ready_link::unlink() {
    if (!prev) return;
    prev->next = next;
    next->prev = prev;
    prev = next = nullptr;
}

timeout_list::timeout_list(loop_clock::duration d) : duration_(d) { head_.prev = head_.next = &head_; }

timeout_list::~timeout_list() {
    while (head_.next != &head_) head_.next->disarm();
}

void timeout_list::arm(timeout_link& link, loop_clock::time_point now, void (*fire)(timeout_link&)) {
    link.disarm();
    link.due = now + duration_;
    link.fire = fire;
    link.prev = head_.prev;
    link.next = &head_;
    head_.prev->next = &link;
    head_.prev = &link;
}

bool timeout_list::expire(loop_clock::time_point now) {
    bool any = false;
    while (head_.next != &head_ && head_.next->due <= now) {
        timeout_link& l = *head_.next;
        l.disarm();
        any = true;
        l.fire(l);
    }
    return any;
}

loop_clock::time_point timeout_list::next_due() const {
    return head_.next == &head_ ? loop_clock::time_point::max() : head_.next->due;
}

namespace {

std::system_error last_error(const char* what) { return {errno, std::generic_category(), what}; }

}  // namespace

// Reads the eventfd that posts and stops write, so that the next wait wakes.
struct event_loop::waker final : watcher {
    int fd;
    explicit waker(int f) : fd(f) {}
    void on_events(std::uint32_t) override {
        std::uint64_t n;
        while (::read(fd, &n, sizeof n) == sizeof n) {
        }
    }
};

namespace {

void push_back(ready_link& head, ready_link& l) {
    l.prev = head.prev;
    l.next = &head;
    head.prev->next = &l;
    head.prev = &l;
}

bool empty(const ready_link& head) { return head.next == &head; }

}  // namespace

event_loop::event_loop() {
    ready_.prev = ready_.next = &ready_;
    running_.prev = running_.next = &running_;
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) throw last_error("epoll_create1");
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        ::close(epoll_fd_);
        throw last_error("eventfd");
    }
    waker_ = std::make_unique<waker>(wake_fd_);
    if (!add(wake_fd_, *waker_, EPOLLIN)) {
        ::close(wake_fd_);
        ::close(epoll_fd_);
        throw last_error("epoll_ctl");
    }
}

event_loop::~event_loop() {
    // Whatever is left goes before the descriptors it might still name.
    turn_end_.clear();
    turn_ending_.clear();
    retired_.clear();
    posted_.clear();
    recent_ = nullptr;
    lists_.clear();
    // Watchers that outlive the loop must not point into it.
    while (!empty(ready_)) ready_.next->unlink();
    ::close(wake_fd_);
    ::close(epoll_fd_);
}

bool event_loop::add(int fd, watcher& w, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events | EPOLLET;
    ev.data.ptr = &w;
    return ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void event_loop::remove(int fd) {
    epoll_event ev{};
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, &ev);
}

void event_loop::run_later(watcher& w) {
    if (w.linked()) return;
    push_back(ready_, w);
}

void event_loop::at_turn_end(std::function<void()> fn) { turn_end_.push_back(std::move(fn)); }

void event_loop::retire(std::unique_ptr<watcher> w) {
    w->unlink();
    retired_.push_back(std::move(w));
}

timeout_list& event_loop::find_timeouts(loop_clock::duration d) {
    for (auto& l : lists_)
        if (l->duration() == d) return *(recent_ = l.get());
    lists_.push_back(std::make_unique<timeout_list>(d));
    return *(recent_ = lists_.back().get());
}

void event_loop::post(std::function<void()> fn) {
    {
        std::lock_guard g(posted_lock_);
        posted_.push_back(std::move(fn));
        any_posted_.store(true, std::memory_order_release);
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

void event_loop::stop() {
    stop_.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

bool event_loop::stopped() const { return stop_.load(std::memory_order_acquire); }

std::size_t event_loop::run_posted() {
    // Set before the eventfd is written: one seen clear here is woken for by the next wait.
    if (!any_posted_.load(std::memory_order_acquire)) return 0;
    std::vector<std::function<void()>> fns;
    {
        std::lock_guard g(posted_lock_);
        any_posted_.store(false, std::memory_order_relaxed);
        fns.swap(posted_);
    }
    for (auto& fn : fns) fn();
    return fns.size();
}

std::size_t event_loop::turn(std::chrono::milliseconds wait) {
    int timeout = wait.count() < 0 ? -1 : int(std::min<long long>(wait.count(), 1 << 30));
    if (!empty(ready_)) timeout = 0;
    if (any_posted_.load(std::memory_order_acquire) || stopped()) timeout = 0;
    auto due = loop_clock::time_point::max();
    for (auto& l : lists_) due = std::min(due, l->next_due());
    if (due != loop_clock::time_point::max() && timeout != 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - loop_clock::now()).count();
        const int until_due = int(std::clamp<long long>(left, 0, 1 << 30));
        timeout = timeout < 0 ? until_due : std::min(timeout, until_due);
    }

    epoll_event events[256];
    int n = ::epoll_wait(epoll_fd_, events, 256, timeout);
    if (n < 0) {
        if (errno != EINTR) throw last_error("epoll_wait");
        n = 0;
    }
    now_ = loop_clock::now();
    std::size_t handled = std::size_t(n);
    for (int i = 0; i < n; ++i) {
        auto* w = static_cast<watcher*>(events[i].data.ptr);
        if (w == waker_.get()) {
            --handled;
            w->on_events(events[i].events);
            continue;
        }
        w->on_events(events[i].events);
    }
    handled += run_posted();
    // By index: what a deadline does may make a list of a new duration.
    for (std::size_t i = 0; i < lists_.size(); ++i) handled += lists_[i]->expire(now_) ? 1 : 0;

    // The waiting list moves whole under running_ and each watcher leaves it just before its
    // turn: what asks for another turn while the list runs waits for the next one.
    if (!empty(ready_)) {
        running_.next = ready_.next;
        running_.prev = ready_.prev;
        running_.next->prev = running_.prev->next = &running_;
        ready_.prev = ready_.next = &ready_;
    }
    while (!empty(running_)) {
        auto* w = static_cast<watcher*>(running_.next);
        w->unlink();
        w->on_turn();
        ++handled;
    }

    // The end of the turn: what was shared within it goes, then what was retired in it.
    // The list's storage is kept for the next turn's, which nearly every turn has.
    turn_ending_.swap(turn_end_);
    for (auto& fn : turn_ending_) fn();
    handled += turn_ending_.size();
    turn_ending_.clear();
    retired_.clear();
    return handled;
}

void event_loop::run() {
    while (!stopped()) turn(std::chrono::milliseconds(-1));
}

}  // namespace vitrine::web
