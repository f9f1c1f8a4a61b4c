// The loop's files: a path is opened once per turn, never across turns, and off a loop each time.
#include "web/files/turn_file_table.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "support/temp_dir.hpp"
#include "web/loop/event_loop.hpp"

namespace vitrine::web {
namespace {

TEST(LoopFiles, APathIsSharedWithinATurnAndOpenedAgainInTheNext) {
    test::temp_dir dir;
    const std::string path = dir.write("a.txt", "first").string();
    event_loop loop;
    loop_files files(loop);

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

}  // namespace
}  // namespace vitrine::web
