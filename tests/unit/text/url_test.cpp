// Path cleaning, escaping and unescaping.
#include <gtest/gtest.h>

#include "web/text/url.hpp"

namespace vitrine::web {
namespace {

TEST(Url, CleanPath) {
    // A trailing slash survives only if the input ends in one: "/a/b/../" gives "/a/", while
    // "/a/b/.." gives "/a". A ".." at the root is dropped.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"", "/"},           {"/", "/"},           {"a", "/a"},           {"/a/b", "/a/b"},
        {"/a/b/", "/a/b/"},  {"//a//b", "/a/b"},   {"/a/./b", "/a/b"},    {"/a/../b", "/b"},
        {"/../../x", "/x"},  {"/a/b/..", "/a"},    {"/a/b/../", "/a/"},   {"/..", "/"},
        {"/./", "/"},        {"/a\\..\\b", "/a\\..\\b"},  // a backslash is an ordinary byte
        // Longer than a word, a pair at every place the eight-byte steps can split it.
        {"/static/bench/small.png", "/static/bench/small.png"},
        {"/static//bench", "/static/bench"},   {"/abcdef//gh/ij", "/abcdef/gh/ij"},
        {"/abcdefg//h/ijk", "/abcdefg/h/ijk"}, {"/abcdefghijklmn//", "/abcdefghijklmn/"},
        {"/abcdefghijklmno/.", "/abcdefghijklmno"}, {"/abcdef/../ghijkl", "/ghijkl"},
        {"/abcdefghijk/.hidden", "/abcdefghijk/.hidden"}, {"/abcdefghijk/..x/", "/abcdefghijk/..x/"},
        {"/abcdefghijk.png/x.", "/abcdefghijk.png/x."},
    };
    for (const auto& [in, out] : rows) {
        EXPECT_EQ(clean_path(in), out) << in;
        // The predicate has to agree with the cleaner: true exactly when cleaning would change
        // nothing. Cleaned output must then pass it too, so cleaning twice equals cleaning once.
        EXPECT_EQ(is_clean_path(in), in == out) << in;
        EXPECT_TRUE(is_clean_path(out)) << out;
    }
}

TEST(Url, Unescape) {
    // '+' stays a plus, since turning it into a space belongs to form encoding.
    EXPECT_EQ(unescape("/a%20b%2Fc+d"), "/a b/c+d");
    EXPECT_EQ(unescape("%e2%82%ac"), "\xe2\x82\xac");
    // The explicit length matters, as a "\0" literal would build an empty string.
    EXPECT_EQ(unescape("%00"), std::string(1, '\0'));
    for (const char* bad : {"%", "%4", "%zz", "a%g1"}) EXPECT_FALSE(unescape(bad)) << bad;
}

TEST(Url, EscapePath) {
    EXPECT_EQ(escape_path("/a b/c#d?e%f"), "/a%20b/c%23d%3Fe%25f");
    EXPECT_EQ(escape_path("/-_.~$&+,:;=@"), "/-_.~$&+,:;=@");
    EXPECT_EQ(escape_path("\xc3\xa9\r\n\""), "%C3%A9%0D%0A%22");
    // Without "./", a colon in the first segment would read as the end of a URL scheme. In "b/a:c"
    // a slash comes first, so no prefix is needed.
    EXPECT_EQ(escape_relative_path("a:b/"), "./a:b/");
    EXPECT_EQ(escape_relative_path("javascript:alert(1)"), "./javascript:alert%281%29");
    EXPECT_EQ(escape_relative_path("b/a:c"), "b/a:c");
    std::string href;
    append_escaped_href(href, "a:&copy;&b");
    EXPECT_EQ(href, "./a:%26copy;%26b") << "an href keeps no '&' to start a character reference";
}

TEST(Url, EscapesAppendToWhatIsThere) {
    for (const std::string path : {"", "a", "%", "a b", "c:d", "::", "x/y:z", "\xff/", "plain-name.png"}) {
        // The "<" must come through unescaped and must not sway the "./" decision, which depends
        // on the path alone.
        std::string out = "<";
        append_escaped_path(out, path);
        EXPECT_EQ(out, "<" + escape_path(path)) << path;
        out = "<";
        append_escaped_relative_path(out, path);
        EXPECT_EQ(out, "<" + escape_relative_path(path)) << path;
    }
}

}  // namespace
}  // namespace vitrine::web
