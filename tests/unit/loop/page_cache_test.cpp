// Telling cached file bytes from uncached ones: cachestat for a range, preadv2 with RWF_NOWAIT
// for a read; a page the kernel was told to drop reads as "would wait", never as wrong bytes.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.hpp"
#include "web/loop/disk_pool.hpp"

namespace vitrine::web {
namespace {

TEST(PageCache, CachedBytesAreReadAndDroppedOnesWouldWait) {
    test::temp_dir dir;
    const std::string content(64 << 10, 'v');
    const auto path = dir.write("f.bin", content);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::fdatasync(fd);

    EXPECT_TRUE(pages_resident(fd, 0, content.size())) << "just written: in the page cache";
    EXPECT_TRUE(pages_resident(fd, 0, 0));
    std::string buf(content.size() + 10, '\0');
    EXPECT_EQ(read_if_cached(fd, buf.data(), buf.size(), 0), ssize_t(content.size())) << "up to the end";
    EXPECT_EQ(buf.substr(0, content.size()), content);
    EXPECT_EQ(read_if_cached(fd, buf.data(), 10, content.size()), 0) << "at the end";

    // The drop is advice: on a busy machine a page can stay behind once, so ask again and look
    // at the very page the read below asks for.
    bool dropped = false;
    for (int i = 0; i < 20 && !dropped; ++i) {
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        dropped = !pages_resident(fd, 0, 4096);
    }
    if (!dropped) {
        ::close(fd);
        GTEST_SKIP() << "this file system keeps the pages (tmpfs, say): nothing to tell apart";
    }
    EXPECT_EQ(read_if_cached(fd, buf.data(), 4096, 0), -2);
    // A plain read brings the page back, and then the read that would have waited goes.
    char one;
    ASSERT_EQ(::pread(fd, &one, 1, 0), 1);
    EXPECT_TRUE(pages_resident(fd, 0, 1));
    EXPECT_EQ(read_if_cached(fd, buf.data(), 100, 0), 100);
    ::close(fd);
}

}  // namespace
}  // namespace vitrine::web
