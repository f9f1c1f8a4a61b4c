// The loop's files: a path is opened once per turn, never across turns, and off a loop each
// time; and where each form of the context does each kind of work, here or on which lane.
#include "web/fs/file_context.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/slow_fs.hpp"
#include "support/temp_dir.hpp"
#include "web/fs/file_system.hpp"
#include "web/loop/disk_pool.hpp"
#include "web/loop/event_loop.hpp"

namespace vitrine::web {
namespace {

using namespace std::chrono_literals;

TEST(FileContext, APathIsSharedWithinATurnAndOpenedAgainInTheNext) {
    test::temp_dir dir;
    const std::string path = dir.write("a.txt", "first").string();
    event_loop loop;
    turn_files turn(loop);
    file_context files = file_context::on_loop(loop, turn, nullptr, disk_policy::probe);

    const auto one = files.open(path);
    const auto again = files.open(path);
    ASSERT_TRUE(one.file && one.content);
    EXPECT_EQ(one.file, again.file) << "the same turn shares the open file";
    EXPECT_EQ(*again.content, "first");

    dir.write("a.txt", "second");
    loop.turn(std::chrono::milliseconds(0));  // the turn ends: the table is cleared
    const auto next = files.open(path);
    EXPECT_NE(next.file, one.file);
    EXPECT_EQ(*next.content, "second") << "a file changed on disk is seen by the next turn";

    // Off a loop nothing is kept.
    auto& plain = file_context::plain();
    EXPECT_NE(plain.open(path).file, plain.open(path).file);
    EXPECT_EQ(files.date_text(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

enum class work { open_cached, read_cached, read_being_read, scan, open_where_opens_wait };
constexpr std::size_t works = 5;

std::string lane_name(std::optional<disk_lane> lane) {
    if (!lane) return "?";
    switch (*lane) {
        case disk_lane::open: return "open";
        case disk_lane::wait: return "wait";
        case disk_lane::scan: return "scan";
    }
    return "?";
}

// "here" when the context did the work itself, else the lane it hands the request to.
template <class F>
std::string where(file_context& files, F&& f) {
    try {
        if (!f()) return lane_name(files.take_need());
    } catch (const disk_wait&) {
        return lane_name(files.take_need());
    }
    return files.take_need() ? "noted a lane, yet answered" : "here";
}

// Every form of the context against every kind of work. A range being read is one whose read
// from a slow file system is under way on another thread: its pages are in the page cache but
// not yet read in, so only a context that may wait reads it (and waits for it).
TEST(FileContext, EachFormDoesTheWorkItMayAndHandsOnTheRest) {
    test::temp_dir dir;
    const std::string cached = dir.write("site/a.txt", std::string(8000, 'c')).string();
    const std::string folder = (dir.path() / "site").string();
    std::filesystem::create_directories(dir.path() / "backing");
    {
        std::ofstream(dir.path() / "backing/cold.bin", std::ios::binary).put('x');
        std::filesystem::resize_file(dir.path() / "backing/cold.bin", 64 << 20);
    }
    std::filesystem::create_directories(dir.path() / "mnt");
    test::slow_fs slow((dir.path() / "backing").string(), (dir.path() / "mnt").string(), {300ms, true});
    if (!slow.mounted()) GTEST_SKIP() << "slow file system not mounted: " << slow.why_not();
    const std::string cold = (dir.path() / "mnt/cold.bin").string();

    event_loop loop;
    turn_files turn(loop);
    disk_pool pool(2, 8);
    file_context loop_block = file_context::on_loop(loop, turn, nullptr, disk_policy::probe);
    file_context loop_probe = file_context::on_loop(loop, turn, &pool, disk_policy::probe);
    file_context loop_always = file_context::on_loop(loop, turn, &pool, disk_policy::always_pool);
    file_context job_open = file_context::for_job(disk_lane::open, loop_probe);
    file_context job_wait = file_context::for_job(disk_lane::wait, loop_probe);
    file_context job_scan = file_context::for_job(disk_lane::scan, loop_probe);

    const auto cached_file = file_context::plain().open(cached).file;
    const auto cold_file = file_context::plain().open(cold).file;
    ASSERT_TRUE(cached_file && cold_file);
    set_opens_may_wait(false);  // the slow file system's open was seen: forgotten for the first columns

    struct row {
        const char* form;
        file_context* files;
        std::array<const char*, works> want;  // open cached, read cached, read being read, scan, open where opens wait
    };
    const row rows[] = {
        {"plain", &file_context::plain(), {"here", "here", "here", "here", "here"}},
        {"loop without a pool", &loop_block, {"here", "here", "here", "here", "here"}},
        {"loop, probe", &loop_probe, {"here", "here", "wait", "scan", "open"}},
        {"loop, always pool", &loop_always, {"open", "wait", "wait", "scan", "open"}},
        {"job on the open lane", &job_open, {"here", "here", "wait", "scan", "here"}},
        {"job on the wait lane", &job_wait, {"here", "here", "here", "scan", "here"}},
        {"job on the scan lane", &job_scan, {"here", "here", "here", "here", "here"}},
    };
    std::uint64_t next_cold = 0;
    for (const auto& r : rows) {
        auto& f = *r.files;
        set_opens_may_wait(false);
        EXPECT_EQ(where(f, [&] { return f.open(cached).file != nullptr; }), r.want[0]) << r.form << ": open a cached file";
        EXPECT_EQ(where(f, [&] { return f.read_at(*cached_file, 4000, 100).bytes == std::string(100, 'c'); }), r.want[1])
            << r.form << ": read a cached range";
        {
            // A page of its own for each row, its read started on another thread.
            const std::uint64_t at = (next_cold += 4 << 20);
            std::thread reader([&] {
                char byte;
                (void)!::pread(cold_file->fd(), &byte, 1, off_t(at));
            });
            std::this_thread::sleep_for(100ms);
            EXPECT_EQ(where(f, [&] { return f.read_at(*cold_file, at, 4096).bytes.size() == 4096; }), r.want[2])
                << r.form << ": read a range being read";
            reader.join();
        }
        EXPECT_EQ(where(f, [&] {
                      auto listing = f.scan(folder);
                      return listing && listing->entries().size() == 1;
                  }),
                  r.want[3])
            << r.form << ": scan a folder";
        set_opens_may_wait(true);
        loop.turn(0ms);  // a new turn: nothing opened before is shared
        EXPECT_EQ(where(f, [&] { return f.open(cached).file != nullptr; }), r.want[4])
            << r.form << ": open where the file system waits in open";
        loop.turn(0ms);
    }
    set_opens_may_wait(false);
}

// A small folder scanned lately and unchanged since is scanned on the loop; a new one, or one
// changed since, leaves it.
TEST(FileContext, ASmallFolderScannedLatelyIsScannedOnTheLoop) {
    test::temp_dir dir;
    dir.write("site/a.txt", "a");
    const std::string folder = (dir.path() / "site").string();
    event_loop loop;
    turn_files turn(loop);
    disk_pool pool(1, 4);
    file_context files = file_context::on_loop(loop, turn, &pool, disk_policy::probe);
    file_context job = file_context::for_job(disk_lane::scan, files);
    const auto scan_on_loop = [&] { return where(files, [&] { return files.scan(files.open(folder)).has_value(); }); };

    EXPECT_EQ(scan_on_loop(), "scan") << "never scanned";
    ASSERT_TRUE(job.scan(job.open(folder)));
    EXPECT_EQ(scan_on_loop(), "scan") << "scanned as it was changed: a change after could keep its times";
    // Still for longer than its file system's step (whole seconds where its stamps say so).
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    std::this_thread::sleep_for(st.st_ctim.tv_nsec == 0 || st.st_mtim.tv_nsec == 0 ? std::chrono::milliseconds(3100)
                                                                                  : std::chrono::milliseconds(150));
    ASSERT_TRUE(job.scan(job.open(folder)));
    EXPECT_EQ(scan_on_loop(), "here") << "scanned lately, unchanged";
    dir.write("site/b.txt", "b");
    EXPECT_EQ(scan_on_loop(), "scan") << "changed since";
}

}  // namespace
}  // namespace vitrine::web
