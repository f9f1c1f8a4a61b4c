// The context of the work on files: the buffers, and the one place that decides, by the policy
// and the lane, whether a call is made here or leaves.
#include "web/fs/file_context.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "web/fs/file_system.hpp"
#include "web/fs/recent_scans.hpp"
#include "web/fs/file_io.hpp"
#include "web/fs/site_faults.hpp"
#include "web/loop/event_loop.hpp"
#include "web/text/http_date.hpp"

namespace vitrine::web {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// A close on the pool's open lane; its completion has nothing to do.
struct close_job final : disk_job {
    explicit close_job(int f) : fd(f) {}
    ~close_job() override {
        if (fd >= 0) ::close(fd);
    }
    void run() override {
        ::close(fd);
        fd = -1;
    }
    void complete() override {}
    int fd;
};

}  // namespace

// Where the opens may wait, the last close of a file goes to the pool; with the pool full or
// gone (a file let go as the server ends), it is made here.
class file_context::closer final : public file_closer {
public:
    closer(event_loop& loop, const disk_pool& pool) : loop_(loop), pool_(pool.lifetime()) {}
    void close(int fd) const override {
        auto job = std::make_unique<close_job>(fd);
        // A job the pool refuses is dropped, and closes the file as it goes.
        if (const auto pool = pool_.lock()) (*pool)->submit(loop_, std::move(job), disk_lane::open);
    }

private:
    event_loop& loop_;
    std::weak_ptr<disk_pool* const> pool_;
};

file_context::file_context(event_loop* loop, turn_files* turn, disk_pool* pool, disk_policy policy,
                           dir_memory_shelf* pool_listings, int lane, const closer* closes_by)
    : loop_(loop),
      pool_(pool),
      pool_listings_(pool_listings),
      policy_(policy),
      lane_(lane),
      turn_(turn),
      closes_by_(closes_by) {
    if (lane_ != lane_none || !loop_) return;
    own_listings_ = std::make_unique<dir_memory>();
    if (pool_) {
        closer_ = std::make_unique<closer>(*loop_, *pool_);
        closes_by_ = closer_.get();
    }
}

file_context& file_context::plain() {
    thread_local file_context here(nullptr, nullptr, nullptr, disk_policy::block, nullptr, lane_none, nullptr);
    return here;
}

// A job's listings end within its handler, before the context: the memory goes back unused.
file_context::~file_context() {
    if (lane_ != lane_none && pool_listings_ && own_listings_) pool_listings_->give(std::move(own_listings_));
}

// A loop's listings use its own memory; a job takes memory from the shelf only when it lists.
dir_memory& file_context::listings() {
    if (!own_listings_) own_listings_ = pool_listings_ ? pool_listings_->take() : std::make_unique<dir_memory>();
    return *own_listings_;
}

void file_context::wait_on(disk_lane lane) {
    need_ = lane;
    throw disk_wait{};
}

bool file_context::scan_here(bool known_small) {
    if (lane_ == lane_none ? policy_ == disk_policy::block || (known_small && policy_ == disk_policy::probe)
                           : lane_ == int(disk_lane::scan))
        return true;
    need_ = disk_lane::scan;
    return false;
}

std::optional<dir_listing> file_context::scan(const opened_file& folder) {
    // On a file system that waits in open, nothing of a folder's is trusted to be in memory.
    const bool on_loop = lane_ == lane_none && policy_ == disk_policy::probe;
    if (!scan_here(on_loop && !opens_may_wait() && scanned_lately(folder.st))) return std::nullopt;
    const timespec began = change_clock();
    auto listing = read_dir(folder.file->fd(), &listings());
    if (!listing.error) note_scan(folder.st, listing.entries().size(), began);
    return listing;
}

std::optional<dir_listing> file_context::scan(const std::string& path) {
    if (!scan_here()) return std::nullopt;
    return read_dir(path, &listings());
}

opened_file file_context::open_here(std::string_view path) {
    const bool on_loop = lane_ == lane_none && policy_ != disk_policy::block;
    if (on_loop && (policy_ == disk_policy::always_pool || opens_may_wait())) wait_on(disk_lane::open);
    char name[PATH_MAX];
    if (path.size() >= sizeof name) return {nullptr, {}, std::make_error_code(std::errc::filename_too_long), nullptr};
    path.copy(name, path.size());
    name[path.size()] = '\0';
    int fd;
    if (on_loop) {
        const auto cached = open_if_cached(name);
        if (!cached) wait_on(disk_lane::open);
        fd = *cached;
    } else {
        fd = open_file(name);
    }
    if (fd < 0) return {nullptr, {}, last_error(), nullptr};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const auto error = last_error();
        ::close(fd);
        return {nullptr, {}, error, nullptr};
    }
    note_device(st.st_dev, fd);
    const bool closes_wait = closes_by_ && opens_may_wait();
    opened_file out{std::make_shared<const file_handle>(fd, residency_told(st.st_uid), closes_wait ? closes_by_ : nullptr),
                    st, {}, nullptr};
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return {nullptr, {}, std::make_error_code(std::errc::no_such_file_or_directory), nullptr};
    if (S_ISREG(st.st_mode)) {
        // O_NONBLOCK was for opening a FIFO; a local disk's file system ignores it in reads and
        // sendfile, but a FUSE daemon or a network client is told it and may honour it, where a
        // file's reads must block. The flags it was opened with are known, so F_SETFL with none
        // of them clears it without asking first.
        if (opens_may_wait()) ::fcntl(fd, F_SETFL, 0);
        if (st.st_size > 0 && std::size_t(st.st_size) <= small_file_bytes)
            out.content = read_whole(*out.file, std::size_t(st.st_size), path);
    }
    return out;
}

// Shrunk or unreadable: nullptr, and it is sent from the file, as a large one is.
std::shared_ptr<const std::string> file_context::read_whole(const file_handle& file, std::size_t size,
                                                            std::string_view path) {
    auto buffer = whole_file_buffer(size);
    const ssize_t got = read_here(file, buffer->data(), size, 0);
    if (got < 0) report_site_fault("read", path, last_error());
    if (got != ssize_t(size)) return nullptr;
    return buffer;
}

ssize_t file_context::read_here(const file_handle& file, char* buf, std::size_t n, std::uint64_t offset) {
    const bool may_wait = lane_ == lane_none ? policy_ == disk_policy::block : lane_ != int(disk_lane::open);
    if (may_wait) return read_all(file.fd(), buf, n, offset);
    if (policy_ == disk_policy::always_pool) wait_on(disk_lane::wait);
    const ssize_t got = read_if_ready(file.fd(), buf, n, offset, file.residency_told());
    if (got == would_wait) wait_on(disk_lane::wait);
    return got;
}

read_result file_context::read_at(const file_handle& file, std::uint64_t offset, std::size_t n) {
    read_result out{std::string(n, '\0'), {}};
    const ssize_t got = read_here(file, out.bytes.data(), n, offset);
    if (got < 0) return {{}, last_error()};
    out.bytes.resize(std::size_t(got));
    return out;
}

opened_file file_context::open(std::string_view path) {
    if (!turn_) return open_here(path);
    if (const auto* hit = turn_->find(path)) return *hit;
    opened_file out = open_here(path);
    // A folder's position moves as it is read; descriptors may be free again for the next
    // request of this turn.
    if ((out.file && S_ISDIR(out.st.st_mode)) || is_descriptor_shortage(out.error)) return out;
    turn_->keep(path, out);
    return out;
}

// n bytes of room for a small file's whole content: a buffer that no answer holds any more is
// used again, so that a file no larger than one read before costs neither an allocation nor
// zeroing. Only the file's own bytes are ever handed out of it.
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

std::shared_ptr<const std::string> file_context::read_exactly(const file_handle& file, std::uint64_t offset,
                                                              std::size_t n) {
    // Neither allocated nor zeroed again while the buffer is free.
    if (!spare_ || spare_.use_count() != 1) spare_ = std::make_shared<std::string>();
    spare_->resize(n);
    if (read_here(file, spare_->data(), n, offset) != ssize_t(n)) return nullptr;
    return spare_;
}

const std::string& file_context::date_text(std::time_t t) {
    if (t != date_time_ || date_text_.empty()) {
        date_text_ = format_http_date(t);
        date_time_ = t;
    }
    return date_text_;
}

}  // namespace vitrine::web
