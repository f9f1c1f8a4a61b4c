// Reading one request head as its bytes arrive: where it ends, the limits applied before it is
// whole, the grammar once it is, and the checks of what it says. No I/O here.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "web/handler/errors.hpp"
#include "web/handler/request.hpp"
#include "web/http1/head_parser.hpp"
#include "web/http1/limits.hpp"

namespace vitrine::web::http1 {

// What is known of a head that has not all arrived: how far its bytes were searched for its
// end and what that search found, so that each byte is looked at once.
class head_reader {
public:
    const head_facts& facts() const { return facts_; }

private:
    head_facts facts_;
    std::size_t scanned_ = 0;
    std::size_t lines_ = 0;
    std::size_t empty_lines_ = 0;
    bool line_checked_ = false;  // the request line came whole and is valid

    friend struct head_step parse_head(head_reader&, request&, std::string_view, const head_limits&);
};

enum class head_state {
    need_more,  // no whole head yet: read more and call again with every byte so far
    done,       // the head is parsed into the request; `used` bytes of it were consumed
    rejected,   // answer `answer` and close
};

struct head_step {
    head_state state = head_state::need_more;
    std::size_t used = 0;  // bytes to drop from the front of the input
    fixed_answer answer{};
};

// Looks at the bytes received and not yet consumed (`used` of them are, once dropped by the
// caller: leading empty lines, then the whole head). The request is filled only once the head
// is whole; the limits are applied, and the request line is checked, as the bytes arrive, so
// that a head that can only be refused is refused before it is whole. A body after the head is
// left for the caller.
head_step parse_head(head_reader& reader, request& req, std::string_view bytes, const head_limits& limits);

// Checks of a parsed head that the grammar leaves to us, and the split of its target into path
// and query; nullopt when the request may proceed.
std::optional<fixed_answer> check_head(const head_facts& facts, request& req);

// Fills path, raw_path and query from the request-target; false when it cannot be used.
bool split_target(request& req);

// Persistence as the Connection fields say, with each version's default; close always wins.
bool wants_keep_alive(const head_facts& facts);

}  // namespace vitrine::web::http1
