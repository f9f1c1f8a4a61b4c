// Content-type detection by the WHATWG MIME Sniffing rules for a resource of unknown type,
// with the scriptable types (HTML, XML, PDF) sniffed too; fonts and WebAssembly are added.
#include "web/text/sniff.hpp"

#include <array>
#include <cstdint>
#include <span>

namespace vitrine::web {
namespace {

using namespace std::literals;

constexpr auto html = "text/html; charset=utf-8"sv;
constexpr auto plain_text = "text/plain; charset=utf-8"sv;
constexpr auto octet_stream = "application/octet-stream"sv;

constexpr std::uint8_t byte_at(std::string_view data, std::size_t i) {
    return static_cast<std::uint8_t>(data[i]);
}

// One row of a signature table. In a mask 0xFF keeps a byte, 0xDF folds ASCII case, 0x00
// ignores it; an empty mask keeps every byte.
struct signature {
    std::string_view pattern;
    std::string_view mask;
    bool skip_whitespace;  // leading whitespace bytes may come first
    bool tag_terminated;   // a space or '>' must follow, so "<HTMLX" is not HTML
    std::string_view type;
};

constexpr signature tag(std::string_view pattern, std::string_view mask) {
    return {pattern, mask, true, true, html};
}
constexpr signature exact(std::string_view pattern, std::string_view type) {
    return {pattern, {}, false, false, type};
}
constexpr signature masked(std::string_view pattern, std::string_view mask, std::string_view type) {
    return {pattern, mask, false, false, type};
}

// Embedded OpenType: any 34 bytes, then "LP".
constexpr auto eot_pattern = [] {
    std::array<char, 36> a{};
    a[34] = 'L';
    a[35] = 'P';
    return a;
}();
constexpr auto eot_mask = [] {
    std::array<char, 36> a{};
    a[34] = a[35] = '\xFF';
    return a;
}();

// Tried in order before the media algorithms below.
constexpr signature leading_signatures[] = {
    // Scriptable types.
    tag("<!DOCTYPE HTML"sv, "\xFF\xFF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xFF\xDF\xDF\xDF\xDF"sv),
    tag("<HTML"sv, "\xFF\xDF\xDF\xDF\xDF"sv),
    tag("<HEAD"sv, "\xFF\xDF\xDF\xDF\xDF"sv),
    tag("<SCRIPT"sv, "\xFF\xDF\xDF\xDF\xDF\xDF\xDF"sv),
    tag("<IFRAME"sv, "\xFF\xDF\xDF\xDF\xDF\xDF\xDF"sv),
    tag("<H1"sv, "\xFF\xDF\xFF"sv),
    tag("<DIV"sv, "\xFF\xDF\xDF\xDF"sv),
    tag("<FONT"sv, "\xFF\xDF\xDF\xDF\xDF"sv),
    tag("<TABLE"sv, "\xFF\xDF\xDF\xDF\xDF\xDF"sv),
    tag("<A"sv, "\xFF\xDF"sv),
    tag("<STYLE"sv, "\xFF\xDF\xDF\xDF\xDF\xDF"sv),
    tag("<TITLE"sv, "\xFF\xDF\xDF\xDF\xDF\xDF"sv),
    tag("<B"sv, "\xFF\xDF"sv),
    tag("<BODY"sv, "\xFF\xDF\xDF\xDF\xDF"sv),
    tag("<BR"sv, "\xFF\xDF\xDF"sv),
    tag("<P"sv, "\xFF\xDF"sv),
    {"<!--"sv, {}, true, false, html},
    {"<?xml"sv, {}, true, false, "text/xml; charset=utf-8"sv},
    exact("%PDF-"sv, "application/pdf"sv),
    // PostScript and byte order marks.
    exact("%!PS-Adobe-"sv, "application/postscript"sv),
    exact("\xFE\xFF"sv, "text/plain; charset=utf-16be"sv),
    exact("\xFF\xFE"sv, "text/plain; charset=utf-16le"sv),
    exact("\xEF\xBB\xBF"sv, plain_text),
    // Images.
    exact("\0\0\1\0"sv, "image/x-icon"sv),
    exact("\0\0\2\0"sv, "image/x-icon"sv),
    exact("BM"sv, "image/bmp"sv),
    exact("GIF87a"sv, "image/gif"sv),
    exact("GIF89a"sv, "image/gif"sv),
    masked("RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"sv),
    exact("\x89PNG\r\n\x1A\n"sv, "image/png"sv),
    exact("\xFF\xD8\xFF"sv, "image/jpeg"sv),
    // Audio and video.
    masked("FORM\0\0\0\0AIFF"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/aiff"sv),
    exact("ID3"sv, "audio/mpeg"sv),
    exact("OggS\0"sv, "application/ogg"sv),
    exact("MThd\0\0\0\6"sv, "audio/midi"sv),
    masked("RIFF\0\0\0\0AVI "sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "video/avi"sv),
    masked("RIFF\0\0\0\0WAVE"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/wave"sv),
};

// Tried in order after the media algorithms.
constexpr signature trailing_signatures[] = {
    // Fonts.
    masked({eot_pattern.data(), eot_pattern.size()}, {eot_mask.data(), eot_mask.size()},
           "application/vnd.ms-fontobject"sv),
    exact("\0\1\0\0"sv, "font/ttf"sv),
    exact("OTTO"sv, "font/otf"sv),
    exact("ttcf"sv, "font/collection"sv),
    exact("wOFF"sv, "font/woff"sv),
    exact("wOF2"sv, "font/woff2"sv),
    // Archives.
    exact("\x1F\x8B\x08"sv, "application/x-gzip"sv),
    exact("PK\3\4"sv, "application/zip"sv),
    exact("Rar!\x1A\x07\0"sv, "application/x-rar-compressed"sv),
    exact("Rar!\x1A\x07\x01\0"sv, "application/x-rar-compressed"sv),
    // WebAssembly.
    exact("\0asm"sv, "application/wasm"sv),
};

// A mask must cover its pattern, and a pattern byte must survive its own mask (an upper-case
// letter under 0xDF), or the row could never match.
constexpr bool well_formed(std::span<const signature> table) {
    for (const auto& row : table) {
        if (!row.mask.empty() && row.mask.size() != row.pattern.size()) return false;
        for (std::size_t i = 0; i < row.mask.size(); ++i)
            if ((byte_at(row.pattern, i) & byte_at(row.mask, i)) != byte_at(row.pattern, i)) return false;
    }
    return true;
}
static_assert(well_formed(leading_signatures));
static_assert(well_formed(trailing_signatures));

constexpr bool is_whitespace_byte(std::uint8_t b) {
    return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

constexpr bool is_binary_byte(std::uint8_t b) {
    return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

bool matches(const signature& row, std::string_view data, std::size_t text_start) {
    const std::size_t at = row.skip_whitespace ? text_start : 0;
    const std::size_t needed = row.pattern.size() + (row.tag_terminated ? 1 : 0);
    if (data.size() - at < needed) return false;
    for (std::size_t i = 0; i < row.pattern.size(); ++i) {
        const std::uint8_t mask = row.mask.empty() ? 0xFF : byte_at(row.mask, i);
        if ((byte_at(data, at + i) & mask) != byte_at(row.pattern, i)) return false;
    }
    if (!row.tag_terminated) return true;
    const std::uint8_t next = byte_at(data, at + row.pattern.size());
    return next == 0x20 || next == 0x3E;
}

std::string_view first_match(std::span<const signature> table, std::string_view data,
                             std::size_t text_start) {
    for (const auto& row : table)
        if (matches(row, data, text_start)) return row.type;
    return {};
}

// An ISO base media file whose "ftyp" box names an "mp4" brand, major or compatible.
bool is_mp4(std::string_view data) {
    if (data.size() < 12) return false;
    std::uint32_t box_size = 0;
    for (std::size_t i = 0; i < 4; ++i) box_size = box_size << 8 | byte_at(data, i);
    if (data.size() < box_size || box_size % 4 != 0) return false;
    if (data.substr(4, 4) != "ftyp"sv) return false;
    if (data.substr(8, 3) == "mp4"sv) return true;
    // Bytes 12..15 are the major brand's version; compatible brands follow.
    for (std::size_t at = 16; at < box_size; at += 4)
        if (data.substr(at, 3) == "mp4"sv) return true;
    return false;
}

// Length of an EBML variable-size integer, told by its first byte's leading zero bits.
constexpr std::size_t vint_length(std::uint8_t first) {
    std::size_t length = 1;
    for (std::uint8_t mask = 0x80; length < 8 && (first & mask) == 0; mask >>= 1) ++length;
    return length;
}

// An EBML document whose DocType element (ID 0x4282), near the start, says "webm".
bool is_webm(std::string_view data) {
    if (!data.starts_with("\x1A\x45\xDF\xA3"sv)) return false;
    for (std::size_t at = 4; at + 1 < data.size() && at < 38; ++at) {
        if (byte_at(data, at) != 0x42 || byte_at(data, at + 1) != 0x82) continue;
        at += 2;
        if (at >= data.size()) return false;
        at += vint_length(byte_at(data, at));
        if (at + 4 >= data.size()) return false;
        // The value may be padded with leading zero bytes.
        std::size_t value = at;
        while (value < data.size() && data[value] == '\0') ++value;
        if (data.substr(value).starts_with("webm"sv)) return true;
    }
    return false;
}

// MPEG audio Layer III frame headers, by MPEG version (the header's two version bits).
constexpr std::uint32_t mpeg1_bitrates[16] = {0,      32000,  40000,  48000,  56000,  64000,  80000, 96000,
                                              112000, 128000, 160000, 192000, 224000, 256000, 320000, 0};
constexpr std::uint32_t mpeg2_bitrates[16] = {0,     8000,  16000, 24000,  32000,  40000,  48000,  56000,
                                              64000, 80000, 96000, 112000, 128000, 144000, 160000, 0};
constexpr std::uint32_t mpeg1_sample_rates[4] = {44100, 48000, 32000, 0};
enum : std::uint8_t { mpeg25 = 0, mpeg_reserved = 1, mpeg2 = 2, mpeg1 = 3 };

// The size in bytes of the Layer III frame whose header starts at `at`, or 0 when none does
// (a free-format frame, bitrate index 0, has no size to check and counts as none).
std::size_t mp3_frame_size(std::string_view data, std::size_t at) {
    if (data.size() < at + 4) return 0;
    const std::uint8_t b1 = byte_at(data, at + 1), b2 = byte_at(data, at + 2);
    if (byte_at(data, at) != 0xFF || (b1 & 0xE0) != 0xE0) return 0;
    const std::uint8_t version = (b1 >> 3) & 3, layer = (b1 >> 1) & 3;
    const std::uint8_t bitrate_index = b2 >> 4, rate_index = (b2 >> 2) & 3, padding = (b2 >> 1) & 1;
    if (version == mpeg_reserved || layer != 1 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3)
        return 0;
    const bool v1 = version == mpeg1;
    const std::uint32_t bitrate = (v1 ? mpeg1_bitrates : mpeg2_bitrates)[bitrate_index];
    const std::uint32_t sample_rate = mpeg1_sample_rates[rate_index] >> (v1 ? 0 : version == mpeg2 ? 1 : 2);
    return (v1 ? 144 : 72) * bitrate / sample_rate + padding;
}

// Two consecutive Layer III frames, the second where the first one's size says.
bool is_mp3_without_id3(std::string_view data) {
    const std::size_t first = mp3_frame_size(data, 0);
    return first != 0 && mp3_frame_size(data, first) != 0;
}

struct media_rule {
    bool (*test)(std::string_view);
    std::string_view type;
};
constexpr media_rule media_rules[] = {
    {is_mp4, "video/mp4"sv},
    {is_webm, "video/webm"sv},
    {is_mp3_without_id3, "audio/mpeg"sv},
};

}  // namespace

std::string_view detect_content_type(std::string_view data) {
    data = data.substr(0, sniff_length);
    std::size_t text_start = 0;
    while (text_start < data.size() && is_whitespace_byte(byte_at(data, text_start))) ++text_start;

    if (auto type = first_match(leading_signatures, data, text_start); !type.empty()) return type;
    for (const auto& rule : media_rules)
        if (rule.test(data)) return rule.type;
    if (auto type = first_match(trailing_signatures, data, text_start); !type.empty()) return type;

    for (char c : data)
        if (is_binary_byte(static_cast<std::uint8_t>(c))) return octet_stream;
    return plain_text;
}

}  // namespace vitrine::web
