// The JSON writer: string escaping byte for byte, and commas between members and elements.
#include "web/text/json.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

using vitrine::web::append_json_string;
using vitrine::web::json_writer;

std::string json_quoted(std::string_view s) {
    std::string out;
    append_json_string(out, s);
    return out;
}

struct escape_case {
    std::string input;
    std::string expected;  // without the surrounding quotes
};

TEST(JsonString, Escapes) {
    const escape_case cases[] = {
        {"", ""},
        {"static/images/a.png", "static/images/a.png"},
        {"a b#c?d%e'f", "a b#c?d%e'f"},
        {"/ is not escaped", "/ is not escaped"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"C:\\dir", "C:\\\\dir"},
        {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
        {std::string("\0", 1), "\\u0000"},
        {"\x01\x1a\x1b\x1f", "\\u0001\\u001a\\u001b\\u001f"},
        {"\x0b", "\\u000b"},
        {"\x20\x7f", " \x7f"},
        {"a<b>&c.png", "a\\u003cb\\u003e\\u0026c.png"},
        {"</script>", "\\u003c/script\\u003e"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json_quoted(c.input), '"' + c.expected + '"') << testing::PrintToString(c.input);
}

TEST(JsonString, NonAsciiAndInvalidUtf8) {
    const escape_case cases[] = {
        // Valid UTF-8 of every length is copied.
        {"caf\u00E9", "caf\u00E9"},
        {"\u20AC \u65E5\u672C", "\u20AC \u65E5\u672C"},
        {"\U0001F600", "\U0001F600"},
        {"\U0010FFFF", "\U0010FFFF"},
        {"\uFFFD", "\uFFFD"},
        {"\u2027\u202A", "\u2027\u202A"},
        // Line and paragraph separators.
        {"a\u2028b\u2029c", "a\\u2028b\\u2029c"},
        // Bytes that cannot start a sequence.
        {"\x80", "\\ufffd"},
        {"\xBF\x80", "\\ufffd\\ufffd"},
        {"\xFE\xFF", "\\ufffd\\ufffd"},
        {"\xF5\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // past U+10FFFF by its lead byte
        // Overlong forms: every byte is stray.
        {"\xC0\xAF", "\\ufffd\\ufffd"},
        {"\xC1\xBF", "\\ufffd\\ufffd"},
        {"\xE0\x80\xAF", "\\ufffd\\ufffd\\ufffd"},
        {"\xE0\x9F\xBF", "\\ufffd\\ufffd\\ufffd"},
        {"\xF0\x8F\xBF\xBF", "\\ufffd\\ufffd\\ufffd\\ufffd"},
        // Smallest valid values after the overlong ranges.
        {"\xC2\x80", "\xC2\x80"},
        {"\xE0\xA0\x80", "\xE0\xA0\x80"},
        {"\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},
        // Surrogates encoded as UTF-8, and the code points around them.
        {"\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},
        {"\xED\xBF\xBF", "\\ufffd\\ufffd\\ufffd"},
        {"\xED\x9F\xBF", "\xED\x9F\xBF"},
        {"\xEE\x80\x80", "\xEE\x80\x80"},
        // Past U+10FFFF with a valid lead byte.
        {"\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
        // Truncated sequences, at the end and before other text.
        {"\xC3", "\\ufffd"},
        {"\xE2\x82", "\\ufffd\\ufffd"},
        {"\xF0\x9F\x98", "\\ufffd\\ufffd\\ufffd"},
        {"\xE2\x82z", "\\ufffd\\ufffdz"},
        {"\xE2<", "\\ufffd\\u003c"},
        {"\xC3\xC3\xA9", "\\ufffd\xC3\xA9"},  // a new lead byte ends the broken sequence
        {"\xF0\x9F\xE2\x82\xAC", "\\ufffd\\ufffd\xE2\x82\xAC"},
        {"a\xFF\"b", "a\\ufffd\\\"b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json_quoted(c.input), '"' + c.expected + '"') << testing::PrintToString(c.input);
}

// Long plain runs are checked eight bytes at a time: every byte value at every place of such a
// word must still be found and written as it is alone.
TEST(JsonString, EveryByteAtEveryPlaceOfALongString) {
    for (int b = 0; b < 256; ++b) {
        const std::string alone = json_quoted(std::string(1, static_cast<char>(b)));
        const std::string escaped = alone.substr(1, alone.size() - 2);
        for (std::size_t at = 0; at < 24; ++at) {
            std::string s(24, 'a');
            s[at] = static_cast<char>(b);
            const std::string expected = '"' + std::string(at, 'a') + escaped + std::string(23 - at, 'a') + '"';
            ASSERT_EQ(json_quoted(s), expected) << "byte " << b << " at " << at;
        }
    }
}

TEST(JsonString, AppendsToWhatIsThere) {
    std::string out = "x=";
    append_json_string(out, "y");
    EXPECT_EQ(out, "x=\"y\"");
}

// The catalogue escapes a folder's path once and writes every entry after it: the pieces must
// give what the joined string gives, with stray bytes on either side of the join.
TEST(JsonWriter, PrefixedStringIsTheJoinedString) {
    const std::pair<std::string, std::string> cases[] = {
        {"static/images/", "a.png"},
        {"static/images/", ""},
        {"static/\xC3/", "\xA9"},
        {"static/\xE2\x82/", "\xAC<"},
        {"static/\xE2\x80\xA8/", "\xE2\x80\xA9\t\"&"},
        {"static/\"q\"\x01/", "\xFF\xFE"},
        {"static/caf\u00E9/", "\U0001F600.txt"},
    };
    for (const auto& [prefix, value] : cases) {
        std::string escaped, pieces, joined;
        vitrine::web::append_json_escaped(escaped, prefix);
        json_writer(pieces).begin_array().string(escaped, value).string(escaped, value).end_array();
        json_writer(joined).begin_array().string(prefix + value).string(prefix + value).end_array();
        EXPECT_EQ(pieces, joined) << testing::PrintToString(prefix + value);
    }
}

TEST(JsonWriter, CommasAndNesting) {
    struct writer_case {
        const char* name;
        void (*write)(json_writer&);
        std::string expected;
    };
    const writer_case cases[] = {
        {"empty object", [](json_writer& j) { j.begin_object().end_object(); }, "{}"},
        {"empty array", [](json_writer& j) { j.begin_array().end_array(); }, "[]"},
        {"members",
         [](json_writer& j) { j.begin_object().key("a").integer(1).key("b").string("x").end_object(); },
         R"({"a":1,"b":"x"})"},
        {"elements", [](json_writer& j) { j.begin_array().string("a").string("b").integer(-3).end_array(); },
         R"(["a","b",-3])"},
        {"empty arrays as members",
         [](json_writer& j) {
             j.begin_object().key("A").begin_array().end_array().key("B").begin_array().end_array().end_object();
         },
         R"({"A":[],"B":[]})"},
        {"objects in an array",
         [](json_writer& j) {
             j.begin_array();
             j.begin_object().key("N").string("p").end_object();
             j.begin_object().end_object();
             j.begin_object().key("N").string("q").key("F").integer(12).end_object();
             j.end_array();
         },
         R"([{"N":"p"},{},{"N":"q","F":12}])"},
        {"arrays in arrays",
         [](json_writer& j) {
             j.begin_array().begin_array().end_array().begin_array().integer(0).end_array().string("").end_array();
         },
         R"([[],[0],""])"},
        {"keys are escaped", [](json_writer& j) { j.begin_object().key("<k>").integer(0).end_object(); },
         R"({"\u003ck\u003e":0})"},
        {"integer limits",
         [](json_writer& j) {
             j.begin_array()
                 .integer(std::numeric_limits<std::int64_t>::min())
                 .integer(std::numeric_limits<std::int64_t>::max())
                 .end_array();
         },
         "[-9223372036854775808,9223372036854775807]"},
    };
    for (const auto& c : cases) {
        std::string out;
        json_writer j(out);
        c.write(j);
        EXPECT_EQ(out, c.expected) << c.name;
    }
}

}  // namespace
