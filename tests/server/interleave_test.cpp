// Clients interleaved on one event loop get, byte for byte, the answers each gets alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/interleave.hpp"

namespace vitrine::test {
namespace {

// Seeds that caught faults: 1039 gave one client's query string to another's redirect; 1087
// left pipelined requests unread after a read that filled the buffer exactly.
constexpr std::uint64_t found_faults[] = {1039, 1087, 1008, 1003};

TEST(Interleaving, SeedsThatFoundFaults) {
    for (std::uint64_t seed : found_faults) {
        choices c(seed);
        const auto outcome = run_interleaving(c);
        EXPECT_TRUE(outcome.same) << "seed " << seed << "\n" << outcome.report;
    }
}

TEST(Interleaving, SweepOfSeeds) {
    std::string failing, first;
    for (std::uint64_t seed = 1000; seed < 1300; ++seed) {
        choices c(seed);
        const auto outcome = run_interleaving(c);
        if (outcome.same) continue;
        failing += " " + std::to_string(seed);
        if (first.empty()) first = outcome.report;
    }
    EXPECT_EQ(failing, "") << first;
}

// The same with the disk pool in the path: answers made and file bytes sent on its threads
// still reach only their own client, whole and in order.
TEST(Interleaving, SweepOfSeedsThroughTheDiskPool) {
    std::string failing, first;
    for (std::uint64_t seed = 2000; seed < 2100; ++seed) {
        choices c(seed);
        const auto outcome = run_interleaving(c, true);
        if (outcome.same) continue;
        failing += " " + std::to_string(seed);
        if (first.empty()) first = outcome.report;
    }
    EXPECT_EQ(failing, "") << first;
}

}  // namespace
}  // namespace vitrine::test
