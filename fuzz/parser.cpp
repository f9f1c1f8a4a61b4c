// Our request parser against Beast's, as an oracle: for the first request of any input both
// must give the same verdict (answered with the same method, target, version, fields and
// keep-alive, with the same bytes left after it; refused with the same status; or waiting for
// more), unless the difference is one of those meant (tests/unit/http1/beast_oracle.cpp says
// why). Ours must also give the same verdict whether its bytes come in one read or in two (a
// refusal's status aside).
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "check.hpp"
#include "unit/http1/beast_oracle.hpp"
#include "web/http1/head_parser.hpp"

namespace {

using namespace vitrine;

// Limits small enough for short inputs to reach; the chunked body's own limits, which Beast
// has not, are out of reach.
test::oracle_limits small_limits() {
    test::oracle_limits l;
    l.head.max_fields = 8;
    l.head.max_line = 256;
    l.head.max_head = 1024;
    l.head.max_empty_lines = 3;
    l.head.max_chunk_line = l.head.max_trailer_line = l.head.max_trailers = 1 << 20;
    l.max_drain_bytes = 1000;
    return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const test::oracle_limits limits = small_limits();
    // The first byte says where the second read begins.
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t cut = input.size() * data[0] / 256;
    const test::verdict whole = test::ours(input, limits);
    const test::verdict in_two = test::ours(input, limits, cut);
    // Which limit a refused head meets first may depend on how much of it had come.
    const bool both_refused = whole.what == test::verdict::refuse && in_two.what == test::verdict::refuse;
    if (!(whole == in_two) && !both_refused) {
        std::fprintf(stderr, "whole: %s\nin two at %zu: %s\n", whole.describe().c_str(), cut, in_two.describe().c_str());
        FUZZ_CHECK(whole == in_two);
    }
    // The one-pass reader of the usual head takes only what the general reader accepts, read the same.
    {
        web::request usual, general;
        web::http1::head_facts usual_facts, general_facts;
        if (const std::size_t n = web::http1::parse_usual_head(input, usual, usual_facts, limits.head)) {
            FUZZ_CHECK(!web::http1::parse_request_head(input.substr(0, n), general, general_facts, limits.head));
            FUZZ_CHECK(usual == general && usual_facts == general_facts);
        }
    }
    const test::verdict oracle = test::beast(input, limits);
    if (!(whole == oracle) && test::why_they_differ(input, limits, whole, oracle).empty()) {
        std::fprintf(stderr, "ours: %s\nBeast: %s\n", whole.describe().c_str(), oracle.describe().c_str());
        FUZZ_CHECK(whole == oracle);
    }
    return 0;
}
