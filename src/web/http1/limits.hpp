// What a client may send before anything of it is answered: the head, and the metadata of a
// chunked body (its size lines and trailer), which is read like a head and bounded like one.
#pragma once

#include <cstddef>

namespace vitrine::web::http1 {

struct head_limits {
    std::size_t max_line = 8 << 10;    // a longer request line is answered 414
    std::size_t max_fields = 100;      // more header fields are answered 431
    std::size_t max_head = 64 << 10;   // a longer head (line and fields) is answered 431
    std::size_t max_empty_lines = 8;   // empty lines ignored before the request line
    // A longer chunk-size line (leading zeros and extensions included), trailer field line, or
    // trailer section as a whole is answered 400.
    std::size_t max_chunk_line = 4 << 10;
    std::size_t max_trailer_line = 8 << 10;
    std::size_t max_trailers = 16 << 10;
};

}  // namespace vitrine::web::http1
