// A request or response reused for the next one keeps nothing of the one before.
#include <gtest/gtest.h>

#include <memory>

#include "web/handler/request.hpp"
#include "web/handler/response.hpp"

namespace vitrine::web {
namespace {

TEST(Reuse, AResetRequestEqualsAFreshOneAndKeepsItsStorage) {
    request req;
    req.method = "POST";
    req.target = "/a-long-enough-target?token=SECRET-OF-ANOTHER";
    req.path = "/a-long-enough-target-path";
    req.raw_path = "/a-long-enough-target-raw-path";
    req.query = "token=SECRET-OF-ANOTHER";
    req.has_query = true;
    req.version = 10;
    req.headers = {{"Host", "x"}, {"Range", "bytes=0-1"}};
    // The target is longer than the buffer a usual std::string keeps inside itself, so data()
    // points to heap memory, and the same address after reset() means that the allocation was
    // kept. A short string would pass this without any allocation being reused.
    const char* target_storage = req.target.data();
    req.reset();
    EXPECT_EQ(req, request{});
    EXPECT_EQ(req.target.data(), target_storage);  // the storage stays for the next request
}

TEST(Reuse, AResetResponseEqualsAFreshOneAndKeepsItsStorage) {
    response res;
    res.set_status(206);
    res.set("Content-Type", "text/plain");
    res.add("Date", "Mon, 21 Dec 2026 02:51:00 GMT");
    res.add("Connection", "keep-alive");
    res.write("body");
    res.write_shared(std::make_shared<const std::string>("shared"));
    res.set_content_length(3);
    res.close_connection = true;
    const char* lines_storage = res.header_lines().data();
    res.reset();
    EXPECT_EQ(res, response{});
    EXPECT_FALSE(res.has_date());
    EXPECT_FALSE(res.has_framing_header());
    // A header is set again before the comparison, so the equal address shows that the next
    // response's lines go into the buffer of the last one rather than into a new one.
    res.set("Content-Type", "text/plain");
    EXPECT_EQ(res.header_lines().data(), lines_storage);
}

}  // namespace
}  // namespace vitrine::web
