// HTTP dates: the three forms a recipient accepts, what it refuses, and IMF-fixdate out.
#include "web/text/http_date.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace vitrine::web {
namespace {

constexpr std::time_t sunday = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

TEST(ParseHttpDate, ThreeFormsAreAccepted) {
    struct tcase {
        std::string in;
        std::time_t want;
    };
    const std::vector<tcase> cases = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", sunday},
        {"Sunday, 06-Nov-94 08:49:37 GMT", sunday},
        {"Sun Nov  6 08:49:37 1994", sunday},
        {"Wed Nov 16 08:49:37 1994", sunday + 10 * 86400},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Thu, 29 Feb 2024 12:00:00 GMT", 1709208000},
        {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
        // Two-digit years: 70 to 99 are the 1900s, the rest the 2000s.
        {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
        {"Friday, 31-Dec-99 23:59:59 GMT", 946684799},
        {"Tuesday, 31-Dec-69 23:59:59 GMT", 3155759999},
        // A leap second reads as the next minute.
        {"Sun, 06 Nov 1994 08:49:60 GMT", sunday + 23},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(parse_http_date(c.in), std::optional<std::time_t>(c.want));
    }
}

TEST(ParseHttpDate, AnythingElseIsRefused) {
    const std::vector<std::string> cases = {
        "",
        "yesterday",
        "1994-11-06T08:49:37Z",
        // IMF-fixdate that is almost right.
        "Sun, 06 Nov 1994 08:49:37",
        "Sun, 06 Nov 1994 08:49:37 UTC",
        "Sun, 06 Nov 1994 08:49:37 gmt",
        "Sun, 06 Nov 1994 08:49:37 GMT ",
        " Sun, 06 Nov 1994 08:49:37 GMT",
        "Sun, 6 Nov 1994 08:49:37 GMT",
        "Sun, 06 nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 94 08:49:37 GMT",
        "Sun, 06 Nov 1994 8:49:37 GMT",
        "Sun,06 Nov 1994 08:49:37 GMT",
        "Xyz, 06 Nov 1994 08:49:37 GMT",
        // Fields out of range, and days the month does not have.
        "Sun, 00 Nov 1994 08:49:37 GMT",
        "Sun, 32 Nov 1994 08:49:37 GMT",
        "Sun, 31 Nov 1994 08:49:37 GMT",
        "Wed, 29 Feb 2023 08:49:37 GMT",
        "Sun, 06 Nov 1994 24:00:00 GMT",
        "Sun, 06 Nov 1994 08:60:00 GMT",
        "Sun, 06 Nov 1994 08:49:61 GMT",
        // RFC 850 and asctime with the other form's pieces.
        "Sun, 06-Nov-94 08:49:37 GMT",
        "Sunday, 06-Nov-1994 08:49:37 GMT",
        "Sunday, 06 Nov 1994 08:49:37 GMT",
        "Sunday, 06-Nov-94 08:49:37",
        "Sun Nov 6 08:49:37 1994",
        "Sun Nov 06 08:49:37 94",
        "Sun Nov  6 08:49:37 1994 GMT",
        "Sun Nov  6 08:49:37",
    };
    for (const auto& in : cases) EXPECT_EQ(parse_http_date(in), std::nullopt) << '"' << in << '"';
}

TEST(FormatHttpDate, ImfFixdateThatParsesBack) {
    EXPECT_EQ(format_http_date(sunday), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(format_http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(format_http_date(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
    for (std::time_t t : {std::time_t(0), sunday, std::time_t(951782400), std::time_t(1700000000),
                          std::time_t(4102444800), std::time_t(253402300799)}) {
        EXPECT_EQ(parse_http_date(format_http_date(t)), std::optional<std::time_t>(t)) << t;
    }
}

// The calendar arithmetic against the C library's, across leap years, centuries, times before
// 1970 and both ends of the four-digit years.
TEST(FormatHttpDate, AgreesWithGmtime) {
    auto reference = [](std::time_t t) {
        std::tm tm{};
        gmtime_r(&t, &tm);
        char day[32], time[32];
        std::strftime(day, sizeof day, "%a, %d %b", &tm);
        std::strftime(time, sizeof time, "%H:%M:%S GMT", &tm);
        char year[16];
        std::snprintf(year, sizeof year, " %04d ", tm.tm_year + 1900);
        return std::string(day) + year + time;
    };
    std::vector<std::time_t> times = {-62167219200, -62167219199, -2208988801, -1, 0, 951868799, 951868800,
                                      4107542399, 4107542400, 253402300799};
    for (std::time_t t = -62167219200; t < 253402300799; t += 86400LL * 365 * 7 + 3607 * 13) times.push_back(t);
    for (std::time_t t : times) EXPECT_EQ(format_http_date(t), reference(t)) << t;
}

}  // namespace
}  // namespace vitrine::web
