// Which folders count as scanned lately and unchanged: equal times are trusted only for a
// folder that had been still for longer than a timestamp's step before its scan.
#include "web/fs/recent_scans.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using vitrine::web::change_clock;
using vitrine::web::loop_scan_entries;
using vitrine::web::note_scan;
using vitrine::web::scanned_lately;

// A folder last changed `age_ms` before `now`, stamped finely or in whole seconds.
struct stat folder_at(ino_t ino, const timespec& now, long age_ms, bool whole) {
    const long long at_ns = (long long)now.tv_sec * 1'000'000'000 + now.tv_nsec - (long long)age_ms * 1'000'000;
    struct stat st {};
    st.st_dev = 77;
    st.st_ino = ino;
    st.st_ctim = {time_t(at_ns / 1'000'000'000), whole ? 0 : long(at_ns % 1'000'000'000) | 1};
    st.st_mtim = st.st_ctim;
    return st;
}

TEST(RecentScans, TrustsOnlySettledSmallUnchangedFolders) {
    const timespec now = change_clock();
    struct row {
        std::string what;
        long age_ms;  // of the folder's last change at its scan
        bool whole;   // stamped in whole seconds
        std::size_t entries;
        bool changed_after;  // its times differ at the next look
        bool lately;
    };
    const row rows[] = {
        {"still for a minute", 60'000, false, 10, false, true},
        {"at the limit of entries", 60'000, false, loop_scan_entries, false, true},
        {"too many entries", 60'000, false, loop_scan_entries + 1, false, false},
        {"changed since", 60'000, false, 10, true, false},
        // Within a step of the scan: a change after it could leave the same times.
        {"fine stamp, a tick before", 5, false, 10, false, false},
        {"fine stamp, well before", 300, false, 10, false, true},
        {"whole seconds, one before", 1'000, true, 10, false, false},
        {"whole seconds, three before", 3'000, true, 10, false, true},
        {"stamped ahead of the clock", -5'000, false, 10, false, false},
    };
    ino_t ino = 1000;
    for (const row& r : rows) {
        const struct stat st = folder_at(++ino, now, r.age_ms, r.whole);
        note_scan(st, r.entries, now);
        struct stat later = st;
        if (r.changed_after) later.st_ctim.tv_sec += 1;
        EXPECT_EQ(scanned_lately(later), r.lately) << r.what;
    }
}

TEST(RecentScans, AFolderChangedSinceIsNotedAfresh) {
    const timespec now = change_clock();
    struct stat st = folder_at(5000, now, 60'000, false);
    note_scan(st, 10, now);
    st = folder_at(5000, now, 30'000, false);
    EXPECT_FALSE(scanned_lately(st));
    note_scan(st, loop_scan_entries + 1, now);
    EXPECT_FALSE(scanned_lately(st));
    note_scan(st, 3, now);
    EXPECT_TRUE(scanned_lately(st));
}

}  // namespace
