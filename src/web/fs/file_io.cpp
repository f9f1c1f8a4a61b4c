// Residency by mincore, which reports a page only once it is up to date; reads by preadv2 with
// RWF_NOWAIT, which fails rather than wait for a page that is missing or still being read.
#include "web/fs/file_io.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace vitrine::web {
namespace {

const std::uint64_t page_size = std::uint64_t(::sysconf(_SC_PAGESIZE));

std::atomic<mincore_call> residency_call{&::mincore};

// preadv2 called directly: the C library's wrapper is a cancellation point, which costs its
// bookkeeping on every call once the process has threads, and nothing here is ever cancelled.
ssize_t read_vector(int fd, const iovec* iov, std::uint64_t offset, int flags) {
    return ::syscall(SYS_preadv2, fd, iov, 1, long(offset), long(offset >> 32), flags);
}

// Pages asked about per mincore: a mapping of 2 MiB, its answer on the stack.
constexpr std::size_t pages_per_call = 512;

constexpr int open_flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// Set once openat2 with RESOLVE_CACHED was refused (a kernel before 5.12, a seccomp filter that
// predates the call) while a plain open of the same path worked: asking again would cost a
// failing call per open.
std::atomic<bool> no_cached_open{false};

}  // namespace

int open_file(const char* name) { return ::open(name, open_flags); }

std::optional<int> open_if_cached(const char* name) {
    if (!no_cached_open.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = open_flags;
        how.resolve = RESOLVE_CACHED;
        int fd;
        do fd = int(::syscall(SYS_openat2, AT_FDCWD, name, &how, sizeof how));
        while (fd < 0 && errno == EINTR);
        if (fd < 0 && errno == EAGAIN) return std::nullopt;
        if (fd >= 0 || (errno != ENOSYS && errno != EINVAL && errno != EPERM)) return fd;
        const int plain = ::open(name, open_flags);
        if (plain >= 0) no_cached_open.store(true, std::memory_order_relaxed);
        return plain;
    }
    return ::open(name, open_flags);
}

ssize_t read_all(int fd, char* buf, std::size_t n, std::uint64_t offset) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, buf + got, n - got, off_t(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += std::size_t(r);
    }
    return ssize_t(got);
}

// The kernel's rule is the owner or CAP_FOWNER, or write access; root stands for the
// capability, and write access is not asked for (a site is served read-only).
bool residency_told(uid_t owner) {
    static const uid_t self = ::geteuid();
    return self == 0 || owner == self;
}

mincore_call set_mincore_call(mincore_call call) { return residency_call.exchange(call ? call : &::mincore); }

bool pages_ready(int fd, std::uint64_t offset, std::uint64_t length) {
    if (length == 0) return true;
    const mincore_call ask = residency_call.load(std::memory_order_relaxed);
    std::uint64_t from = offset / page_size * page_size;
    const std::uint64_t end = offset + length;
    unsigned char vec[pages_per_call];
    while (from < end) {
        const std::size_t span = std::size_t(std::min<std::uint64_t>(end - from, pages_per_call * page_size));
        // A mapping that is never touched: no page is brought in, none is mapped.
        void* at = ::mmap(nullptr, span, PROT_READ, MAP_SHARED, fd, off_t(from));
        if (at == MAP_FAILED) return false;
        const bool told = ask(at, span, vec) == 0;
        ::munmap(at, span);
        if (!told) return false;
        const std::size_t pages = (span + page_size - 1) / page_size;
        for (std::size_t i = 0; i < pages; ++i)
            if (!(vec[i] & 1)) return false;
        from += span;
    }
    return true;
}

ssize_t read_if_ready(int fd, char* buf, std::size_t n, std::uint64_t offset, bool told) {
    std::size_t got = 0;
    while (got < n) {
        iovec iov{buf + got, n - got};
        const ssize_t r = read_vector(fd, &iov, offset + got, RWF_NOWAIT);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno == EAGAIN) return would_wait;
        if (r < 0 && errno == EOPNOTSUPP) {
            // A file system that cannot say per read: asked once for the whole range, then read.
            if (!told || !pages_ready(fd, offset + got, n - got)) return would_wait;
            const ssize_t rest = read_all(fd, buf + got, n - got, offset + got);
            return rest < 0 ? -1 : ssize_t(got) + rest;
        }
        if (r < 0) return -1;
        if (r == 0) break;
        got += std::size_t(r);
        // A short read before the end may mean the rest is not ready: the next read says.
    }
    return ssize_t(got);
}

}  // namespace vitrine::web
