// The folder reader against real folders: byte order of awkward names, folders larger than one
// read, entry types, and which step failed with which code.
#include "web/fs/dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vitrine::test::temp_dir;
using vitrine::web::dir_listing;
using vitrine::web::read_dir;

std::vector<std::string> names_of(const dir_listing& d) {
    std::vector<std::string> out;
    for (const auto& e : d.entries()) out.emplace_back(e.name());
    return out;
}

// What the folder holds by another way of reading it, in std::string order (bytes as unsigned).
std::vector<std::string> reference_names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

void touch(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << p;
    ::close(fd);
}

TEST(ReadDir, ByteOrderOfAwkwardNames) {
    // Prefixes of one another, differences at and around the eighth and sixteenth byte, bytes
    // from 0x80 (after every ASCII one), and names that share a long start.
    const std::string long_start(200, 'p');
    const std::vector<std::string> names = {
        "a", "a\x01", "a ", "aa", "B", "_", "~", "\x7f", "\xc3\xa9", "\xff", "\xff\xfe", "abcdefg", "abcdefgh",
        "abcdefgh\x01", "abcdefghi", "abcdefgg", "abcdefgi", "abcdefghijklmnop", "abcdefghijklmnoq",
        "abcdefghijklmnopq", "abcdefghijklmno", ".hidden", "..x", "...", std::string(255, 'z'),
        long_start + "1", long_start + "10", long_start + "2", long_start, long_start + "\xff",
    };
    temp_dir tmp;
    for (const auto& n : names) touch(tmp.path() / n);
    const dir_listing d = read_dir(tmp.path().string());
    EXPECT_FALSE(d.error);
    EXPECT_EQ(d.failed_op, "");
    EXPECT_EQ(names_of(d), reference_names(tmp.path()));
    EXPECT_EQ(d.entries().size(), names.size());

    std::size_t bytes = 0;
    for (const auto& n : names) bytes += n.size();
    EXPECT_EQ(d.name_bytes(), bytes);
}

TEST(ReadDir, SharedStartsAndFoldersLargerThanOneRead) {
    // Far more records than the first buffer holds, with every name starting alike, and a
    // shuffled creation order so that the system's order tells nothing.
    struct shape_case {
        const char* name;
        std::string prefix;
        int count;
    };
    const shape_case cases[] = {
        {"camera names", "IMG_2024", 5000},
        {"no shared start", "", 3000},
        {"long shared start", std::string(100, 'x'), 2000},
    };
    std::mt19937 rng(7);
    for (const auto& c : cases) {
        temp_dir tmp;
        std::vector<std::string> names;
        for (int i = 0; i < c.count; ++i) names.push_back(c.prefix + std::to_string(rng() % 1000000) + "_" + std::to_string(i));
        std::shuffle(names.begin(), names.end(), rng);
        for (const auto& n : names) touch(tmp.path() / n);
        const dir_listing d = read_dir(tmp.path().string());
        EXPECT_FALSE(d.error) << c.name;
        EXPECT_EQ(names_of(d), reference_names(tmp.path())) << c.name;
    }
}

TEST(ReadDir, EmptyFolderHasNoEntries) {
    temp_dir tmp;
    const dir_listing d = read_dir(tmp.path().string());
    EXPECT_FALSE(d.error);
    EXPECT_TRUE(d.entries().empty());
    EXPECT_EQ(d.name_bytes(), 0u);
}

TEST(ReadDir, TypesAsTheSystemGivesThem) {
    temp_dir tmp;
    tmp.write("file", "x");
    tmp.mkdir("folder");
    fs::create_directory_symlink("folder", tmp.path() / "link");
    const dir_listing d = read_dir(tmp.path().string());
    ASSERT_EQ(names_of(d), (std::vector<std::string>{"file", "folder", "link"}));
    // DT_UNKNOWN is allowed by file systems that do not keep types; the readers then stat.
    for (const auto& [i, type] : {std::pair{0, DT_REG}, {1, DT_DIR}, {2, DT_LNK}}) {
        const unsigned char got = d.entries()[i].type();
        EXPECT_TRUE(got == type || got == DT_UNKNOWN) << d.entries()[i].name();
    }
}

TEST(ReadDir, FailuresNameTheStepAndKeepTheCode) {
    temp_dir tmp;
    tmp.write("plain", "not a folder");
    ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0644), 0);
    struct failure_case {
        std::string path;
        std::string_view op;
        std::errc code;
    };
    const failure_case cases[] = {
        {(tmp.path() / "missing").string(), "open", std::errc::no_such_file_or_directory},
        {(tmp.path() / "plain/below").string(), "open", std::errc::not_a_directory},
        {(tmp.path() / "plain").string(), "readdirent", std::errc::not_a_directory},
        // Opened without waiting for a writer, then refused as no folder.
        {(tmp.path() / "fifo").string(), "readdirent", std::errc::not_a_directory},
    };
    for (const auto& c : cases) {
        const dir_listing d = read_dir(c.path);
        EXPECT_EQ(d.failed_op, c.op) << c.path;
        EXPECT_EQ(d.error, std::make_error_code(c.code)) << c.path;
        EXPECT_TRUE(d.entries().empty()) << c.path;
    }
}

TEST(ReadDir, ThroughAnOpenDescriptor) {
    temp_dir tmp;
    tmp.write("b", "x");
    tmp.write("a", "x");
    const int fd = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const dir_listing d = read_dir(fd);
    EXPECT_FALSE(d.error);
    EXPECT_EQ(names_of(d), (std::vector<std::string>{"a", "b"}));
    // The descriptor stays open for the caller.
    EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);
    ::close(fd);
}

TEST(PathErrorText, OperationPathAndLowerCaseReason) {
    EXPECT_EQ(vitrine::web::path_error_text("open", "static", std::make_error_code(std::errc::no_such_file_or_directory)),
              "open static: no such file or directory");
    EXPECT_EQ(vitrine::web::path_error_text("readdirent", "static/x", std::make_error_code(std::errc::not_a_directory)),
              "readdirent static/x: not a directory");
}

}  // namespace
