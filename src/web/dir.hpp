// Reading the entry names of a folder, sorted, keeping the system's failure for the caller.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vitrine::web {

struct dir_names {
    // Every entry but "." and "..", sorted in ascending byte order; on a failure while
    // reading, the entries read before it.
    std::vector<std::string> names;
    std::error_code error;
    // On failure: the operation, the path and the reason, e.g. "open static: no such file or
    // directory"; the operation is "open", or "readdirent" when the path opened but could not
    // be read as a folder (a plain file, an I/O error).
    std::string error_text;
};

// Lists path (a relative path is taken from the working directory). Entries are only named,
// never examined, so links and special files count like any other; the handle is closed
// before returning.
dir_names read_dir_names(const std::string& path);

// "op path: reason", the reason being the system's text for ec with a lower-case first letter.
std::string path_error_text(std::string_view op, std::string_view path, std::error_code ec);

}  // namespace vitrine::web
