// A fixed table under one lock, the oldest entry taken for a new folder.
#include "web/fs/recent_scans.hpp"

#include <time.h>

#include <array>
#include <chrono>
#include <mutex>

namespace vitrine::web {
namespace {

using clock = std::chrono::steady_clock;
// What counts as lately: blocks read this recently are in memory unless memory is short.
constexpr auto lately = std::chrono::seconds(10);

struct scan {
    dev_t dev = 0;
    ino_t ino = 0;
    timespec mtime{}, ctime{};
    std::size_t entries = 0;
    clock::time_point at{};
};

std::mutex lock;
std::array<scan, 128> scans;  // under lock

bool same(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// How far a change may be stamped before the moment it is made. Stamps of whole seconds come
// from a file system that keeps no less (FAT's are of two); the others are the kernel's coarse
// clock, a tick behind at most, kept to 100 ns (NTFS, CIFS) or 10 ms (exFAT) at the coarsest.
// A fine stamp that happens to fall on a whole second only keeps its folder off the loop for
// longer.
constexpr timespec whole_seconds_step{2, 0};
constexpr timespec fine_step{0, 100'000'000};

timespec minus(const timespec& t, const timespec& d) {
    timespec out{t.tv_sec - d.tv_sec, t.tv_nsec - d.tv_nsec};
    if (out.tv_nsec < 0) {
        out.tv_nsec += 1'000'000'000;
        --out.tv_sec;
    }
    return out;
}
bool before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Whether any change made after `began` is sure to be stamped later than the folder is now: its
// stamps are more than a step older. A clock set back since makes them look young, which only
// keeps the folder off the loop.
bool settled(const struct stat& folder, const timespec& began) {
    const bool whole = folder.st_mtim.tv_nsec == 0 || folder.st_ctim.tv_nsec == 0;
    const timespec limit = minus(began, whole ? whole_seconds_step : fine_step);
    return before(folder.st_mtim, limit) && before(folder.st_ctim, limit);
}

}  // namespace

bool scanned_lately(const struct stat& folder) {
    const auto now = clock::now();
    std::lock_guard g(lock);
    for (const scan& s : scans)
        if (s.ino == folder.st_ino && s.dev == folder.st_dev)
            return s.entries <= loop_scan_entries && now - s.at < lately && same(s.mtime, folder.st_mtim) &&
                   same(s.ctime, folder.st_ctim);
    return false;
}

timespec change_clock() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
    return t;
}

void note_scan(const struct stat& folder, std::size_t entries, const timespec& began) {
    if (!settled(folder, began)) return;
    const scan fresh{folder.st_dev, folder.st_ino, folder.st_mtim, folder.st_ctim, entries, clock::now()};
    std::lock_guard g(lock);
    scan* oldest = &scans[0];
    for (scan& s : scans) {
        if (s.ino == folder.st_ino && s.dev == folder.st_dev) {
            s = fresh;
            return;
        }
        if (s.at < oldest->at) oldest = &s;
    }
    *oldest = fresh;
}

}  // namespace vitrine::web
