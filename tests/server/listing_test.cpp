// Folder listings of the file server, called in-process: the page byte for byte against one
// composed from another way of reading the folder, for awkward names and a folder larger than
// one read.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "support/body_text.hpp"
#include "support/temp_dir.hpp"
#include "web/file_server.hpp"
#include "web/url.hpp"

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

// The page line by line from std::filesystem: sorted by the bare name, "/" after a real folder.
std::string reference_listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string out = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& n : names) {
        const std::string shown = fs::is_directory(fs::symlink_status(dir / n)) ? n + "/" : n;
        out += "<a href=\"" + web::escape_relative_path(shown) + "\">" + html_escaped(shown) + "</a>\n";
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

}  // namespace
