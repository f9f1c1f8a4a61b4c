// Range header parsing: "bytes=" followed by a list of first-last, first- and -suffix specs.
#include "web/files/ranges.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "web/text/case_fold.hpp"
#include "web/text/char_classes.hpp"

namespace vitrine::web {
namespace {

constexpr std::uint64_t no_end = std::numeric_limits<std::uint64_t>::max();

// Digits only. A value too large for 64 bits saturates: it lies past the end of any file,
// which is what it means.
std::optional<std::uint64_t> parse_position(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = std::uint64_t(c - '0');
        v = v > (no_end - digit) / 10 ? no_end : v * 10 + digit;
    }
    return v;
}

enum class spec_kind { invalid, unsatisfiable, satisfiable };

struct spec {
    spec_kind kind;
    byte_range range{};
};

spec parse_spec(std::string_view s, std::uint64_t size) {
    auto dash = s.find('-');
    if (dash == std::string_view::npos) return {spec_kind::invalid};
    auto first_text = s.substr(0, dash), last_text = s.substr(dash + 1);

    if (first_text.empty()) {  // -suffix-length: the last bytes of the file
        auto n = parse_position(last_text);
        if (!n) return {spec_kind::invalid};
        if (*n == 0 || size == 0) return {spec_kind::unsatisfiable};
        auto length = std::min(*n, size);
        return {spec_kind::satisfiable, {size - length, length}};
    }

    auto first = parse_position(first_text);
    if (!first) return {spec_kind::invalid};
    std::uint64_t last = no_end;
    if (!last_text.empty()) {
        auto l = parse_position(last_text);
        if (!l || *l < *first) return {spec_kind::invalid};
        last = *l;
    }
    if (*first >= size) return {spec_kind::unsatisfiable};
    last = std::min(last, size - 1);
    return {spec_kind::satisfiable, {*first, last - *first + 1}};
}

}  // namespace

range_set parse_ranges(std::string_view header, std::uint64_t size) {
    const range_set whole{};
    header = trim_ows(header);
    auto eq = header.find('=');
    if (eq == std::string_view::npos || !ascii_iequals(header.substr(0, eq), "bytes")) return whole;

    range_set out{range_status::partial, {}};
    std::size_t specs = 0;
    std::uint64_t total = 0;
    auto rest = header.substr(eq + 1);
    while (true) {
        auto comma = rest.find(',');
        auto element = trim_ows(rest.substr(0, comma));
        if (!element.empty()) {
            if (++specs > max_ranges) return whole;
            auto s = parse_spec(element, size);
            if (s.kind == spec_kind::invalid) return whole;
            if (s.kind == spec_kind::satisfiable) {
                // total <= size before each step and a length is at most size, so for any
                // file size (below 2^63) the sum cannot wrap before it is checked.
                total += s.range.length;
                if (total > size) return whole;
                out.ranges.push_back(s.range);
            }
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (specs == 0) return whole;
    if (out.ranges.empty()) return size == 0 ? whole : range_set{range_status::unsatisfiable, {}};
    return out;
}

}  // namespace vitrine::web
