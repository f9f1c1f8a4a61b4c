// detect_content_type: the signature tables, whitespace and tag-terminator rules, text versus
// binary, and the 512-byte window.
#include "web/text/sniff.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::literals;
using vitrine::web::detect_content_type;

constexpr auto html = "text/html; charset=utf-8"sv;
constexpr auto xml = "text/xml; charset=utf-8"sv;
constexpr auto text = "text/plain; charset=utf-8"sv;
constexpr auto binary = "application/octet-stream"sv;

struct sniff_case {
    std::string input;
    std::string_view type;
};

void expect_types(const std::vector<sniff_case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        EXPECT_EQ(detect_content_type(c.input), c.type);
    }
}

// A header whose layer III frame (MPEG-1, 128 kbit/s, 44.1 kHz, no padding) is 417 bytes long.
const std::string mp3_frame_header = "\xFF\xFB\x90\x00"s;

std::string mp3_frames(std::string_view second_header) {
    return mp3_frame_header + std::string(413, '\0') + std::string(second_header);
}

TEST(DetectContentType, OneRowPerSignature) {
    expect_types({
        {"<!DOCTYPE HTML><html>", html},
        {"<html><body>", html},
        {"<HEAD>", html},
        {"<script>alert(1)</script>", html},
        {"<iframe src=x>", html},
        {"<h1>Title</h1>", html},
        {"<div class=a>", html},
        {"<font size=2>", html},
        {"<table>", html},
        {"<a href=\"x\">", html},
        {"<style>", html},
        {"<title>", html},
        {"<b>bold</b>", html},
        {"<body>", html},
        {"<br>", html},
        {"<p>para", html},
        {"<!-- note -->", html},
        {"<?xml version=\"1.0\"?>", xml},
        {"%PDF-1.7\n", "application/pdf"},
        {"%!PS-Adobe-3.0\n", "application/postscript"},
        {"\xFE\xFF\0h"s, "text/plain; charset=utf-16be"},
        {"\xFF\xFEh\0"s, "text/plain; charset=utf-16le"},
        {"\xEF\xBB\xBFhello", text},
        {"\0\0\1\0\1\0\x10\x10"s, "image/x-icon"},
        {"\0\0\2\0\1\0\x10\x10"s, "image/x-icon"},
        {"BM\x36\x04\0\0"s, "image/bmp"},
        {"GIF87a\1\0"s, "image/gif"},
        {"GIF89a\1\0"s, "image/gif"},
        {"RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
        {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
        {"\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
        {"FORM\0\0\x10\0AIFFCOMM"s, "audio/aiff"},
        {"ID3\4\0\0\0\0"s, "audio/mpeg"},
        {"OggS\0\2\0\0"s, "application/ogg"},
        {"MThd\0\0\0\6\0\1"s, "audio/midi"},
        {"RIFF\0\x10\0\0AVI LIST"s, "video/avi"},
        {"RIFF\x24\x08\0\0WAVEfmt "s, "audio/wave"},
        {"\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom"s, "video/mp4"},
        {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\xF7\x81\x01\x42\xF2\x81\x04\x42\xF3\x81\x08"
         "\x42\x82\x84webm\x42\x87\x81\x02"s,
         "video/webm"},
        {mp3_frames(mp3_frame_header), "audio/mpeg"},
        {std::string(34, '\0') + "LP\1\0", "application/vnd.ms-fontobject"},
        {"\0\1\0\0\0\x0E\0\x80"s, "font/ttf"},
        {"OTTO\0\x0A\0\x80"s, "font/otf"},
        {"ttcf\0\1\0\0"s, "font/collection"},
        {"wOFF\0\1\0\0"s, "font/woff"},
        {"wOF2\0\1\0\0"s, "font/woff2"},
        {"\x1F\x8B\x08\0\0\0\0\0"s, "application/x-gzip"},
        {"PK\3\4\x14\0\0\0"s, "application/zip"},
        {"Rar!\x1A\x07\0\xCF"s, "application/x-rar-compressed"},
        {"Rar!\x1A\x07\x01\0\x33"s, "application/x-rar-compressed"},
        {"\0asm\1\0\0\0"s, "application/wasm"},
    });
}

TEST(DetectContentType, MediaAlgorithmsLookInsideTheHeader) {
    expect_types({
        // "mp4" among the compatible brands, after the major brand's version.
        {"\0\0\0\x18" "ftypisom\0\0\2\0isommp41"s, "video/mp4"},
        // The box claims more bytes than there are, or a size that is not a multiple of 4.
        {"\0\0\0\x40" "ftypmp42\0\0\0\0mp42isom"s, binary},
        {"\0\0\0\x17" "ftypmp42\0\0\0\0mp42iso"s, binary},
        // A QuickTime file: "ftyp" with no mp4 brand.
        {"\0\0\0\x14" "ftypqt  \0\0\0\0qt  "s, binary},
        // Matroska that is not WebM.
        {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x88matroska\x42\x87\x81\x02"s, binary},
        // An EBML signature alone.
        {"\x1A\x45\xDF\xA3"s, binary},
        // One frame header with no second frame where its size says.
        {mp3_frames("\0\0\0\0"s), binary},
        // Layer II frames (layer bits 10) are not taken for MP3.
        {"\xFF\xFD\x90\x00"s + std::string(413, '\0') + "\xFF\xFD\x90\x00"s, binary},
    });
}

TEST(DetectContentType, LeadingWhitespaceOnlyBeforeMarkup) {
    expect_types({
        {" \t\n\r\x0C<html>", html},
        {"\n\n<!-- x -->", html},
        {"   <?xml version=\"1.0\"?>", xml},
        // Vertical tab is not whitespace here (and is a binary byte).
        {"\x0B<html>", binary},
        // Only the markup rows skip whitespace.
        {" %PDF-1.4", text},
        {" GIF89a", text},
        {"\n\xEF\xBB\xBFx", text},
        // A byte order mark is not whitespace: what follows it is text.
        {"\xEF\xBB\xBF<html>", text},
        {" \t\r\n", text},
    });
}

TEST(DetectContentType, TagNeedsTerminator) {
    expect_types({
        {"<HTMLX", text},
        {"<html", text},
        {"<html ", html},
        {"<html>", html},
        {"<html\n", text},
        {"<br/>", text},
        {"<a", text},
        {"<a>", html},
        {"<abbr>", text},
        {"<bx", text},
        {"<h2>", text},
        {"<!DOCTYPE htmlx>", text},
        {"<!DOCTYPEHTML>", text},
        {"<!doctype HtMl ", html},
        {"<TaBlE>", html},
        // A comment opener needs nothing after it.
        {"<!--", html},
        {"<!---->", html},
        {"<!-", text},
        // The XML declaration is matched exactly, without case folding.
        {"<?XML version=\"1.0\"?>", text},
        {"<?xml", xml},
    });
}

TEST(DetectContentType, TextVersusBinaryBytes) {
    expect_types({
        {"", text},
        {"plain words", text},
        {"caf\xC3\xA9 na\xC3\xAFve", text},
        {"x\x7F\x80\xFF", text},
        {"x\x09\x0A\x0C\x0D\x1B\x20", text},
        {"x\x08"s, binary},
        {"x\x0B"s, binary},
        {"x\x0E"s, binary},
        {"x\x1A"s, binary},
        {"x\x1C"s, binary},
        {"x\x1F"s, binary},
        {"x\0"s, binary},
    });
}

TEST(DetectContentType, OnlyTheFirst512BytesCount) {
    expect_types({
        {std::string(600, 'a') + '\0', text},
        {std::string(511, 'a') + '\0', binary},
        {std::string(512, 'a') + '\x01', text},
        // Whitespace that fills the window leaves no markup to see.
        {std::string(512, ' ') + "<html>", text},
        {std::string(509, ' ') + "<b>", html},
        {std::string(510, ' ') + "<b>", text},
        // A 1044-byte frame (320 kbit/s): its successor lies outside the window.
        {"\xFF\xFB\xE0\x00"s + std::string(1040, '\0') + "\xFF\xFB\xE0\x00"s, binary},
    });
}

}  // namespace
