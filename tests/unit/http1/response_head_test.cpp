// serialize_head: whatever bytes a handler puts in a header, it reaches the wire on one line.
#include "web/http1/response_head.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using vitrine::web::response;
using vitrine::web::serialize_head;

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

}  // namespace
