// The file calls, blocking and no-wait: opens, reads, and whether a file's bytes can be had
// without waiting for the disk (in memory and readable now, which a page still being read is
// not). Where the system cannot say, the answer is "it would wait", so that the pool, never the
// event loop, is the one that waits. Nothing here decides where a call is made: the file
// context does (file_context.hpp).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vitrine::web {

// Opens name read-only, waiting if it must; -1 with errno set on failure. Non-blocking, so that
// a FIFO does not stall the open: a regular file's reads are made blocking again by the caller.
int open_file(const char* name);
// Opens name only if the kernel can find it without the disk (every step of the path in the
// dentry cache); nullopt when it cannot. Where the kernel cannot say (before 5.12, a filter
// that refuses openat2), it opens as open_file does, and remembers not to ask again.
std::optional<int> open_if_cached(const char* name);

// Up to n bytes into buf, waiting if it must, fewer only at the file's end; -1 with errno set
// when the file cannot be read. The one read-everything loop.
ssize_t read_all(int fd, char* buf, std::size_t n, std::uint64_t offset);

// Whether every page of the file's bytes [offset, offset + length) is in the page cache and up
// to date (read in whole), by mincore over a mapping of them that touches none; false where
// that cannot be told (a refused call, a file that cannot be mapped).
bool pages_ready(int fd, std::uint64_t offset, std::uint64_t length);

// Up to n bytes at offset into buf, only if none of them waits for the disk: the bytes read
// (fewer only at the file's end), -1 with errno set when the file cannot be read, or
// would_wait. preadv2 with RWF_NOWAIT says it exactly per read; on a file system that refuses
// it (FUSE, NFS), pages_ready is asked for the range first where it is told (told: see
// file_handle::residency_told), and otherwise the read would wait.
inline constexpr ssize_t would_wait = -2;
ssize_t read_if_ready(int fd, char* buf, std::size_t n, std::uint64_t offset, bool told);

// Whether mincore tells the truth about a file of this owner to this process: its owner, or root.
bool residency_told(uid_t owner);

// The residency call, replaceable so that a test can refuse it as a seccomp filter would: same
// contract as mincore(2).
using mincore_call = int (*)(void* addr, std::size_t length, unsigned char* vec);
// Sets the call used from now on (null: the system's); returns the one it replaces.
mincore_call set_mincore_call(mincore_call call);

}  // namespace vitrine::web
