// Range header parsing: the forms of a range-spec, lists, clipping, malformed headers, the cap.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/files/ranges.hpp"

namespace vitrine::web {
namespace {

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

struct range_case {
    std::string header;
    std::uint64_t size;
    range_status status;
    std::vector<byte_range> ranges;
};

TEST(ParseRanges, Table) {
    using enum range_status;
    const std::vector<range_case> cases = {
        // The forms of a range-spec.
        {"bytes=0-499", 1000, partial, {{0, 500}}},
        {"bytes=500-", 1000, partial, {{500, 500}}},
        {"bytes=-200", 1000, partial, {{800, 200}}},
        {"bytes=999-999", 1000, partial, {{999, 1}}},
        {"Bytes=0-0", 1000, partial, {{0, 1}}},
        // Past the end: last-pos and suffix are clipped to the file.
        {"bytes=900-5000", 1000, partial, {{900, 100}}},
        {"bytes=-5000", 1000, partial, {{0, 1000}}},
        {"bytes=0-99999999999999999999", 1000, partial, {{0, 1000}}},
        {"bytes=-99999999999999999999", 1000, partial, {{0, 1000}}},
        // Lists: order kept, whitespace and empty elements allowed.
        {"bytes=0-0,-1", 1000, partial, {{0, 1}, {999, 1}}},
        {"bytes=500-999,0-9", 1000, partial, {{500, 500}, {0, 10}}},
        {" bytes=0-1 ,\t5-6 ", 1000, partial, {{0, 2}, {5, 2}}},
        {"bytes=,0-1,,5-6,", 1000, partial, {{0, 2}, {5, 2}}},
        // Unsatisfiable specs are dropped next to satisfiable ones.
        {"bytes=1000-,0-9", 1000, partial, {{0, 10}}},
        {"bytes=-0,0-9", 1000, partial, {{0, 10}}},
        // Nothing satisfiable.
        {"bytes=1000-", 1000, unsatisfiable, {}},
        {"bytes=1000-1001,2000-", 1000, unsatisfiable, {}},
        {"bytes=-0", 1000, unsatisfiable, {}},
        {"bytes=99999999999999999999-", 1000, unsatisfiable, {}},
        // An empty file has no byte to satisfy, so the Range is just ignored.
        {"bytes=0-", 0, whole, {}},
        {"bytes=-5", 0, whole, {}},
        // Malformed anywhere: the whole header is ignored.
        {"items=0-1", 1000, whole, {}},
        {"bytes 0-1", 1000, whole, {}},
        {"bytes =0-1", 1000, whole, {}},
        {"bytes=", 1000, whole, {}},
        {"bytes=,", 1000, whole, {}},
        {"bytes=abc", 1000, whole, {}},
        {"bytes=0", 1000, whole, {}},
        {"bytes=-", 1000, whole, {}},
        {"bytes=0 -1", 1000, whole, {}},
        {"bytes=+1-2", 1000, whole, {}},
        {"bytes=0x10-20", 1000, whole, {}},
        {"bytes=1-2-3", 1000, whole, {}},
        {"bytes=5-4", 1000, whole, {}},
        {"bytes=0-1,5-4", 1000, whole, {}},
        {"bytes=0-1,x", 1000, whole, {}},
        {"bytes=2000-,x", 1000, whole, {}},
        // Ranges that together ask for more than the file holds.
        {"bytes=0-499,500-999", 1000, partial, {{0, 500}, {500, 500}}},
        {"bytes=0-999,0-0", 1000, whole, {}},
        {"bytes=0-,0-,0-", 1000, whole, {}},
        {"bytes=-600,-600", 1000, whole, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        auto got = parse_ranges(c.header, c.size);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.ranges, c.ranges);
    }
}

TEST(ParseRanges, ManyRangesAreCapped) {
    auto at_cap = parse_ranges("bytes=" + repeat("0-0,", int(max_ranges)), 1000);
    EXPECT_EQ(at_cap.status, range_status::partial);
    EXPECT_EQ(at_cap.ranges.size(), max_ranges);
    EXPECT_EQ(parse_ranges("bytes=" + repeat("0-0,", int(max_ranges) + 1), 1000).status, range_status::whole);
    // Empty elements are not ranges and do not count.
    EXPECT_EQ(parse_ranges("bytes=" + repeat(",", 1000) + "0-0", 1000).status, range_status::partial);
}

}  // namespace
}  // namespace vitrine::web
