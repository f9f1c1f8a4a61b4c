// The devices seen so far, each looked at once with fstatfs.
#include "web/fs/file_system.hpp"

#include <sys/statfs.h>
#include <sys/vfs.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace vitrine::web {
namespace {

std::atomic<bool> waiting_seen{false};
// Bumped when what was seen is forgotten, so that each thread's last device is asked again.
std::atomic<unsigned> generation{0};
std::mutex seen_lock;
std::vector<dev_t> seen;  // under seen_lock
thread_local dev_t last_seen = dev_t(-1);
thread_local unsigned last_generation = 0;

void note_magic(long magic) {
    if (waits_in_open(magic)) waiting_seen.store(true, std::memory_order_relaxed);
}

}  // namespace

bool waits_in_open(long magic) {
    switch (static_cast<unsigned long>(magic) & 0xffffffffUL) {
        case 0x65735546:  // FUSE (fuseblk too)
        case 0x6969:      // NFS
        case 0x517b:      // SMB
        case 0xfe534d42:  // SMB2
        case 0xff534d42:  // CIFS
        case 0x01021997:  // 9p
        case 0x00c36400:  // Ceph
        case 0x5346414f:  // AFS
        case 0x6b414653:  // kAFS
        case 0x73757245:  // Coda
        case 0x0bd00bd0:  // Lustre
        case 0x20030528:  // OrangeFS
        case 0x01161970:  // GFS2
        case 0x7461636f:  // OCFS2
        case 0x47504653:  // GPFS
            return true;
        default:
            return false;
    }
}

void note_file_system(const char* path) {
    struct statfs s {};
    if (::statfs(path, &s) == 0) note_magic(long(s.f_type));
}

void note_device(dev_t dev, int fd) {
    const unsigned now = generation.load(std::memory_order_relaxed);
    if (dev == last_seen && now == last_generation) return;
    last_seen = dev;
    last_generation = now;
    {
        std::lock_guard g(seen_lock);
        for (const dev_t d : seen)
            if (d == dev) return;
        seen.push_back(dev);
    }
    struct statfs s {};
    if (::fstatfs(fd, &s) == 0) note_magic(long(s.f_type));
}

bool opens_may_wait() { return waiting_seen.load(std::memory_order_relaxed); }
void set_opens_may_wait(bool wait) {
    std::lock_guard g(seen_lock);
    seen.clear();
    generation.fetch_add(1, std::memory_order_relaxed);
    waiting_seen.store(wait, std::memory_order_relaxed);
}

}  // namespace vitrine::web
