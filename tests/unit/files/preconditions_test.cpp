// The order in which conditional request headers decide an answer, and when If-Range keeps a Range.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "web/text/http_date.hpp"
#include "web/files/serve_content.hpp"

namespace vitrine::web {
namespace {

// Runs evaluate_preconditions over one table of requests, each with a file time and the outcome it
// must give. All dates are derived from the fixed times here and the present is passed in as an
// argument, so no result depends on the clock. Each row states the outcome and whether a Range may
// still be honoured, and the loop at the end builds a request from the row and compares both.
constexpr std::time_t mtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
// The hour's gap keeps mtime + 1 in the past. Without it, the rows that send a date one second
// after the file's would fall under the rule for dates later than now.
constexpr std::time_t now = mtime + 3600;    // when the answer is made
// Must stay later than now, because these rows test that the file's own date is replaced by now:
// sending back the future date gives proceed, while sending now gives not_modified.
constexpr std::time_t future = now + 86400;  // a file dated a day ahead

// One row of the table. An mtime of 0 stands for an unknown time, with which date conditions
// decide nothing and If-Range never keeps the Range. The headers are a list, not a map, so a row
// can repeat a name, as the one with "*" on a second If-None-Match line does. In rows that do not
// expect proceed, honour_range is only a filler.
struct precondition_case {
    std::string what;
    std::string method;
    std::vector<header_field> headers;
    std::time_t mtime;
    precondition outcome;
    bool honour_range;
};

TEST(EvaluatePreconditions, Table) {
    using enum precondition;
    // HTTP dates count whole seconds, so one second either way is the smallest difference a header
    // can express: 22:13:19, 22:13:20 and 22:13:21 here. The three together pin down which
    // comparisons include equality.
    const auto at = format_http_date(mtime);
    const auto before = format_http_date(mtime - 1);
    const auto after = format_http_date(mtime + 1);
    // The rows with two headers fix the order of the checks. If-Match comes first and hides
    // If-Unmodified-Since, then If-None-Match hides If-Modified-Since. A failure in the first pair
    // ends the matter: with If-Match "x" and If-None-Match "*", a GET gives failed, not
    // not_modified. A matching If-None-Match gives not_modified for GET and HEAD but failed for
    // POST.
    const std::vector<precondition_case> cases = {
        {"nothing", "GET", {}, mtime, proceed, true},
        // If-Match: with no entity-tag only "*" can match.
        {"if-match any", "GET", {{"If-Match", "*"}}, mtime, proceed, true},
        {"if-match tag", "GET", {{"If-Match", "\"x\""}}, mtime, failed, false},
        {"if-match tag on post", "POST", {{"If-Match", "\"x\", W/\"y\""}}, mtime, failed, false},
        {"if-match beats unmodified", "GET", {{"If-Match", "\"x\""}, {"If-Unmodified-Since", after}}, mtime, failed,
         false},
        {"if-match hides unmodified", "GET", {{"If-Match", "*"}, {"If-Unmodified-Since", before}}, mtime, proceed,
         true},
        // If-Unmodified-Since.
        {"unmodified same second", "GET", {{"If-Unmodified-Since", at}}, mtime, proceed, true},
        {"unmodified later", "PUT", {{"If-Unmodified-Since", after}}, mtime, proceed, true},
        {"modified since", "GET", {{"If-Unmodified-Since", before}}, mtime, failed, false},
        {"unmodified bad date", "GET", {{"If-Unmodified-Since", "yesterday"}}, mtime, proceed, true},
        {"unmodified, time unknown", "GET", {{"If-Unmodified-Since", before}}, 0, proceed, true},
        // If-None-Match: "*" matches any current representation.
        {"none-match any GET", "GET", {{"If-None-Match", "*"}}, mtime, not_modified, false},
        {"none-match any HEAD", "HEAD", {{"If-None-Match", "*"}}, mtime, not_modified, false},
        {"none-match any POST", "POST", {{"If-None-Match", "*"}}, mtime, failed, false},
        {"none-match any on second line", "GET", {{"If-None-Match", "\"a\""}, {"If-None-Match", "*"}}, mtime,
         not_modified, false},
        {"none-match tag", "GET", {{"If-None-Match", "\"x\""}}, mtime, proceed, true},
        {"if-match fails before none-match", "GET", {{"If-Match", "\"x\""}, {"If-None-Match", "*"}}, mtime, failed,
         false},
        {"unmodified passes, none-match any", "GET", {{"If-Unmodified-Since", at}, {"If-None-Match", "*"}}, mtime,
         not_modified, false},
        // If-Modified-Since: only for GET and HEAD, and not next to If-None-Match.
        {"modified-since same second", "GET", {{"If-Modified-Since", at}}, mtime, not_modified, false},
        {"modified-since later", "HEAD", {{"If-Modified-Since", after}}, mtime, not_modified, false},
        {"modified-since earlier", "GET", {{"If-Modified-Since", before}}, mtime, proceed, true},
        {"modified-since rfc850", "GET", {{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, mtime,
         not_modified, false},
        {"modified-since POST", "POST", {{"If-Modified-Since", at}}, mtime, proceed, true},
        {"modified-since bad date", "GET", {{"If-Modified-Since", "now"}}, mtime, proceed, true},
        {"modified-since, time unknown", "GET", {{"If-Modified-Since", after}}, 0, proceed, true},
        {"none-match hides modified-since", "GET", {{"If-None-Match", "\"x\""}, {"If-Modified-Since", at}}, mtime,
         proceed, true},
        // If-Range: only an exactly equal date keeps the Range.
        {"if-range date equal", "GET", {{"If-Range", at}}, mtime, proceed, true},
        {"if-range date earlier", "GET", {{"If-Range", before}}, mtime, proceed, false},
        {"if-range date later", "GET", {{"If-Range", after}}, mtime, proceed, false},
        {"if-range strong tag", "GET", {{"If-Range", "\"x\""}}, mtime, proceed, false},
        {"if-range weak tag", "GET", {{"If-Range", "W/\"x\""}}, mtime, proceed, false},
        {"if-range neither", "GET", {{"If-Range", "soon"}}, mtime, proceed, false},
        {"if-range, time unknown", "GET", {{"If-Range", format_http_date(0)}}, 0, proceed, false},
        // No Last-Modified of ours is later than now, so a later date validates nothing.
        {"modified-since in the future", "GET", {{"If-Modified-Since", format_http_date(now + 1)}}, mtime, proceed,
         true},
        {"modified-since now", "GET", {{"If-Modified-Since", format_http_date(now)}}, mtime, not_modified, false},
        // The current second may still see another change: its date is not strong.
        {"if-range, modified this second", "GET", {{"If-Range", format_http_date(now)}}, now, proceed, false},
        // A file dated in the future is told, and compared, as modified now.
        {"future, modified-since its date", "GET", {{"If-Modified-Since", format_http_date(future)}}, future,
         proceed, true},
        {"future, modified-since now", "GET", {{"If-Modified-Since", format_http_date(now)}}, future, not_modified,
         false},
        {"future, modified-since earlier", "GET", {{"If-Modified-Since", format_http_date(now - 1)}}, future,
         proceed, true},
        {"future, unmodified-since now", "GET", {{"If-Unmodified-Since", format_http_date(now)}}, future, proceed,
         true},
        {"future, unmodified-since earlier", "GET", {{"If-Unmodified-Since", format_http_date(now - 1)}}, future,
         failed, false},
        {"future, if-range its date", "GET", {{"If-Range", format_http_date(future)}}, future, proceed, false},
        {"future, if-range now", "GET", {{"If-Range", format_http_date(now)}}, future, proceed, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new request for each row, so that no header is carried over from the row before.
        request req;
        req.method = c.method;
        req.headers = c.headers;
        // The time comes from the row, not from the constant of the same name. That lets a row set
        // it equal to now, where an If-Range date that matches exactly must still lose the Range.
        auto got = evaluate_preconditions(req, c.mtime, now);
        EXPECT_EQ(got.outcome, c.outcome);
        // The flag matters only when the request goes ahead, so it is left unchecked for the other
        // outcomes. The test looks at the outcome returned, not the one expected, so a wrong
        // proceed has its flag compared too.
        if (got.outcome == proceed) {
            EXPECT_EQ(got.honour_range, c.honour_range);
        }
    }
}

}  // namespace
}  // namespace vitrine::web
