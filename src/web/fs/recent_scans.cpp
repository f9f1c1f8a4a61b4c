// A fixed table under one lock, the oldest entry taken for a new folder.
#include "web/fs/recent_scans.hpp"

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

void note_scan(const struct stat& folder, std::size_t entries) {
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
