// Lines on standard error, the journal's level prefixes, and the limiter of repeating lines.
#include "web/text/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace vitrine::web {

namespace {

struct level_names {
    const char* word;
    const char* syslog;  // the priority journald takes from a line's start
};
constexpr level_names names[] = {{"error", "<3>"}, {"warning", "<4>"}, {"notice", "<5>"}, {"info", "<6>"}};

}  // namespace

std::string log_line(log_level level, std::string_view message, bool journal) {
    const auto& n = names[int(level)];
    std::string line;
    line.reserve(message.size() + 24);
    if (journal) line += n.syslog;
    line.append("vitrine: ").append(n.word).append(": ").append(message).push_back('\n');
    return line;
}

bool stderr_is_journal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat st {};
    if (!stream || ::fstat(STDERR_FILENO, &st) != 0) return false;
    unsigned long long dev = 0, ino = 0;
    if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
    return dev == st.st_dev && ino == st.st_ino;
}

void log(log_level level, std::string_view message) {
    // Asked once: a child the program never makes is the only one that could change it.
    static const bool journal = stderr_is_journal();
    const std::string line = log_line(level, message, journal);
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

std::string count_of(std::size_t n, std::string_view one, std::string_view many) {
    std::string text = std::to_string(n);
    text.push_back(' ');
    text.append(n == 1 ? one : many);
    return text;
}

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
    // A key whose interval is over has nothing to hold back; its count since, if any, is lost.
    if (slots_.size() >= room_)
        std::erase_if(slots_, [&](const slot& s) { return now - *s.said >= interval_; });
    if (slots_.size() >= room_) return pass(others_, now, text, " more on other paths");
    slots_.push_back({std::string(path), now, 0});
    return std::string(text);
}

void log_limited(std::string_view key, log_level level, std::string_view message) {
    // The loops of all threads share it, as they share standard error.
    static fault_limiter limiter;
    if (auto line = limiter.admit(key, message)) log(level, *line);
}

}  // namespace vitrine::web
