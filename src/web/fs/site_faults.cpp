// The site's faults said on standard error, and the check for a site folder deleted under it.
#include "web/fs/site_faults.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "web/fs/dir.hpp"

namespace vitrine::web {

bool is_descriptor_shortage(std::error_code ec) {
    return ec.category() == std::generic_category() && (ec.value() == EMFILE || ec.value() == ENFILE);
}

bool is_site_fault(std::error_code ec) {
    if (!ec || is_descriptor_shortage(ec)) return false;
    if (ec.category() != std::generic_category()) return true;
    return ec.value() != ENOENT && ec.value() != ENOTDIR && ec.value() != ENAMETOOLONG;
}

void report_site_fault(std::string_view op, std::string_view path, std::error_code ec) {
    if (ec == std::errc::no_such_file_or_directory && report_if_site_folder_gone()) return;
    if (path.starts_with("./")) path.remove_prefix(2);
    log_limited(path, log_level::warning, path_error_text(op, path, ec));
}

bool report_if_site_folder_gone() {
    // A deleted folder has no link left; one still there has at least its own ".".
    struct stat st {};
    if (::stat(".", &st) == 0 && st.st_nlink > 0) return false;
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/cwd", buf, sizeof buf);
    std::string folder = n > 0 ? std::string(buf, std::size_t(n)) : std::string("(unknown)");
    if (constexpr std::string_view deleted = " (deleted)"; folder.ends_with(deleted))
        folder.resize(folder.size() - deleted.size());
    log_limited("(working directory)", log_level::error,
                "the folder it serves, " + folder +
                    ", was deleted while it ran (its working directory is gone): the catalogue answers 500, every "
                    "file 404 and a reload finds no templates; restart it in a folder that exists");
    return true;
}

}  // namespace vitrine::web
