// Content-type detection from the first bytes of a body (WHATWG MIME Sniffing).
#pragma once

#include <cstddef>
#include <string_view>

namespace vitrine::web {

// How many leading bytes the detector looks at.
inline constexpr std::size_t sniff_length = 512;

// The MIME type of data (only its first sniff_length bytes are read); never empty,
// "application/octet-stream" when nothing else fits.
std::string_view detect_content_type(std::string_view data);

}  // namespace vitrine::web
