// Clients interleaved on one event loop, everything chosen by the fuzzer (the clients, their
// requests, where their bytes are cut, the order of steps, who stops reading): each client's
// answers must equal, byte for byte (Date aside), the answers it gets alone.
#include <cstdint>
#include <cstdio>
#include <span>

#include "check.hpp"
#include "support/interleave.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vitrine::test::choices c(std::span<const std::uint8_t>(data, size));
    const auto outcome = vitrine::test::run_interleaving(c);
    if (!outcome.same) std::fputs(outcome.report.c_str(), stderr);
    FUZZ_CHECK(outcome.same);
    return 0;
}
