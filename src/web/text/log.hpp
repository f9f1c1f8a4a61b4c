// The one form of every line the program writes on standard error, "vitrine: LEVEL: message",
// with the journal's level in front when standard error is the journal; and the limit that
// keeps a line that repeats from flooding it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vitrine::web {

// error: the site or the server cannot do its job; warning: a fault of the site (a template
// that does not parse, a path it cannot read); notice: stops and reloads; info: start-up facts.
enum class log_level { error, warning, notice, info };

// The line with its newline. journal: prefix the syslog level ("<4>"), as journald reads it.
std::string log_line(log_level level, std::string_view message, bool journal);
// Whether standard error is the journal's stream: JOURNAL_STREAM holds its "DEV:INODE".
bool stderr_is_journal();
// The line on standard error, in one write so that lines of several threads never mix.
void log(log_level level, std::string_view message);

// "1 answer", "2 answers": the count with its noun agreed.
std::string count_of(std::size_t n, std::string_view one, std::string_view many);

// Lets through at most one line per key (a path, say) per interval, and tells with the next line
// let through how many were held back since. A small table of keys, thread-safe; keys beyond
// its room share one slot, so what is written stays bounded however many keys repeat.
class fault_limiter {
public:
    using clock = std::chrono::steady_clock;

    explicit fault_limiter(std::function<clock::time_point()> now = clock::now,
                           clock::duration interval = std::chrono::minutes(1), std::size_t paths = 32);

    // The line to write for key (text with the count held back, no newline), or nullopt when
    // key had its line within the interval.
    std::optional<std::string> admit(std::string_view key, std::string_view text);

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
    slot others_;  // every key that found the table full
};

// As log, through the process's limiter: once a minute for each key, the count held back told.
void log_limited(std::string_view key, log_level level, std::string_view message);

}  // namespace vitrine::web
