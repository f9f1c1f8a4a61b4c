// Folder listing with opendir/readdir, so that every failure keeps its errno.
#include "web/dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "web/fold.hpp"

namespace vitrine::web {
namespace {

struct dir_closer {
    void operator()(DIR* d) const { ::closedir(d); }
};

bool is_dot_or_dotdot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

void fail(dir_names& out, std::string_view op, const std::string& path, int err) {
    out.error = std::error_code(err, std::generic_category());
    out.error_text = path_error_text(op, path, out.error);
}

}  // namespace

std::string path_error_text(std::string_view op, std::string_view path, std::error_code ec) {
    std::string reason = ec.message();
    if (!reason.empty()) reason[0] = ascii_lower(reason[0]);
    std::string text;
    text.reserve(op.size() + path.size() + reason.size() + 3);
    text.append(op).append(" ").append(path).append(": ").append(reason);
    return text;
}

dir_names read_dir_names(const std::string& path) {
    dir_names out;
    // Opening and reading are separate steps, so that a path that exists but is no folder
    // fails at reading. O_NONBLOCK keeps a FIFO of that name from stalling the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        fail(out, "open", path, errno);
        return out;
    }
    std::unique_ptr<DIR, dir_closer> dir(::fdopendir(fd));
    if (!dir) {
        const int err = errno;
        ::close(fd);
        fail(out, "readdirent", path, err);
        return out;
    }
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0) fail(out, "readdirent", path, errno);
            break;
        }
        if (!is_dot_or_dotdot(entry->d_name)) out.names.emplace_back(entry->d_name);
    }
    // std::string compares through char_traits<char>, which orders bytes as unsigned.
    std::sort(out.names.begin(), out.names.end());
    return out;
}

}  // namespace vitrine::web
