// Our request parser against Beast's on the same bytes: the same verdict, or a reason why not.
#include <gtest/gtest.h>

#include "unit/http1/beast_oracle.hpp"

namespace vitrine::test {
namespace {

// The three pieces stop at different points. get lacks the blank line, so a row adds fields and
// then a CRLF; post is a whole head, so a row adds the chunked body; length_post stops before the
// number, so a row adds the value, the blank line and the body.
const std::string get = "GET /a HTTP/1.1\r\nHost: x\r\n";
const std::string post = "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string length_post = "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: ";

// The names are distinct, X-0, X-1 and so on, and each line brings its own CRLF, but the blank
// line that ends a head is left to the row.
std::string fields(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "X-" + std::to_string(i) + ": v\r\n";
    return out;
}

// Both read these alike, whole and cut anywhere.
TEST(ParserDifferential, AgreeOnTheseHeadsAndBodies) {
    // The row with a NUL gives the literal's length, as a conversion from a char pointer would
    // stop at the NUL: "X: a" is 4 bytes, the NUL and b make 6, two CRLFs make 10. In rows that
    // end in GET, those three bytes belong to the next request and have to be counted as unread by
    // both sides.
    const std::vector<std::pair<const char*, std::string>> rows = {
        {"plain", get + "\r\n"},
        {"whitespace around values", get + "X:  a b \t\r\nY:\r\n\r\n"},
        {"obs-text in a value and the target", "GET /\xC3\xA9 HTTP/1.1\r\nHost: x\r\nX: \xFF\r\n\r\n"},
        {"1.0 with keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive, x\r\n\r\n"},
        {"1.1 with close", get + "Connection: close\r\n\r\n"},
        {"1.2 served as 1.1", "GET / HTTP/1.2\r\nHost: x\r\n\r\n"},
        {"2.0", "GET / HTTP/2.0\r\nHost: x\r\n\r\n"},
        {"0.9 with a version", "GET / HTTP/0.9\r\n\r\n"},
        {"no version, whole head", "GET /x\r\n\r\n"},
        {"lower-case version", "GET / http/1.1\r\nHost: x\r\n\r\n"},
        {"two spaces", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"a separator in the method", "G(T / HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"a control in the target", "GET /\x01 HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"version with three digits", "GET / HTTP/1.11\r\nHost: x\r\n\r\n"},
        {"no colon", get + "X\r\n\r\n"},
        {"empty name", get + ": v\r\n\r\n"},
        {"space before the colon", get + "X : v\r\n\r\n"},
        {"NUL in a value", get + std::string("X: a\0b\r\n\r\n", 10)},
        {"DEL in a value", get + "X: a\x7F\r\n\r\n"},
        {"a bare CR in a value", get + "X: a\rb\r\n\r\n"},
        {"a bare LF line", get + "X: a\nY: b\r\n\r\n"},
        {"Connection not a list", get + "Connection: a b\r\n\r\n"},
        {"Proxy-Connection not a list", get + "Proxy-Connection: a;b\r\n\r\n"},
        {"Connection, empty elements", get + "Connection: ,, close ,\r\n\r\n"},
        {"a length", length_post + "3\r\n\r\nabcGET"},
        {"a length with leading zeros", length_post + "003\r\n\r\nabc"},
        {"a list of equal lengths", length_post + "3, 3\r\n\r\nabc"},
        {"two fields of equal lengths", length_post + "3\r\nContent-Length: 3\r\n\r\nabc"},
        {"lengths that differ", length_post + "3\r\nContent-Length: 4\r\n\r\nabcd"},
        {"a list of lengths that differ", length_post + "3, 4\r\n\r\nabcd"},
        {"an empty length", length_post + "\r\n\r\n"},
        {"a signed length", length_post + "+3\r\n\r\nabc"},
        {"a length past 64 bits", length_post + "18446744073709551616\r\n\r\n"},
        {"a length past the drain limit", length_post + "5000\r\n\r\nabc"},
        {"a length, part of the body", length_post + "10\r\n\r\nabc"},
        {"length then coding", length_post + "3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"coding then length", "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n"},
        {"coding on 1.0", "POST /p HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"gzip, chunked", "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"},
        {"chunked, then chunked ' again",
         "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked '\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"chunks", post + "5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\nGET"},
        {"upper-case hex, leading zeros", post + "000A\r\n0123456789\r\n000\r\n\r\n"},
        {"extensions", post + "5;a;b=c ; d = \"q\\\"x\"\r\nhello\r\n0;z\r\n\r\n"},
        {"an extension without a name", post + "5;\r\nhello\r\n0\r\n\r\n"},
        {"whitespace after an extension", post + "5;a \r\nhello\r\n0\r\n\r\n"},
        {"whitespace after the size", post + "5 \r\nhello\r\n0\r\n\r\n"},
        {"an extension value missing", post + "5;a=\r\nhello\r\n0\r\n\r\n"},
        {"no size", post + ";a\r\nhello\r\n0\r\n\r\n"},
        {"a size past 64 bits", post + "10000000000000000\r\n"},
        {"a size past the drain limit", post + "1000\r\n"},
        {"data not ended by CRLF", post + "5\r\nhelloXX0\r\n\r\n"},
        {"trailers", post + "0\r\nA: b\r\nC: d\r\n\r\nGET"},
        {"a length in the trailer", post + "0\r\nContent-Length: 3\r\n\r\n"},
        {"a coding in the trailer", post + "0\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"a malformed trailer", post + "0\r\nno colon\r\n\r\n"},
        {"a body not all come", post + "5\r\nhel"},
        {"a last chunk not all come", post + "0\r\n\r"},
        {"too many fields", get + fields(10) + "\r\n"},
        {"empty lines first", "\r\n\n" + get + "\r\n"},
        {"too many empty lines first", "\r\n\r\n\r\n\r\n" + get + "\r\n"},
        {"a long request line", "GET /" + std::string(300, 'p') + " HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"a long head", get + "X: " + std::string(1000, 'v') + "\r\n\r\n"},
    };
    oracle_limits limits;
    // The row with too many fields has Host and ten more, 11 against 8.
    limits.head.max_fields = 8;
    // The long request line is 5 + 300 + 9 = 314 bytes without its CRLF.
    limits.head.max_line = 256;
    // The long head comes to 26 + 1005 + 2 = 1033 bytes, its blank line included, just over the
    // limit.
    limits.head.max_head = 1024;
    // Four empty lines come before the request in the row that goes over this; the row that stays
    // under has two, one of them a bare LF.
    limits.head.max_empty_lines = 3;
    // Lengths are decimal and chunk sizes hexadecimal: the length 5000 is over as it stands, the
    // chunk size 1000 is over as 4096.
    limits.max_drain_bytes = 1000;
    for (const auto& [name, input] : rows) {
        // Beast's side runs once per row on the whole input; the cut concerns our session alone,
        // whose verdict must not depend on where its reads end.
        const verdict b = beast(input, limits);
        // One read with everything, then cuts after the first byte, in the middle and before the
        // last byte. In a row that ends with a CRLF the last of these splits it, so the session
        // meets a lone CR at the end of a read.
        for (std::size_t cut : {input.size(), std::size_t(1), input.size() / 2, input.size() - 1}) {
            const verdict o = ours(input, limits, cut);
            // The comparison takes in the fields, keep and unread besides the kind. Both verdicts
            // are printed in words because a failed bool would show neither.
            EXPECT_TRUE(o == b) << name << ", cut at " << cut << ": ours " << o.describe() << ", Beast " << b.describe();
        }
    }
}

// Where the two part on purpose, and why; each reason is one the fuzz target accepts.
TEST(ParserDifferential, DifferOnPurposeHere) {
    struct row {
        const char* name;
        std::string input;
        // Matched against the start of describe(), so "answer" stands for an answer with whatever
        // method and fields, while "refuse 400" fixes the status.
        std::string ours, beast;  // verdicts as described
        const char* why;          // a word of the reason given
    };
    // Where Beast's side waits and no earlier reason fits, why_they_differ() appends two CRLFs and
    // asks it again: the line "GET /x" alone then gives a refusal like ours, and the row is
    // explained as refused early.
    const std::vector<row> rows = {
        {"a coding without chunked", "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", "refuse 400",
         "refuse 501", "RFC 9112 section 6.3"},
        {"chunked, then gzip", "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", "refuse 400",
         "refuse 501", "RFC 9112 section 6.3"},
        {"a fold, then too many fields", get + "X: a\r\n b\r\n" + fields(10) + "\r\n", "refuse 400", "refuse 431",
         "folded"},
        {"a target with a space, version 2.0", "GET /a b HTTP/2.0\r\nHost: x\r\n\r\n", "refuse 400", "refuse 505",
         "last nine bytes"},
        {"a folded trailer", post + "0\r\nA: b\r\n c\r\n\r\n", "refuse 400", "answer", "folded trailer"},
        {"a control inside a quoted extension", post + "5;a=\"\x01\"\r\nhello\r\n0\r\n\r\n", "refuse 400", "answer",
         "quoted chunk extension"},
        {"a bare LF inside a quoted extension", post + "5;a=\"\n\"\r\nhello\r\n0\r\n\r\n", "refuse 400", "answer",
         "quoted chunk extension"},
        {"an unclosed quote", post + "5;a=\"x\r\nhello\r\n0\r\n\r\n", "refuse 400", "wait", "quoted chunk extension"},
        {"a bad request line, then too many lines of an unfinished head", "GET /x\r\n" + fields(10), "refuse 400",
         "refuse 431", "as soon as it is whole"},
        {"a bare LF in a size line past the drain limit", post + "6000\x05\n5;aGET", "refuse 400", "wait",
         "before the size is looked at"},
        {"an empty element before chunked", "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: , chunked\r\n\r\n0\r\n\r\n",
         "answer", "refuse 501", "empty elements"},
        {"not a list of codings", "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: a b, chunked\r\n\r\n0\r\n\r\n",
         "refuse 400", "refuse 501", "not a list of codings"},
        {"HTTP/0.9: the line alone", "GET /x\r\n", "refuse 400", "wait", "as soon as"},
        {"2.0: the line alone", "GET / HTTP/2.0\r\n", "refuse 505", "wait", "as soon as"},
        {"a bad trailer line, the trailer unfinished", post + "0\r\nno colon\r\n", "refuse 400", "wait", "as soon as"},
        {"chunk data not ended by CRLF, little after it", post + "5\r\nhelloX", "refuse 400", "wait", "as soon as"},
    };
    oracle_limits limits;
    // The other limits keep their defaults, among them the drain limit of 1000, which the row with
    // the chunk size 6000 depends on.
    limits.head.max_fields = 8;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // No cut is given, so our session gets the input in one read.
        const verdict o = ours(r.input, limits), b = beast(r.input, limits);
        EXPECT_TRUE(o.describe().starts_with(r.ours)) << o.describe();
        EXPECT_TRUE(b.describe().starts_with(r.beast)) << b.describe();
        // An empty reason holds no word to find, so this fails as well when the two sides agree or
        // part in a way that is not meant.
        EXPECT_NE(why_they_differ(r.input, limits, o, b).find(r.why), std::string::npos)
            << why_they_differ(r.input, limits, o, b);
    }
}

}  // namespace
}  // namespace vitrine::test
