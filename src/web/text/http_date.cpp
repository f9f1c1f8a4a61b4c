// HTTP dates: IMF-fixdate out, IMF-fixdate, RFC 850 and asctime in.
#include "web/text/http_date.hpp"

#include <array>
#include <chrono>
#include <cstdio>

namespace vitrine::web {
namespace {

// The position of a name is its value: 0 is Sunday, as in tm_wday and weekday::c_encoding(), so
// the order must not change. The entries view string literals, which lets format_date hand their
// data() to "%s" as terminated strings.
constexpr std::array<std::string_view, 7> day_names{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> long_day_names{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                         "Thursday", "Friday", "Saturday"};
// Indexed from 0 like tm_mon, whereas chrono months count from 1, hence the "- 1" in format_date.
constexpr std::array<std::string_view, 12> month_names{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over the input; each take_* fails the whole parse on a mismatch.
struct cursor {
    std::string_view s;
    // Once false it stays false, so callers can chain steps unchecked and leave the verdict to
    // to_time.
    bool ok = true;

    bool lit(std::string_view l) {
        if (ok && s.starts_with(l)) {
            s.remove_prefix(l.size());
            return true;
        }
        ok = false;
        return false;
    }
    // Reads exactly n digits, with no sign or padding accepted: digits(2) on "06 Nov" gives 6 and
    // leaves " Nov".
    int digits(int n) {
        int v = 0;
        for (int i = 0; i < n; ++i) {
            if (!ok || s.empty() || s[0] < '0' || s[0] > '9') {
                ok = false;
                return 0;
            }
            v = v * 10 + (s[0] - '0');
            s.remove_prefix(1);
        }
        return v;
    }
    // Returns the index of the name that s starts with. No name in a table is a prefix of another,
    // so the first match is the only one.
    template <std::size_t N>
    int name(const std::array<std::string_view, N>& names) {
        for (std::size_t i = 0; i < N; ++i)
            if (s.starts_with(names[i])) {
                s.remove_prefix(names[i].size());
                return int(i);
            }
        ok = false;
        return 0;
    }
    void time(std::tm& tm) {
        tm.tm_hour = digits(2);
        lit(":");
        tm.tm_min = digits(2);
        lit(":");
        tm.tm_sec = digits(2);
    }
};

// Shared last step of the three formats: leftover input fails as surely as a mismatch. Lower
// bounds are checked for the day alone, since digits() cannot return a negative number.
std::optional<std::time_t> to_time(cursor& c, std::tm& tm) {
    if (!c.ok || !c.s.empty()) return std::nullopt;
    if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
        return std::nullopt;
    int mday = tm.tm_mday;
    // timegm reads the fields as UTC and rewrites tm in normalised form: 31 Feb 1994 comes back as
    // 3 Mar, so the saved day differs.
    std::time_t t = timegm(&tm);
    if (tm.tm_mday != mday) return std::nullopt;  // 31 Feb and the like normalise away
    return t;
}

std::string format_date(std::time_t t) {
    // From 0000-01-01 to 9999-12-31: by calendar arithmetic, by hand, since a Last-Modified is
    // formatted for every file answered and gmtime_r takes glibc's time-zone lock each call.
    constexpr std::time_t first = -62167219200, last = 253402300799;
    // Within these bounds the year has four digits, as the fixed-width template below requires.
    if (t >= first && t <= last) {
        using namespace std::chrono;
        const sys_seconds at{seconds{t}};
        // floor rounds towards the past, so times before 1970 work too: t = -1 gives 31 Dec 1969
        // and 23:59:59.
        const sys_days day = floor<days>(at);
        const year_month_day ymd{day};
        const hh_mm_ss hms{at - day};
        const int year = int(ymd.year());
        std::string out = "Ddd, 00 Mmm 0000 00:00:00 GMT";
        // Overwrites two characters of the template in place; v must be within 0..99.
        auto two = [&](std::size_t pos, int v) {
            out[pos] = char('0' + v / 10);
            out[pos + 1] = char('0' + v % 10);
        };
        out.replace(0, 3, day_names[weekday{day}.c_encoding()]);
        two(5, int(unsigned(ymd.day())));
        out.replace(8, 3, month_names[unsigned(ymd.month()) - 1]);
        two(12, year / 100);
        two(14, year % 100);
        two(17, int(hms.hours().count()));
        two(20, int(hms.minutes().count()));
        two(23, int(hms.seconds().count()));
        return out;
    }
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", day_names[tm.tm_wday].data(), tm.tm_mday,
                  month_names[tm.tm_mon].data(), tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

}  // namespace

std::string format_http_date(std::time_t t) { return format_date(t); }

std::optional<std::time_t> parse_http_date(std::string_view s) {
    std::tm tm{};
    // A comma at index 3 can only follow a short day name; the long ones have at least six
    // letters.
    if (s.size() > 3 && s[3] == ',') {  // Sun, 06 Nov 1994 08:49:37 GMT
        cursor c{s};
        c.name(day_names);
        c.lit(", ");
        tm.tm_mday = c.digits(2);
        c.lit(" ");
        tm.tm_mon = c.name(month_names);
        c.lit(" ");
        tm.tm_year = c.digits(4) - 1900;
        c.lit(" ");
        c.time(tm);
        c.lit(" GMT");
        return to_time(c, tm);
    }
    if (s.find(',') != std::string_view::npos) {  // Sunday, 06-Nov-94 08:49:37 GMT
        cursor c{s};
        c.name(long_day_names);
        c.lit(", ");
        tm.tm_mday = c.digits(2);
        c.lit("-");
        tm.tm_mon = c.name(month_names);
        c.lit("-");
        int yy = c.digits(2);
        // tm_year counts from 1900, so 94 stays 94 (1994) and 69 becomes 169 (2069).
        tm.tm_year = yy < 70 ? yy + 100 : yy;  // two-digit years: 70..99 are 19xx
        c.lit(" ");
        c.time(tm);
        c.lit(" GMT");
        return to_time(c, tm);
    }
    cursor c{s};  // Sun Nov  6 08:49:37 1994
    c.name(day_names);
    c.lit(" ");
    tm.tm_mon = c.name(month_names);
    c.lit(" ");
    // A one-digit day is padded with a second space: "Nov  6" takes this branch, "Nov 16" the
    // other.
    if (!c.s.empty() && c.s[0] == ' ') {
        c.lit(" ");
        tm.tm_mday = c.digits(1);
    } else {
        tm.tm_mday = c.digits(2);
    }
    c.lit(" ");
    c.time(tm);
    c.lit(" ");
    tm.tm_year = c.digits(4) - 1900;
    return to_time(c, tm);
}

}  // namespace vitrine::web
