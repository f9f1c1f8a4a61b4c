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
    const char* target_storage = req.target.data();
    req.reset();
    EXPECT_EQ(req, request{});
    EXPECT_EQ(req.target.data(), target_storage);  // the storage stays for the next request
}

TEST(Reuse, AResetResponseEqualsAFreshOne) {
    response res;
    res.set_status(206);
    res.set("Content-Type", "text/plain");
    res.write("body");
    res.write_shared(std::make_shared<const std::string>("shared"));
    res.set_content_length(3);
    res.close_connection = true;
    res.reset();
    const response fresh;
    EXPECT_EQ(res.status(), fresh.status());
    EXPECT_TRUE(res.headers().empty());
    EXPECT_TRUE(res.body().empty());
    EXPECT_EQ(res.content_length(), 0u);
    EXPECT_FALSE(res.close_connection);
}

}  // namespace
}  // namespace vitrine::web
