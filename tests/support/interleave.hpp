// The differential interleaving check: several clients on one event loop, their bytes cut at
// chosen points and delivered in a chosen order, some of them slow to read; every client's
// answers must be byte for byte (Date aside) those it gets alone on a fresh loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <string>

namespace vitrine::test {

// Where the choices come from: a fuzzer's bytes (zeros once used up) or a seeded generator.
class choices {
public:
    explicit choices(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    explicit choices(std::uint64_t seed) : seeded_(true), gen_(seed) {}

    // A number in [0, n); 0 when n is 0.
    std::size_t below(std::size_t n);
    bool chance(unsigned one_in) { return below(one_in) == 0; }

private:
    std::span<const std::uint8_t> bytes_;
    bool seeded_ = false;
    std::mt19937_64 gen_;
};

// Makes the site the check serves in a fresh temporary folder, which becomes the working
// directory, and loads its templates; once per process. Removed at exit.
void make_interleaving_site();

struct interleaving_outcome {
    bool same = true;
    std::string report;  // the scenario and the first difference, when not the same
};

// One scenario of 2 to 8 clients drawn from the choices, run interleaved and then each alone.
// pooled: with every file's work going through the disk pool, whose jobs complete in their own
// time between the loop's turns.
interleaving_outcome run_interleaving(choices& c, bool pooled = false);

}  // namespace vitrine::test
