// The loop's files: a path is opened once per turn, never across turns, and off a loop each time.
#include "web/fs/file_context.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "support/temp_dir.hpp"
#include "web/loop/disk_pool.hpp"
#include "web/loop/event_loop.hpp"

namespace vitrine::web {
namespace {

TEST(FileContext, APathIsSharedWithinATurnAndOpenedAgainInTheNext) {
    test::temp_dir dir;
    const std::string path = dir.write("a.txt", "first").string();
    event_loop loop;
    file_context files(loop);

    const auto one = open_file(&files, path);
    const auto again = open_file(&files, path);
    ASSERT_TRUE(one.file && one.content);
    EXPECT_EQ(one.file, again.file) << "the same turn shares the open file";
    EXPECT_EQ(*again.content, "first");

    dir.write("a.txt", "second");
    loop.turn(std::chrono::milliseconds(0));  // the turn ends: the table is cleared
    const auto next = open_file(&files, path);
    EXPECT_NE(next.file, one.file);
    EXPECT_EQ(*next.content, "second") << "a file changed on disk is seen by the next turn";

    // Off a loop nothing is kept.
    EXPECT_NE(open_file(nullptr, path).file, open_file(nullptr, path).file);
    EXPECT_EQ(files.date_text(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

// With a pool to go to, what cannot tell whether it would wait asks to leave the loop, and where
// every file's work goes to the pool, an open says so by throwing; without a pool, neither.
TEST(FileContext, WorkGoesToThePoolOnlyWhereThereIsOne) {
    test::temp_dir dir;
    const std::string path = dir.write("a.txt", "cached").string();
    event_loop loop;
    disk_pool pool(1, 4);

    file_context plain(loop);
    EXPECT_FALSE(plain.leave_loop());
    EXPECT_FALSE(plain.take_leaving());
    EXPECT_EQ(*open_file(&plain, path).content, "cached");

    file_context probing(loop, &pool);
    EXPECT_EQ(*open_file(&probing, path).content, "cached") << "cached: served on the loop";
    EXPECT_TRUE(probing.leave_loop());
    EXPECT_TRUE(probing.take_leaving());
    EXPECT_FALSE(probing.take_leaving()) << "asked once, cleared once";

    file_context always(loop, &pool, true);
    EXPECT_THROW(open_file(&always, path), disk_wait);
}

}  // namespace
}  // namespace vitrine::web
