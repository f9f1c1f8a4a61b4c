// Faults of the site (a file it cannot read, a link loop, a folder that cannot be listed) said on
// standard error, each path at most once a minute, so that requests cannot flood the log.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vitrine::web {

// Lets through at most one line per path per interval, and tells with the next line let through
// how many were held back since. A small table of paths, thread-safe; paths beyond its room share
// one slot, so what is written stays bounded however many paths fail.
class fault_limiter {
public:
    using clock = std::chrono::steady_clock;

    explicit fault_limiter(std::function<clock::time_point()> now = clock::now,
                           clock::duration interval = std::chrono::minutes(1), std::size_t paths = 32);

    // The line to write for a fault on path (text with the count held back, no newline), or
    // nullopt when path had its line within the interval.
    std::optional<std::string> admit(std::string_view path, std::string_view text);

private:
    struct slot {
        std::string path;
        std::optional<clock::time_point> said;
        std::size_t held = 0;
    };
    std::optional<std::string> pass(slot& s, clock::time_point now, std::string_view text, std::string_view held_what);

    std::function<clock::time_point()> now_;
    clock::duration interval_;
    std::size_t room_;
    std::mutex mutex_;
    std::vector<slot> slots_;
    slot others_;  // every path that found the table full
};

// The process or the system has no descriptor left (EMFILE, ENFILE): a passing shortage, not
// a fault of the file asked for.
bool is_descriptor_shortage(std::error_code ec);

// An error opening a path a client named that is the site's doing. A name that names nothing
// (ENOENT, ENOTDIR, ENAMETOOLONG) is the client's; a descriptor shortage passes and is answered 503.
bool is_site_fault(std::error_code ec);

// "vitrine: op path: reason" on standard error, through the process's limiter.
void report_site_fault(std::string_view op, std::string_view path, std::error_code ec);

}  // namespace vitrine::web
