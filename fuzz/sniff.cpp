// The content sniffer: a known type for any bytes, decided by the first 512 alone, and
// "text/plain" only for bytes without a binary control character.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "check.hpp"
#include "web/text/sniff.hpp"

namespace {

using namespace vitrine::web;

// Matching is exact, charset parameter included, so a type newly returned by the sniffer must be
// added here or the first input that yields it fails the check.
const std::set<std::string_view> known = {
    "text/html; charset=utf-8", "text/xml; charset=utf-8", "text/plain; charset=utf-8",
    "text/plain; charset=utf-16be", "text/plain; charset=utf-16le", "application/octet-stream",
    "application/pdf", "application/postscript", "image/x-icon", "image/bmp", "image/gif", "image/webp",
    "image/png", "image/jpeg", "audio/aiff", "audio/mpeg", "application/ogg", "audio/midi", "video/avi",
    "audio/wave", "video/mp4", "video/webm", "application/vnd.ms-fontobject", "font/ttf", "font/otf",
    "font/collection", "font/woff", "font/woff2", "application/x-gzip", "application/zip",
    "application/x-rar-compressed", "application/wasm"};

bool has_binary_byte(std::string_view s) {
    for (char ch : s) {
        const auto b = static_cast<unsigned char>(ch);
        // Tab, LF, FF, CR and ESC (0x09, 0x0A, 0x0C, 0x0D, 0x1B) pass as text. The unsigned cast
        // matters: where char is signed, 0x80 would compare as -128 and count as a control byte.
        if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string_view type = detect_content_type(input);
    FUZZ_CHECK(known.count(type) == 1);
    // substr clamps, so for input shorter than the window head is the whole input.
    const std::string_view head = input.substr(0, sniff_length);
    FUZZ_CHECK(detect_content_type(head) == type);
    // Bytes past the window never change the verdict.
    FUZZ_CHECK(detect_content_type(std::string(head) + std::string(64, '\0')) == type || head.size() < sniff_length);
    // Only head is scanned, as a NUL beyond the window must not affect the type. A leading UTF-8
    // byte order mark is exempt because it can settle the type by itself, whatever bytes follow.
    if (type == "text/plain; charset=utf-8" && !head.starts_with("\xEF\xBB\xBF")) FUZZ_CHECK(!has_binary_byte(head));
    return 0;
}
