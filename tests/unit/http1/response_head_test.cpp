// serialize_head: whatever bytes a handler puts in a header, it reaches the wire on one line.
#include "web/http1/response_head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vitrine::web::response;
using vitrine::web::http1::serialize_head;

// The value's line as serialized, without its name and line ending.
std::string value_on_wire(const std::string& value) {
    response res;
    res.set("X", value);
    std::string head;
    serialize_head(head, res, {});
    const auto start = head.find("\r\nX: ") + 5;
    return head.substr(start, head.find("\r\n", start) - start);
}

// Every length the word-at-a-time check splits differently, each bad byte at every position,
// among fillers just above CR and in the upper half, where a careless check would look wrong.
TEST(SerializeHead, OnlyCrLfAndNulAreReplacedWhereverTheyStand) {
    for (const char filler : {'a', '\x0e', '\x80', '\xff'}) {
        for (std::size_t length = 1; length <= 20; ++length) {
            const std::string clean(length, filler);
            ASSERT_EQ(value_on_wire(clean), clean);
            for (std::size_t at = 0; at < length; ++at) {
                for (const char bad : {'\r', '\n', '\0'}) {
                    std::string value = clean, want = clean;
                    value[at] = bad;
                    want[at] = ' ';
                    ASSERT_EQ(value_on_wire(value), want) << int(filler) << " " << length << " " << at << " " << int(bad);
                }
                // Low bytes that cannot break a line stay as they are.
                for (const char kept : {'\x01', '\t', '\x0b', '\x0c'}) {
                    std::string value = clean;
                    value[at] = kept;
                    ASSERT_EQ(value_on_wire(value), value);
                }
            }
        }
    }
}

struct op {
    char what;  // 's' set, 'a' add, 'e' erase
    std::string name, value;
};

std::string head_after(const std::vector<op>& ops, int status = 200, bool keep_alive = true) {
    response res;
    res.set_status(status);
    res.write("abc");
    for (const auto& o : ops) {
        if (o.what == 's') res.set(o.name, o.value);
        if (o.what == 'a') res.add(o.name, o.value);
        if (o.what == 'e') res.erase(o.name);
    }
    std::string head = "kept|";  // what the head is appended to stays
    serialize_head(head, res, {keep_alive, 11, "DATE"});
    return head;
}

// Headers replaced, erased from the middle and added again keep their order and their bytes;
// framing headers a handler set never reach the wire; a Date it set replaces the server's.
TEST(SerializeHead, HeadersAsSetErasedAndAddedInOrder) {
    const struct {
        std::vector<op> ops;
        int status;
        bool keep_alive;
        std::string want;
    } cases[] = {
        {{}, 200, true, "kept|HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 3\r\n\r\n"},
        {{{'s', "A", "1"}, {'s', "Bb", "22"}, {'s', "a", "3"}}, 200, true,
         "kept|HTTP/1.1 200 OK\r\nBb: 22\r\na: 3\r\nDate: DATE\r\nContent-Length: 3\r\n\r\n"},
        {{{'a', "X", "1"}, {'a', "Y", "2"}, {'a', "x", "3"}, {'e', "X", ""}, {'a', "Z", "4"}}, 404, false,
         "kept|HTTP/1.1 404 Not Found\r\nY: 2\r\nZ: 4\r\nDate: DATE\r\nContent-Length: 3\r\nConnection: close\r\n\r\n"},
        {{{'s', "Content-Length", "99"}, {'s', "A", "1"}, {'s', "connection", "x"}, {'a', "Transfer-Encoding", "chunked"}},
         200, true, "kept|HTTP/1.1 200 OK\r\nA: 1\r\nDate: DATE\r\nContent-Length: 3\r\n\r\n"},
        {{{'s', "date", "Then"}, {'s', "A", "1"}}, 304, true, "kept|HTTP/1.1 304 Not Modified\r\ndate: Then\r\nA: 1\r\n\r\n"},
        {{{'s', "Date", "Then"}, {'e', "DATE", ""}, {'s', "Content-Length", "1"}, {'e', "content-length", ""}}, 200, true,
         "kept|HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 3\r\n\r\n"},
        // Longer than the room first made: the lines grow, and an erase moves what follows.
        {{{'a', "L", std::string(300, 'x')}, {'a', "M", std::string(300, 'y')}, {'e', "l", ""}, {'a', "N", "1"}}, 200,
         true, "kept|HTTP/1.1 200 OK\r\nM: " + std::string(300, 'y') + "\r\nN: 1\r\nDate: DATE\r\nContent-Length: 3\r\n\r\n"},
        {{{'s', "A", "1"}}, 298, true, "kept|HTTP/1.1 298 Status\r\nA: 1\r\nDate: DATE\r\nContent-Length: 3\r\n\r\n"},
        {{{'s', "A", "1"}}, 416, true,
         "kept|HTTP/1.1 416 Range Not Satisfiable\r\nA: 1\r\nDate: DATE\r\nContent-Length: 3\r\n\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(head_after(c.ops, c.status, c.keep_alive), c.want) << c.want;
}

TEST(Response, GetSeesTheLatestValueOfAnyCase) {
    response res;
    res.add("Vary", "a");
    res.add("Cache-Control", "no-cache");
    res.add("vary", "b");
    EXPECT_EQ(res.get("VARY"), "a");
    res.set("Vary", "c");
    EXPECT_EQ(res.get("vary"), "c");
    EXPECT_EQ(res.get("Cache-Control"), "no-cache");
    EXPECT_EQ(res.header_count(), 2u);
    res.erase("cache-control");
    EXPECT_FALSE(res.has("Cache-Control"));
    EXPECT_EQ(res.header_lines(), "Vary: c\r\n");
}

}  // namespace
