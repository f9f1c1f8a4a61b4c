/*
 * Closes the owned descriptor on destruction; a negative one is skipped.
 */
#include "web/fs/file_handle.hpp"

#include <unistd.h>

namespace vitrine::web {

file_handle::~file_handle() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace vitrine::web
