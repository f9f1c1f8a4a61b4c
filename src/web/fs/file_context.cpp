// The per-loop context of the work on files: the turn's table of opened files, the buffers.
#include "web/fs/file_context.hpp"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "web/fs/site_faults.hpp"
#include "web/loop/disk_pool.hpp"
#include "web/loop/event_loop.hpp"
#include "web/text/http_date.hpp"

namespace vitrine::web {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Up to n bytes into buf, fewer only at the file's end; -1 when the file cannot be read.
ssize_t pread_all(int fd, char* buf, std::size_t n, std::uint64_t offset) {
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

// Shrunk or unreadable: nullptr, and it is sent from the file, as a large one is. Into one of
// the loop's spare buffers when there are any, read through the loop's files, which throw
// disk_wait where the read would wait.
std::shared_ptr<const std::string> read_whole(int fd, std::size_t size, std::string_view path, file_context* files) {
    if (files) {
        auto buffer = files->whole_file_buffer(size);
        const ssize_t got = files->read_here(fd, buffer->data(), size, 0);
        if (got < 0) report_site_fault("read", path, last_error());
        if (got != ssize_t(size)) return nullptr;
        return buffer;
    }
    auto read = read_at(fd, 0, size);
    if (read.error) report_site_fault("read", path, read.error);
    if (read.error || read.bytes.size() != size) return nullptr;
    return std::make_shared<const std::string>(std::move(read.bytes));
}

constexpr int open_flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// Set once openat2 with RESOLVE_CACHED was refused (a kernel before 5.12, a seccomp filter that
// predates the call) while a plain open of the same path worked: asking again would cost a
// failing call per open.
std::atomic<bool> no_cached_open{false};

// Opens only what the kernel can find without the disk (every step of the path cached); -2
// when it cannot. Where the kernel cannot say, it opens as it always did.
int open_if_cached(const char* name) {
    if (!no_cached_open.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = open_flags;
        how.resolve = RESOLVE_CACHED;
        int fd;
        do fd = int(::syscall(SYS_openat2, AT_FDCWD, name, &how, sizeof how));
        while (fd < 0 && errno == EINTR);
        if (fd < 0 && errno == EAGAIN) return -2;
        if (fd >= 0 || (errno != ENOSYS && errno != EINVAL && errno != EPERM)) return fd;
        const int plain = ::open(name, open_flags);
        if (plain >= 0) no_cached_open.store(true, std::memory_order_relaxed);
        return plain;
    }
    return ::open(name, open_flags);
}

// O_NONBLOCK keeps a FIFO from stalling the open. files: the loop's, whose buffers take a small
// file and which, with a pool, throw disk_wait where the disk would be waited for.
opened_file open_uncached(std::string_view path, file_context* files = nullptr) {
    char name[PATH_MAX];
    if (path.size() >= sizeof name) return {nullptr, {}, std::make_error_code(std::errc::filename_too_long), nullptr};
    path.copy(name, path.size());
    name[path.size()] = '\0';
    const int fd = files && files->pool() ? open_if_cached(name) : ::open(name, open_flags);
    if (fd == -2) throw disk_wait{};
    if (fd < 0) return {nullptr, {}, last_error(), nullptr};
    opened_file out{std::make_shared<const file_handle>(fd), {}, {}, nullptr};
    if (::fstat(fd, &out.st) != 0) return {nullptr, {}, last_error(), nullptr};
    if (!S_ISREG(out.st.st_mode) && !S_ISDIR(out.st.st_mode))
        return {nullptr, {}, std::make_error_code(std::errc::no_such_file_or_directory), nullptr};
    if (S_ISREG(out.st.st_mode)) {
        // A file's reads must block. The flags it was opened with are known, so F_SETFL with none
        // of them clears O_NONBLOCK without asking first.
        ::fcntl(fd, F_SETFL, 0);
        if (out.st.st_size > 0 && std::size_t(out.st.st_size) <= small_file_bytes)
            out.content = read_whole(fd, std::size_t(out.st.st_size), path, files);
    }
    return out;
}

}  // namespace


read_result read_at(int fd, std::uint64_t offset, std::size_t n) {
    read_result out{std::string(n, '\0'), {}};
    const ssize_t got = pread_all(fd, out.bytes.data(), n, offset);
    if (got < 0) {
        const auto error = last_error();
        return {{}, error};
    }
    out.bytes.resize(std::size_t(got));
    return out;
}

struct file_context::table {
    struct entry {
        std::string path;
        opened_file file;
    };
    // The first used entries are this turn's; the rest keep their path's storage for the next
    // turns, their files already let go.
    std::vector<entry> entries;
    std::size_t used = 0;
    bool clearing = false;  // a clear is due at the end of this turn

    static constexpr std::size_t max_entries = 64;

    const opened_file* find(std::string_view path) const {
        for (std::size_t i = 0; i < used; ++i)
            if (entries[i].path == path) return &entries[i].file;
        return nullptr;
    }
    void push(std::string_view path, const opened_file& file) {
        if (used == entries.size()) entries.emplace_back();
        entries[used].path.assign(path);
        entries[used].file = file;
        ++used;
    }
    void clear() {
        for (std::size_t i = 0; i < used; ++i) entries[i].file = {};
        used = 0;
        clearing = false;
    }
};

file_context::file_context(event_loop& loop, disk_pool* pool, bool always_pooled, dir_memory_shelf* pool_listings)
    : loop_(&loop),
      pool_(pool),
      pool_listings_(pool_listings),
      always_pooled_(pool && always_pooled),
      table_(std::make_unique<table>()),
      own_listings_(std::make_unique<dir_memory>()),
      listings_(own_listings_.get()) {}

file_context::file_context(dir_memory_shelf* listings_from)
    : loop_(nullptr), pool_(nullptr), borrowed_from_(listings_from), always_pooled_(false) {}

// Listings end within their handler, before the context: the memory goes back unused by any.
file_context::~file_context() {
    if (borrowed_from_ && own_listings_) borrowed_from_->give(std::move(own_listings_));
}

// Only a job that lists a folder takes memory from the shelf.
dir_memory& file_context::borrow_listings() {
    own_listings_ = borrowed_from_ ? borrowed_from_->take() : std::make_unique<dir_memory>();
    listings_ = own_listings_.get();
    return *listings_;
}

bool file_context::leave_loop() {
    leaving_ = pool_ != nullptr;
    return leaving_;
}

opened_file file_context::open_here(std::string_view path) {
    if (always_pooled_) throw disk_wait{};
    return open_uncached(path, this);
}

ssize_t file_context::read_here(int fd, char* buf, std::size_t n, std::uint64_t offset) {
    if (!pool_) return pread_all(fd, buf, n, offset);
    if (always_pooled_) throw disk_wait{};
    const ssize_t got = read_if_cached(fd, buf, n, offset);
    if (got == -2) throw disk_wait{};
    return got;
}

read_result file_context::read_at(int fd, std::uint64_t offset, std::size_t n) {
    read_result out{std::string(n, '\0'), {}};
    const ssize_t got = read_here(fd, out.bytes.data(), n, offset);
    if (got < 0) return {{}, last_error()};
    out.bytes.resize(std::size_t(got));
    return out;
}

opened_file file_context::open(std::string_view path) {
    if (!loop_) return open_uncached(path, this);
    auto& t = *table_;
    if (const auto* hit = t.find(path)) return *hit;
    opened_file out = open_here(path);
    if (out.file && S_ISDIR(out.st.st_mode)) return out;
    // Descriptors may be free again for the next request of this turn.
    if (is_descriptor_shortage(out.error)) return out;
    if (t.used >= table::max_entries) return out;
    if (!t.clearing) {
        loop_->at_turn_end([&t] { t.clear(); });
        t.clearing = true;
    }
    t.push(path, out);
    return out;
}

std::shared_ptr<std::string> file_context::whole_file_buffer(std::size_t n) {
    std::shared_ptr<std::string>* free = nullptr;
    for (auto& b : whole_spares_) {
        if (b.use_count() != 1) continue;
        // One at least as long needs no zeroing to reach n bytes.
        if (b->size() >= n) {
            free = &b;
            break;
        }
        if (!free) free = &b;
    }
    if (free) {
        (*free)->resize(n);
        return *free;
    }
    auto b = std::make_shared<std::string>(n, '\0');
    if (whole_spares_.size() < max_whole_spares) whole_spares_.push_back(b);
    return b;
}

std::shared_ptr<const std::string> file_context::read_exactly(int fd, std::uint64_t offset, std::size_t n) {
    // Neither allocated nor zeroed again while the buffer is free.
    if (!spare_ || spare_.use_count() != 1) spare_ = std::make_shared<std::string>();
    spare_->resize(n);
    if (read_here(fd, spare_->data(), n, offset) != ssize_t(n)) return nullptr;
    return spare_;
}

const std::string& file_context::date_text(std::time_t t) {
    if (t != date_time_ || date_text_.empty()) {
        date_text_ = format_http_date(t);
        date_time_ = t;
    }
    return date_text_;
}

read_result read_at(file_context* files, int fd, std::uint64_t offset, std::size_t n) {
    return files ? files->read_at(fd, offset, n) : read_at(fd, offset, n);
}

std::shared_ptr<const std::string> read_exactly(file_context* files, int fd, std::uint64_t offset, std::size_t n) {
    if (files) return files->read_exactly(fd, offset, n);
    auto bytes = std::make_shared<std::string>(n, '\0');
    if (pread_all(fd, bytes->data(), n, offset) != ssize_t(n)) return nullptr;
    return bytes;
}

opened_file open_file(file_context* files, std::string_view path) { return files ? files->open(path) : open_uncached(path); }

}  // namespace vitrine::web
