// The limiter of fault lines on a clock of the test's: one line per path per interval, the count
// held back told with the next, a full table still bounded, and many threads at once.
#include "web/fs/site_faults.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <vector>

namespace vitrine::web {
namespace {

using namespace std::chrono_literals;
using limiter_clock = fault_limiter::clock;

// A limiter whose clock stands where the test puts it.
struct stepped {
    limiter_clock::time_point now{};
    fault_limiter limiter;
    explicit stepped(std::size_t paths = 32) : limiter([this] { return now; }, 60s, paths) {}

    std::optional<std::string> at(limiter_clock::duration t, const std::string& path) {
        now = limiter_clock::time_point{} + t;
        return limiter.admit(path, "open " + path + ": permission denied");
    }
};

TEST(FaultLimiter, OneLinePerPathPerIntervalWithTheCountHeldBack) {
    struct step {
        limiter_clock::duration t;
        std::string path;
        std::optional<std::string> line;
    };
    const std::vector<step> steps = {
        {0s, "a", "open a: permission denied"},
        {0s, "a", std::nullopt},
        {1s, "b", "open b: permission denied"},
        {59s, "a", std::nullopt},
        {60s, "a", "open a: permission denied (2 more since)"},
        {61s, "b", "open b: permission denied"},
        {61s, "a", std::nullopt},
        {300s, "a", "open a: permission denied (1 more since)"},
        {400s, "a", "open a: permission denied"},
    };
    stepped s;
    for (const auto& st : steps)
        EXPECT_EQ(s.at(st.t, st.path), st.line) << st.path << " at " << st.t.count();
}

TEST(FaultLimiter, PathsBeyondTheTableShareOneLine) {
    stepped s(2);
    int lines = 0;
    for (int i = 0; i < 100; ++i) lines += s.at(0s, "p" + std::to_string(i)).has_value();
    for (int i = 0; i < 100; ++i) lines += s.at(30s, "q" + std::to_string(i)).has_value();
    EXPECT_EQ(lines, 3) << "two paths of their own and one for the rest";
    // The table's paths have had their minute: two new ones take their places, the next shares.
    EXPECT_EQ(s.at(60s, "r0"), "open r0: permission denied");
    EXPECT_EQ(s.at(60s, "r1"), "open r1: permission denied");
    EXPECT_EQ(s.at(60s, "r2"), "open r2: permission denied (197 more on other paths since)");
    EXPECT_EQ(s.at(60s, "r3"), std::nullopt);
}

TEST(FaultLimiter, ThreadsAtOnceGetOneLine) {
    stepped s;
    constexpr int threads = 8, each = 1000;
    std::vector<int> said(threads);
    {
        std::vector<std::jthread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                for (int i = 0; i < each; ++i) said[t] += s.limiter.admit("x", "x").has_value();
            });
    }
    int total = 0;
    for (int n : said) total += n;
    EXPECT_EQ(total, 1);
    s.now += 60s;
    EXPECT_EQ(s.limiter.admit("x", "x"), "x (" + std::to_string(threads * each - 1) + " more since)");
}

TEST(SiteFault, OnlyWhatTheSiteCausesCounts) {
    struct tcase {
        int err;
        bool fault;
    };
    const std::vector<tcase> cases = {
        {EACCES, true},  {EPERM, true},   {EIO, true},           {ELOOP, true},  {EOVERFLOW, true},
        {ENOENT, false}, {ENOTDIR, false}, {ENAMETOOLONG, false}, {EMFILE, false}, {ENFILE, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_site_fault(std::error_code(c.err, std::generic_category())), c.fault) << c.err;
    EXPECT_FALSE(is_site_fault({}));
}

}  // namespace
}  // namespace vitrine::web
