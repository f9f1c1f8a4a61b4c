// Unicode simple case folding for comparing names without regard to case.
#include "web/text/case_fold.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "web/text/utf8.hpp"

namespace vitrine::web {
namespace {

// Every stride-th code point from first to last folds to itself + delta.
struct fold_range {
    char32_t first, last;
    std::int32_t delta;
    std::uint32_t stride;
};

constexpr fold_range fold_ranges[] = {
#include "case_fold_table.inc"
};

static_assert(std::ranges::is_sorted(fold_ranges, {}, &fold_range::first));

char32_t simple_fold(char32_t cp) {
    auto it = std::ranges::upper_bound(fold_ranges, cp, {}, &fold_range::first);
    if (it == std::begin(fold_ranges)) return cp;
    --it;
    if (cp > it->last || (cp - it->first) % it->stride != 0) return cp;
    return char32_t(std::int32_t(cp) + it->delta);
}

// One unit of comparison: a folded code point, or a byte that is not part of valid UTF-8,
// kept apart from every code point by placing it above U+10FFFF.
char32_t next_unit(std::string_view& s) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
        s.remove_prefix(1);
        return static_cast<unsigned char>(ascii_lower(char(c)));
    }
    const utf8::decoded d = utf8::decode(s);
    if (d.length == 0) {
        s.remove_prefix(1);
        return 0x110000 + c;
    }
    s.remove_prefix(d.length);
    return simple_fold(d.code_point);
}

}  // namespace

bool equal_fold(std::string_view a, std::string_view b) {
    // ASCII fast path: byte-wise until the first non-ASCII byte on either side.
    std::size_t i = 0;
    for (const std::size_t n = std::min(a.size(), b.size()); i < n; ++i) {
        const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if ((x | y) >= 0x80) break;
        if (ascii_lower(char(x)) != ascii_lower(char(y))) return false;
    }
    a.remove_prefix(i);
    b.remove_prefix(i);
    while (!a.empty() && !b.empty())
        if (next_unit(a) != next_unit(b)) return false;
    return a.empty() && b.empty();
}

}  // namespace vitrine::web
