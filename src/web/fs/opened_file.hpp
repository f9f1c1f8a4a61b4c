// What opening a path gave: the file, its attributes, and a small file's whole content.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <string>
#include <system_error>

#include "web/fs/file_handle.hpp"

namespace vitrine::web {

struct opened_file {
    std::shared_ptr<const file_handle> file;
    struct stat st {};
    std::error_code error;
    // The whole content of a regular file of at most small_file_bytes, read once.
    std::shared_ptr<const std::string> content;
};

// Files up to this size are read whole, to leave with their head in one send.
inline constexpr std::size_t small_file_bytes = 32 << 10;

}  // namespace vitrine::web
