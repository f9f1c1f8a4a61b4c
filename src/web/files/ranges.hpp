// Parsing of the Range request header (RFC 9110 section 14.1.2) against a file of known size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vitrine::web {

// A satisfiable byte range, already clipped to the file.
struct byte_range {
    std::uint64_t first = 0;
    std::uint64_t length = 0;
    std::uint64_t last() const { return first + length - 1; }
    bool operator==(const byte_range&) const = default;
};

enum class range_status {
    whole,          // no usable Range: answer the whole file
    partial,        // answer the ranges (206)
    unsatisfiable,  // 416
};

struct range_set {
    range_status status = range_status::whole;
    std::vector<byte_range> ranges;  // only for partial, in the order asked
};

// More range-specs than this and the header is not worth honouring.
inline constexpr std::size_t max_ranges = 100;

// Reads a Range header value for a file of size bytes. A malformed header, an empty file,
// too many ranges, or ranges that together ask for more than the file holds give whole;
// ranges that all start past the end give unsatisfiable. Unsatisfiable ranges next to
// satisfiable ones are dropped.
range_set parse_ranges(std::string_view header, std::uint64_t size);

}  // namespace vitrine::web
