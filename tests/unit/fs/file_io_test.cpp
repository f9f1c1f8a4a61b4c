// Telling cached file bytes from uncached ones: mincore for a range, preadv2 with RWF_NOWAIT
// for a read; a page the kernel was told to drop reads as "would wait", never as wrong bytes,
// and where the residency call is refused, every range counts as not there.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.hpp"
#include "web/fs/file_io.hpp"

namespace vitrine::web {
namespace {

TEST(PageCache, CachedBytesAreReadAndDroppedOnesWouldWait) {
    test::temp_dir dir;
    const std::string content(64 << 10, 'v');
    const auto path = dir.write("f.bin", content);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::fdatasync(fd);

    EXPECT_TRUE(pages_ready(fd, 0, content.size())) << "just written: in the page cache";
    EXPECT_TRUE(pages_ready(fd, 0, 0));
    std::string buf(content.size() + 10, '\0');
    EXPECT_EQ(read_if_ready(fd, buf.data(), buf.size(), 0, true), ssize_t(content.size())) << "up to the end";
    EXPECT_EQ(buf.substr(0, content.size()), content);
    EXPECT_EQ(read_if_ready(fd, buf.data(), 10, content.size(), true), 0) << "at the end";

    // The drop is advice: the kernel may keep a page once (still referenced, or read ahead by
    // another reader of the disk), so drop again until the page the read asks for is gone.
    // A read that finds the page is answered from memory, which is right; only a read that
    // reports a dropped page as there would be wrong.
    bool would_wait = false, ever_dropped = false;
    for (int i = 0; i < 50 && !would_wait; ++i) {
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        if (pages_ready(fd, 0, 4096)) continue;
        ever_dropped = true;
        const ssize_t got = read_if_ready(fd, buf.data(), 4096, 0, true);
        would_wait = got == web::would_wait;
        // Found after all (the kernel's read-ahead can bring it back in between): it must be
        // the file's bytes.
        if (!would_wait) {
            ASSERT_TRUE(got == 4096 && buf.compare(0, 4096, content, 0, 4096) == 0);
        }
    }
    if (!ever_dropped || !would_wait) {
        ::close(fd);
        GTEST_SKIP() << (ever_dropped ? "the kernel brought each dropped page back before the read"
                                      : "this file system keeps the pages (tmpfs, say): nothing to tell apart");
    }
    // A plain read brings the page back, and then the read that would have waited goes.
    char one;
    ASSERT_EQ(::pread(fd, &one, 1, 0), 1);
    EXPECT_TRUE(pages_ready(fd, 0, 1));
    EXPECT_EQ(read_if_ready(fd, buf.data(), 100, 0, true), 100);
    ::close(fd);
}

int refused(void*, std::size_t, unsigned char*) {
    errno = EPERM;
    return -1;
}

// As under a system-call filter that refuses mincore: nothing counts as in memory.
TEST(PageCache, ARefusedProbeCountsAsCold) {
    test::temp_dir dir;
    const auto path = dir.write("f.bin", std::string(8192, 'v'));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(pages_ready(fd, 0, 8192));
    const auto before = set_mincore_call(&refused);
    EXPECT_FALSE(pages_ready(fd, 0, 8192));
    EXPECT_TRUE(pages_ready(fd, 0, 0)) << "no bytes: nothing to wait for";
    set_mincore_call(before);
    EXPECT_TRUE(pages_ready(fd, 0, 8192));
    ::close(fd);
}

}  // namespace
}  // namespace vitrine::web
