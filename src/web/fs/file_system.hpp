// File systems whose opens, attribute calls and closes can wait: a network's or a FUSE daemon's
// answer stands behind each, where a local disk's metadata is in memory once read.
#pragma once

#include <sys/types.h>

namespace vitrine::web {

// Whether a file system of this fstatfs magic may wait in open, fstat and close: FUSE, NFS,
// CIFS/SMB, 9p, Ceph, AFS, Coda, Lustre and the like.
bool waits_in_open(long magic);

// Looks at the file system of path (the site's folder, at start-up).
void note_file_system(const char* path);
// Looks at the file system of an open descriptor whose device is dev, once per device: a
// path below the site that crosses into another mount is found at its first open.
void note_device(dev_t dev, int fd);

// Whether any file system seen so far waits in open: from then on, no open, attribute call or
// last close of a file is made on an event loop.
bool opens_may_wait();
// For tests: as if such a file system had been seen (true), or as at start (false).
void set_opens_may_wait(bool wait);

}  // namespace vitrine::web
