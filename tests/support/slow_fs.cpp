// The slow file system over libfuse's low-level interface: one thread takes the kernel's
// requests, and the answers to reads wait in a queue ordered by when they fall due, so that
// many reads wait at once, as on a disk with a queue; a few more threads answer them when due.
#define FUSE_USE_VERSION 35
#include "support/slow_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vitrine::test {
namespace {

using clock = std::chrono::steady_clock;
constexpr double cache_seconds = 3600;  // names and attributes never change below a test's mount
// Answering reads: one could not keep up with 16 downloads from a fast cache. Requests are taken
// by one thread, which only queues a read: libfuse's pool of takers ends and starts a thread
// per request under load, thousands a second, which cost the machine more than the servers
// being measured.
constexpr int repliers = 4;

// A folder's entries as they stood at opendir. fs_opendir allocates one, its address travels in
// fi->fh through the reads, and fs_releasedir deletes it. Offsets are indices into entries, so
// these must not change while the folder is open.
struct open_dir {
    std::vector<std::pair<std::string, struct stat>> entries;
};

struct delayed {
    enum kind { read, open, flush };
    clock::time_point due;
    std::uint64_t order;
    fuse_req_t req;
    kind what = read;
    fuse_file_info fi{};  // an open's
    int fd = -1;  // a file's read
    off_t offset = 0;
    std::size_t size = 0;
    open_dir* dir = nullptr;  // a folder's read
    bool operator>(const delayed& o) const { return due != o.due ? due > o.due : order > o.order; }
};

}  // namespace

struct slow_fs::impl {
    std::string backing, mountpoint, why;
    options opts;
    fuse_session* se = nullptr;
    bool is_mounted = false;
    std::thread loop;
    std::vector<std::thread> repliers;
    std::atomic<std::size_t> reads{0}, opens{0}, closes{0};

    std::mutex lock;  // the inode table and the queue
    std::condition_variable wake;
    std::vector<std::string> paths{"", ""};  // by inode; 1 is the root
    std::unordered_map<std::string, fuse_ino_t> inodes{{"", 1}};
    std::priority_queue<delayed, std::vector<delayed>, std::greater<>> queue;
    std::uint64_t next_order = 0;
    bool stopping = false;

    std::string backing_path(fuse_ino_t ino) {
        std::lock_guard g(lock);
        return backing + "/" + paths.at(ino);
    }
    fuse_ino_t inode_of(const std::string& rel) {
        std::lock_guard g(lock);
        auto [it, fresh] = inodes.try_emplace(rel, paths.size());
        if (fresh) paths.push_back(rel);
        return it->second;
    }
    void later(delayed d) {
        std::lock_guard g(lock);
        d.due = clock::now() + (d.what == delayed::read ? opts.delay : opts.open_close_delay);
        d.order = next_order++;
        queue.push(d);
        wake.notify_one();
    }
    void reply_due() {
        std::unique_lock g(lock);
        std::vector<char> buf;
        while (!stopping) {
            if (queue.empty()) {
                wake.wait(g);
                continue;
            }
            // A copy: another thread may take the first while this one waits.
            if (const auto due = queue.top().due; due > clock::now()) {
                wake.wait_until(g, due);
                continue;
            }
            delayed d = queue.top();
            queue.pop();
            g.unlock();
            answer(d, buf);
            g.lock();
        }
    }
    void answer(delayed& d, std::vector<char>& buf) {
        if (d.what == delayed::open) {
            ++opens;
            fuse_reply_open(d.req, &d.fi);
            return;
        }
        if (d.what == delayed::flush) {
            ++closes;
            fuse_reply_err(d.req, 0);
            return;
        }
        ++reads;
        buf.resize(d.size);
        if (d.dir) return answer_dir(d, buf);
        std::size_t got = 0;
        while (got < d.size) {
            const ssize_t n = ::pread(d.fd, buf.data() + got, d.size - got, d.offset + off_t(got));
            if (n <= 0) break;
            got += std::size_t(n);
        }
        // The backing copy stays out of memory, so that big sparse files cost none.
        ::posix_fadvise(d.fd, d.offset, off_t(d.size), POSIX_FADV_DONTNEED);
        fuse_reply_buf(d.req, buf.data(), got);
    }
    void answer_dir(const delayed& d, std::vector<char>& buf) {
        std::size_t used = 0;
        for (auto i = std::size_t(d.offset); i < d.dir->entries.size(); ++i) {
            const auto& [name, st] = d.dir->entries[i];
            const std::size_t n = fuse_add_direntry(d.req, buf.data() + used, d.size - used, name.c_str(), &st, off_t(i + 1));
            if (n > d.size - used) break;
            used += n;
        }
        fuse_reply_buf(d.req, buf.data(), used);
    }
};

namespace {

slow_fs::impl& self(fuse_req_t req) { return *static_cast<slow_fs::impl*>(fuse_req_userdata(req)); }

void reply_attr(fuse_req_t req, const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return (void)fuse_reply_err(req, errno);
    fuse_reply_attr(req, &st, cache_seconds);
}

void fs_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    auto& s = self(req);
    std::string rel;
    {
        std::lock_guard g(s.lock);
        rel = s.paths.at(parent);
    }
    rel = rel.empty() ? std::string(name) : rel + "/" + name;
    fuse_entry_param e{};
    if (::lstat((s.backing + "/" + rel).c_str(), &e.attr) != 0) return (void)fuse_reply_err(req, errno);
    e.ino = s.inode_of(rel);
    e.attr.st_ino = e.ino;
    e.attr_timeout = e.entry_timeout = cache_seconds;
    fuse_reply_entry(req, &e);
}

void fs_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) { reply_attr(req, self(req).backing_path(ino)); }

void fs_readlink(fuse_req_t req, fuse_ino_t ino) {
    char target[4096];
    const ssize_t n = ::readlink(self(req).backing_path(ino).c_str(), target, sizeof target - 1);
    if (n < 0) return (void)fuse_reply_err(req, errno);
    target[n] = '\0';
    fuse_reply_readlink(req, target);
}

void fs_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    auto& s = self(req);
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return (void)fuse_reply_err(req, EROFS);
    const int fd = ::open(s.backing_path(ino).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return (void)fuse_reply_err(req, errno);
    fi->fh = std::uint64_t(fd);
    fi->keep_cache = s.opts.keep_cache;
    if (s.opts.open_close_delay.count() == 0) return (void)fuse_reply_open(req, fi);
    delayed d{};
    d.req = req;
    d.what = delayed::open;
    d.fi = *fi;
    s.later(d);
}

// Called on every close of a descriptor; the kernel waits for the answer.
void fs_flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
    auto& s = self(req);
    if (s.opts.open_close_delay.count() == 0) return (void)fuse_reply_err(req, 0);
    delayed d{};
    d.req = req;
    d.what = delayed::flush;
    s.later(d);
}

// Returns without replying: the request is answered later from a replier thread. The descriptor is
// copied into the queued read, as fi belongs to this call.
void fs_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    delayed d{};
    d.req = req;
    d.fd = int(fi->fh);
    d.offset = off;
    d.size = size;
    self(req).later(d);
}

void fs_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    ::close(int(fi->fh));
    fuse_reply_err(req, 0);
}

void fs_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    auto& s = self(req);
    const std::string path = s.backing_path(ino);
    DIR* d = ::opendir(path.c_str());
    if (!d) return (void)fuse_reply_err(req, errno);
    auto* od = new open_dir;
    while (const dirent* e = ::readdir(d)) {
        struct stat st {};
        st.st_mode = DTTOIF(e->d_type);
        st.st_ino = e->d_ino;
        od->entries.emplace_back(e->d_name, st);
    }
    ::closedir(d);
    fi->fh = reinterpret_cast<std::uint64_t>(od);
    fi->keep_cache = s.opts.keep_cache;
    fi->cache_readdir = s.opts.keep_cache;
    fuse_reply_open(req, fi);
}

void fs_readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    delayed d{};
    d.req = req;
    d.dir = reinterpret_cast<open_dir*>(fi->fh);
    d.offset = off;
    d.size = size;
    self(req).later(d);
}

void fs_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    delete reinterpret_cast<open_dir*>(fi->fh);
    fuse_reply_err(req, 0);
}

// A queue as deep as a disk's or a NAS's: many reads ahead in flight at once, not the
// kernel's default of 12 for the whole mount.
void fs_init(void*, fuse_conn_info* conn) {
    conn->max_background = 64;
    conn->congestion_threshold = 48;
}

constexpr fuse_lowlevel_ops operations = [] {
    fuse_lowlevel_ops ops{};
    ops.init = fs_init;
    ops.lookup = fs_lookup;
    ops.getattr = fs_getattr;
    ops.readlink = fs_readlink;
    ops.open = fs_open;
    ops.read = fs_read;
    ops.flush = fs_flush;
    ops.release = fs_release;
    ops.opendir = fs_opendir;
    ops.readdir = fs_readdir;
    ops.releasedir = fs_releasedir;
    return ops;
}();

}  // namespace

slow_fs::slow_fs(std::string backing, std::string mountpoint, options o) : impl_(std::make_unique<impl>()) {
    impl_->backing = std::move(backing);
    impl_->mountpoint = std::move(mountpoint);
    impl_->opts = o;
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        impl_->why = "no /dev/fuse to use: " + std::string(std::strerror(errno));
        return;
    }
    const char* argv[] = {"slow_fs", "-o", o.allow_other ? "ro,fsname=vitrine_slow_fs,allow_other" : "ro,fsname=vitrine_slow_fs"};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    // The impl becomes the userdata that self() casts back, so its address must hold until the
    // session is destroyed.
    impl_->se = fuse_session_new(&args, &operations, sizeof operations, impl_.get());
    fuse_opt_free_args(&args);
    if (!impl_->se) {
        impl_->why = "fuse_session_new failed";
        return;
    }
    if (fuse_session_mount(impl_->se, impl_->mountpoint.c_str()) != 0) {
        impl_->why = "cannot mount a FUSE file system here";
        // Destroyed here because the destructor does nothing for a file system that was not
        // mounted.
        fuse_session_destroy(impl_->se);
        impl_->se = nullptr;
        return;
    }
    impl_->is_mounted = true;
    // Inside the lambda i is the impl, not the counter. No thread starts before the mount has
    // succeeded, so the early returns above leave none to join.
    for (int i = 0; i < repliers; ++i) impl_->repliers.emplace_back([i = impl_.get()] { i->reply_due(); });
    impl_->loop = std::thread([se = impl_->se] { fuse_session_loop(se); });
}

slow_fs::~slow_fs() {
    if (!impl_->is_mounted) return;
    fuse_session_exit(impl_->se);
    fuse_session_unmount(impl_->se);
    impl_->loop.join();
    {
        std::lock_guard g(impl_->lock);
        impl_->stopping = true;
        impl_->wake.notify_all();
    }
    for (auto& t : impl_->repliers) t.join();
    // Reads still waiting (their reader may have gone) are answered, which frees them.
    for (; !impl_->queue.empty(); impl_->queue.pop()) fuse_reply_err(impl_->queue.top().req, EIO);
    fuse_session_destroy(impl_->se);
}

bool slow_fs::mounted() const { return impl_->is_mounted; }
const std::string& slow_fs::why_not() const { return impl_->why; }
const std::string& slow_fs::path() const { return impl_->mountpoint; }
std::size_t slow_fs::reads() const { return impl_->reads; }
std::size_t slow_fs::opens() const { return impl_->opens; }
std::size_t slow_fs::closes() const { return impl_->closes; }

void drop_cached_pages(const std::string& folder) {
    std::error_code ec;
    // Errors go to ec instead of being thrown: a missing folder gives no iterations, and an error
    // on the way ends the walk.
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

}  // namespace vitrine::test
