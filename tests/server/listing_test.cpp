// Folder listings of the file server, called in-process: the page byte for byte against one
// composed from another way of reading the folder, for awkward names and a folder larger than
// one read; names that are not UTF-8.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "support/body_text.hpp"
#include "support/temp_dir.hpp"
#include "web/files/file_server.hpp"
#include "web/text/url.hpp"
#include "web/text/utf8.hpp"

namespace {

namespace fs = std::filesystem;
namespace web = vitrine::web;
using vitrine::test::body_text;
using vitrine::test::temp_dir;

std::string html_escaped(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// The page line by line from std::filesystem: sorted by the bare name, "/" after a real folder,
// a name's stray bytes shown as U+FFFD.
std::string reference_listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string out = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& n : names) {
        const std::string shown = fs::is_directory(fs::symlink_status(dir / n)) ? n + "/" : n;
        std::string href = web::escape_relative_path(shown);
        for (auto at = href.find('&'); at != std::string::npos; at = href.find('&', at)) href.replace(at, 1, "%26");
        out += "<a href=\"" + href + "\">" + html_escaped(web::utf8::replace_invalid(shown)) +
               "</a>\n";
    }
    return out + "</pre>\n";
}

web::response list(const fs::path& root, const std::string& path) {
    web::request req;
    req.method = "GET";
    req.target = req.path = req.raw_path = path;
    web::response res;
    web::file_server(root.string())(res, req);
    return res;
}

TEST(Listing, SameAsComposedFromAnotherReading) {
    temp_dir tmp;
    const fs::path root = tmp.path();
    const std::vector<std::string> awkward = {
        "<x>", "a&b", "c:d", "::", "it's", "q\"t", "sp ace", "has#hash", "50%", "\xFF\xC3", "\u00E9", "\x01",
        "a?b", "back\\slash", "tab\tname", ".hidden", std::string(250, 'n'), "B", "a",
    };
    for (const auto& n : awkward) tmp.write("few/" + n, "x");
    for (const auto& n : {"sub", "e:f", "x y"}) tmp.mkdir("few/" + std::string(n));
    fs::create_directory_symlink("sub", root / "few/link-to-folder");
    fs::create_symlink("missing", root / "few/broken");
    for (int i = 0; i < 4000; ++i) tmp.write("many/IMG_" + std::to_string(i * 7919 % 4000) + ".JPG", "");
    for (int i = 0; i < 50; ++i) tmp.mkdir("many/IMG_dir" + std::to_string(i));

    for (const char* folder : {"few", "many"}) {
        const auto res = list(root, std::string("/") + folder + "/");
        EXPECT_EQ(res.status(), 200) << folder;
        EXPECT_EQ(body_text(res), reference_listing(root / folder)) << folder;
    }
}

// The page says UTF-8: the href keeps a name's bytes, escaped, so the link opens the file, and
// the text shows each ill-formed piece as one U+FFFD, as a browser's decoder reads it.
TEST(Listing, NamesThatAreNotUtf8) {
    struct name_case {
        std::string name, href, text;
    };
    const std::vector<name_case> cases = {
        {"\xE9", "%E9", "\uFFFD"},
        {"caf\xC3\xA9", "caf%C3%A9", "caf\u00E9"},
        {"\xE2\x82\xAC \xF0\x9F\x98\x80", "%E2%82%AC%20%F0%9F%98%80", "\u20AC \U0001F600"},
        {"a\xE9<b>&", "a%E9%3Cb%3E%26", "a\uFFFD&lt;b&gt;&amp;"},
        // A character cut short is one replacement, however many of its bytes are there.
        {"\xE2\x82", "%E2%82", "\uFFFD"},
        {"\xF0\x9F\x98.txt", "%F0%9F%98.txt", "\uFFFD.txt"},
        {"\xE2\x82\xE2\x82\xAC", "%E2%82%E2%82%AC", "\uFFFD\u20AC"},
        // Bytes no character can start with: one each.
        {"\xC0\xAF", "%C0%AF", "\uFFFD\uFFFD"},
        {"\xED\xA0\x80", "%ED%A0%80", "\uFFFD\uFFFD\uFFFD"},
        {"\xF4\x90\x80\x80", "%F4%90%80%80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"\xFF\xC3", "%FF%C3", "\uFFFD\uFFFD"},
    };
    temp_dir tmp;
    for (const auto& c : cases) tmp.write("odd/" + c.name, "x");
    tmp.mkdir("odd/\xE9-dir");

    const auto res = list(tmp.path(), "/odd/");
    ASSERT_EQ(res.status(), 200);
    const std::string page = body_text(res);
    EXPECT_EQ(web::utf8::valid_prefix(page), page.size());
    for (const auto& c : cases)
        EXPECT_NE(page.find("<a href=\"" + c.href + "\">" + c.text + "</a>\n"), std::string::npos)
            << testing::PrintToString(c.name);
    EXPECT_NE(page.find("<a href=\"%E9-dir/\">\uFFFD-dir/</a>\n"), std::string::npos);
}

}  // namespace
