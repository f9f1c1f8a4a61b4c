// Two readings of the same bytes, for holding our request parser against Boost.Beast's: each
// says what the server would do with the first request of the input (answer it with which
// method, target, version and fields, refuse it with which status, or wait for more), and a
// list of the differences that are meant says why, where the two part on purpose.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "web/handler/request.hpp"
#include "web/http1/limits.hpp"

namespace vitrine::test {

struct verdict {
    enum kind { wait, answer, refuse } what = wait;
    int status = 0;  // of a refusal
    std::string method, target;
    unsigned version = 0;
    std::vector<web::header_field> fields;
    bool keep = false;
    std::size_t unread = 0;  // bytes after what the answer used, when the connection goes on
    bool operator==(const verdict&) const = default;
    std::string describe() const;
};

struct oracle_limits {
    web::http1::head_limits head{};
    std::size_t max_drain_bytes = 1000;
};

// Our session, given the input in two reads cut at `cut`.
verdict ours(std::string_view input, const oracle_limits& limits, std::size_t cut = std::string_view::npos);

// Beast's basic_parser behind the checks our session makes itself (empty lines first, the
// request line's and the head's limits, bare CR or LF), as the server used it before it had a
// parser of its own.
verdict beast(std::string_view input, const oracle_limits& limits);

// Why the two verdicts differ, when they differ on purpose; empty when they agree, or when the
// difference is none of those meant.
std::string why_they_differ(std::string_view input, const oracle_limits& limits, const verdict& ours, const verdict& beast);

}  // namespace vitrine::test
