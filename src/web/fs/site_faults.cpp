// The limiter of fault lines and the process's one, writing to standard error.
#include "web/fs/site_faults.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "web/fs/dir.hpp"

namespace vitrine::web {

fault_limiter::fault_limiter(std::function<clock::time_point()> now, clock::duration interval, std::size_t paths)
    : now_(std::move(now)), interval_(interval), room_(paths) {
    slots_.reserve(room_);
}

std::optional<std::string> fault_limiter::pass(slot& s, clock::time_point now, std::string_view text,
                                               std::string_view held_what) {
    if (s.said && now - *s.said < interval_) {
        ++s.held;
        return std::nullopt;
    }
    std::string line(text);
    if (s.held > 0) line.append(" (").append(std::to_string(s.held)).append(held_what).append(" since)");
    s.said = now;
    s.held = 0;
    return line;
}

std::optional<std::string> fault_limiter::admit(std::string_view path, std::string_view text) {
    const std::lock_guard lock(mutex_);
    const auto now = now_();
    auto it = std::find_if(slots_.begin(), slots_.end(), [&](const slot& s) { return s.path == path; });
    if (it != slots_.end()) return pass(*it, now, text, " more");
    // A path whose interval is over has nothing to hold back; its count since, if any, is lost.
    if (slots_.size() >= room_)
        std::erase_if(slots_, [&](const slot& s) { return now - *s.said >= interval_; });
    if (slots_.size() >= room_) return pass(others_, now, text, " more on other paths");
    slots_.push_back({std::string(path), now, 0});
    return std::string(text);
}

bool is_descriptor_shortage(std::error_code ec) {
    return ec.category() == std::generic_category() && (ec.value() == EMFILE || ec.value() == ENFILE);
}

bool is_site_fault(std::error_code ec) {
    if (!ec || is_descriptor_shortage(ec)) return false;
    if (ec.category() != std::generic_category()) return true;
    return ec.value() != ENOENT && ec.value() != ENOTDIR && ec.value() != ENAMETOOLONG;
}

void report_site_fault(std::string_view op, std::string_view path, std::error_code ec) {
    // The loops of all threads share it, as they share standard error.
    static fault_limiter limiter;
    auto line = limiter.admit(path, path_error_text(op, path, ec));
    if (!line) return;
    line->insert(0, "vitrine: ");
    line->push_back('\n');
    // One write, so that lines from several loops never interleave.
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line->data(), line->size());
}

}  // namespace vitrine::web
