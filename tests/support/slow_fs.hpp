// A FUSE file system of the tests' own: a folder shown read-only at a mount point, each read of
// a file's bytes or of a folder's entries answered only after a given delay, as a disk that
// must seek or a NAS would; and, if asked, each open and each close of a file too, as on a
// network file system. The kernel's caches work as usual, so what was read once is fast.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace vitrine::test {

class slow_fs {
public:
    struct options {
        std::chrono::microseconds delay{5000};
        // Kept: a page read once stays in the page cache across opens. Not kept: every open of
        // a file starts cold again.
        bool keep_cache = true;
        // Other users may read it too (a server's workers that drop root); only root may ask.
        bool allow_other = false;
        // How long each open of a file and each close (its flush) waits; none: at once.
        std::chrono::microseconds open_close_delay{0};
    };

    // Mounts backing at mountpoint (which must exist); mounted() says whether it could.
    slow_fs(std::string backing, std::string mountpoint, options o);
    ~slow_fs();
    slow_fs(const slow_fs&) = delete;
    slow_fs& operator=(const slow_fs&) = delete;

    bool mounted() const;
    const std::string& why_not() const;  // when not mounted
    const std::string& path() const;     // the mount point

    // Reads answered so far (of files and of folders).
    std::size_t reads() const;
    // Opens and closes (flushes) of files answered so far.
    std::size_t opens() const;
    std::size_t closes() const;

    struct impl;  // named by the file system's callbacks

private:
    std::unique_ptr<impl> impl_;
};

// Drops the kernel's cached pages of every file below folder, so that the next reads are cold.
void drop_cached_pages(const std::string& folder);

}  // namespace vitrine::test
