/*
 * Lets a file's descriptor go, here or through its closer.
 */
#include "web/fs/file_handle.hpp"

#include <unistd.h>

#include "web/loop/disk_pool.hpp"

namespace vitrine::web {

file_handle::~file_handle() {
    if (fd_ < 0) return;
    // On a pool thread, close may wait without stalling a loop.
    if (closer_ && !disk_pool::on_pool_thread())
        closer_->close(fd_);
    else
        ::close(fd_);
}

}  // namespace vitrine::web
