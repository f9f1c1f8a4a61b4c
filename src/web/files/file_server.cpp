// The static-file handler, staged: clean the path, open it, redirect to the canonical form,
// then a file (serve_content), a folder's index.html, or the folder's listing.
#include "web/files/file_server.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <system_error>
#include <vector>

#include "web/fs/dir.hpp"
#include "web/handler/errors.hpp"
#include "web/text/http_date.hpp"
#include "web/files/mime.hpp"
#include "web/files/serve_content.hpp"
#include "web/fs/site_faults.hpp"
#include "web/text/url.hpp"
#include "web/text/char_classes.hpp"
#include "web/fs/file_context.hpp"
#include "web/fs/file_system.hpp"
#include "web/text/utf8.hpp"

namespace vitrine::web {
namespace {

// Headers that describe a representation, wrong on an error answer that replaces it.
void fail(response& res, fixed_answer answer) {
    for (auto name : {"Cache-Control", "Content-Encoding", "Etag", "Last-Modified"}) res.erase(name);
    error(res, answer);
}

// path: what was opened, for the line a fault of the site gets.
void fail_open(response& res, std::string_view path, std::error_code ec) {
    if (is_site_fault(ec)) report_site_fault("open", path, ec);
    switch (ec.value()) {
        case ENOENT:
        case ENOTDIR:
        // A name too long for the file system names no file that can exist.
        case ENAMETOOLONG:
            return fail(res, not_found);
        case EACCES:
        case EPERM:
            return fail(res, forbidden);
        case EMFILE:
        case ENFILE:
            fail(res, unavailable);
            return res.set("Retry-After", "1");
        default:
            return fail(res, internal_error);
    }
}

// A redirect relative to the request's own URL, so it stays right below any removed prefix.
void local_redirect(response& res, const request& req, std::string location) {
    if (!req.query.empty()) location += "?" + req.query;
    res.clear_body();
    res.set_status(301);
    res.set("Location", std::move(location));
}

// The last element of a slash-separated path, trailing slashes ignored.
std::string_view base_name(std::string_view path) {
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    auto slash = path.rfind('/');
    return slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

// A link is not marked as a folder, wherever it points; only a real sub-folder is.
bool is_folder(int dir_fd, const dir_entry& e) {
    if (e.type() != DT_UNKNOWN) return e.type() == DT_DIR;
    struct stat st {};
    return ::fstatat(dir_fd, std::string(e.name()).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// The page says UTF-8 but a name is any bytes: its stray bytes show as U+FFFD, while the href
// keeps them, percent-escaped, so the link still opens the file.
void append_link_text(std::string& out, std::string_view name) {
    if (utf8::valid_prefix(name) == name.size()) return append_html_escaped(out, name);
    append_html_escaped(out, utf8::replace_invalid(name));
}

// One pass over the sorted entries into a page sized once; a sub-folder's name carries a "/"
// after it, sorted by the bare name.
std::string listing_html(const dir_listing& dir, int dir_fd) {
    constexpr std::string_view head = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    constexpr std::string_view tail = "</pre>\n";
    // The markup of a folder's line around its name twice; escapes may make a line longer still.
    constexpr std::size_t line_markup = std::string_view("<a href=\"/\">/</a>\n").size();
    std::string out;
    out.reserve(head.size() + tail.size() + 2 * dir.name_bytes() + dir.entries().size() * line_markup);
    out += head;
    const auto entries = dir.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Sorted, the names lie scattered over the listing's buffer: fetching ahead hides the wait.
        if (i + 8 < entries.size()) __builtin_prefetch(entries[i + 8].name().data());
        const dir_entry& e = entries[i];
        const bool folder = is_folder(dir_fd, e);
        out += "<a href=\"";
        append_escaped_href(out, e.name());
        if (folder) out += '/';
        out += "\">";
        append_link_text(out, e.name());
        if (folder) out += '/';
        out += "</a>\n";
    }
    out += tail;
    return out;
}

void serve_listing(response& res, const request& req, std::string_view path, const opened_file& folder) {
    const std::time_t now = std::time(nullptr);
    const std::time_t mtime = last_modified(folder.st.st_mtime, now);
    if (not_modified_since(req, mtime, now)) return write_not_modified(res);

    const int fd = folder.file->fd();
    const auto scanned = req.files->scan(folder);
    if (!scanned) return;  // to be scanned off the loop
    const dir_listing& dir = *scanned;
    if (dir.error) {
        report_site_fault(dir.failed_op, path, dir.error);
        return fail(res, {500, "Error reading directory"});
    }
    auto body = listing_html(dir, fd);
    res.set_status(200);
    if (mtime != 0) res.set("Last-Modified", req.files->date_text(mtime));
    res.set("Content-Type", "text/html; charset=utf-8");
    res.clear_body();
    res.write_shared(std::make_shared<const std::string>(std::move(body)));
}

// The cleaned request path, without its trailing slash, is what is opened below root. upath
// starts with a slash; clean: it is known to be clean already.
void serve_path(response& res, const request& req, const std::string& root, std::string_view upath, bool clean) {
    std::string cleaned;
    if (upath.ends_with("/index.html")) return local_redirect(res, req, "./");

    std::string_view name = upath;
    if (!clean && !is_clean_path(upath)) name = cleaned = clean_path(upath);
    // A NUL would end the name early for the system and open some shorter path.
    if (name.find('\0') != std::string::npos) return fail(res, not_found);
    // Built on the stack: every request's path is, and a longer one names nothing that exists.
    char joined[PATH_MAX];
    const std::string_view below = name.size() > 1 && name.ends_with('/') ? name.substr(0, name.size() - 1) : name;
    if (root.size() + below.size() >= sizeof joined) return fail(res, not_found);
    root.copy(joined, root.size());
    below.copy(joined + root.size(), below.size());
    const std::string_view path(joined, root.size() + below.size());

    const auto target = req.files->open(path);
    if (target.error) return fail_open(res, path, target.error);

    const bool folder = S_ISDIR(target.st.st_mode);
    if (folder && !upath.ends_with('/'))
        return local_redirect(res, req, escape_relative_path(base_name(upath)) + "/");
    if (!folder && upath.ends_with('/')) return local_redirect(res, req, "../" + escape_path(base_name(name)));
    // The path on disk names the file for the type by its extension, and in a fault's line.
    if (!folder) return serve_content(res, req, path, target);

    const std::string index_path = root + std::string(name) + "index.html";
    const auto index = req.files->open(index_path);
    if (is_descriptor_shortage(index.error)) return fail_open(res, index_path, index.error);
    // The listing stands in for an index that is there but cannot be opened; the site is told.
    if (is_site_fault(index.error)) report_site_fault("open", index_path, index.error);
    if (!index.error && S_ISREG(index.st.st_mode))
        return serve_content(res, req, index_path, index);
    serve_listing(res, req, path, target);
}

}  // namespace

bool prefix_removed::applies(response& res, const request& req, std::string_view prefix) {
    const bool path_ok = !prefix.empty() && req.path.starts_with(prefix);
    const bool raw_ok = req.raw_path.empty() || (!prefix.empty() && req.raw_path.starts_with(prefix));
    if (path_ok && raw_ok) return true;
    error(res, not_found);
    return false;
}

prefix_removed::prefix_removed(const request& req, std::string_view prefix)
    : req_(req), prefix_(prefix), raw_(!req.raw_path.empty()), clean_(req.path_clean) {
    // What is left need not be clean as a path: it has no leading slash.
    req_.path_clean = false;
    req_.path.erase(0, prefix_.size());
    if (raw_) req_.raw_path.erase(0, prefix_.size());
}

prefix_removed::~prefix_removed() {
    req_.path_clean = clean_;
    req_.path.insert(0, prefix_);
    if (raw_) req_.raw_path.insert(0, prefix_);
}

// Made at start-up: the types' files are read now, and the folder's file system looked at.
file_server::file_server(std::string root) : root_(std::move(root)) {
    if (root_.empty()) root_ = ".";
    while (root_.size() > 1 && root_.ends_with('/')) root_.pop_back();
    load_system_mime_types();
    note_file_system(root_.c_str());
}

void file_server::operator()(response& res, const request& req) const {
    // Below a prefix removed from the request the path has no leading slash: it is put before
    // it, on the stack.
    if (req.path.starts_with('/')) return serve_path(res, req, root_, req.path, req.path_clean);
    char slashed_here[256];
    if (req.path.size() < sizeof slashed_here) {
        slashed_here[0] = '/';
        req.path.copy(slashed_here + 1, req.path.size());
        return serve_path(res, req, root_, std::string_view(slashed_here, req.path.size() + 1), false);
    }
    serve_path(res, req, root_, "/" + req.path, false);
}

// The end of a clean path from one of its slashes on is clean: it is made of whole segments of it.
void file_server::serve_below(response& res, const request& req, std::string_view path) const {
    serve_path(res, req, root_, path, req.path_clean);
}

}  // namespace vitrine::web
