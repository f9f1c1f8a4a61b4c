// The program's route table over real sockets: the two pages, and what happens without them.
#include <gtest/gtest.h>

#include "app.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace vitrine::test {
namespace {

// Neither page holds template tags, so what is served can be compared with the source byte for
// byte, and the differing titles show which page answered.
constexpr std::string_view images_page = "<!doctype html>\n<title>Images</title><p>gallery</p>\n";
constexpr std::string_view ascii_page = "<!doctype html>\n<title>ASCII</title><p>art</p>\n";

// A site folder with the given templates, the set loaded from it as start-up does.
class Pages : public ::testing::Test {
protected:
    // Each test calls this itself, after adding any files of its own. load_templates() is given no
    // path, so the files must be written and the working directory moved before it runs.
    void load(bool with_ascii, bool with_templates = true) {
        if (with_templates) {
            dir.write("templates/images.html", images_page);
            if (with_ascii) dir.write("templates/ascii.html", ascii_page);
        }
        dir.write("static/images/a.png", "\x89PNG\r\n\x1a\n");
        cwd.emplace(dir.path());
        load_templates();
        server.emplace(routes());
    }
    // The server stops first, while the templates and folder it was started with still exist.
    // templ is not a member of the fixture, so without the reset one test's set would still be
    // there in the next.
    void TearDown() override {
        server.reset();
        templ.reset();
        cwd.reset();
    }
    unsigned short port() const { return server->port(); }

    // Declared first, so destroyed last, after the server and the working directory that use it.
    temp_dir dir;
    std::optional<scoped_cwd> cwd;
    std::optional<test_server> server;
};

TEST_F(Pages, EveryPathNoOtherRouteTakesIsTheImagePage) {
    load(true);
    struct row {
        std::string method, path;
        std::string_view body;
    };
    // The match is exact: "/ascii" has its own page, but "/ascii/" falls through to the images, as
    // does "/files/".
    const std::vector<row> rows = {
        {"GET", "/", images_page},          {"GET", "/index", images_page},
        {"GET", "/files/", images_page},    {"GET", "/favicon.ico", images_page},
        {"POST", "/", images_page},         {"GET", "/ascii", ascii_page},
        {"GET", "/ascii/", images_page},    {"GET", "/a/b/c?q=1", images_page},
    };
    for (const auto& r : rows) {
        auto reply = get(port(), r.path, "", r.method);
        EXPECT_EQ(reply.status, 200) << r.method << " " << r.path;
        EXPECT_EQ(reply.body, r.body) << r.method << " " << r.path;
        EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8") << r.path;
    }
    // HEAD announces the length GET would send, with no body.
    auto head = get(port(), "/", "", "HEAD");
    EXPECT_EQ(head.header("Content-Length"), std::to_string(images_page.size()));
    EXPECT_EQ(head.body, "");
}

TEST_F(Pages, AMissingPageIsAnErrorAndTheOtherStillWorks) {
    load(false);
    auto ascii = get(port(), "/ascii");
    EXPECT_EQ(ascii.status, 500);
    EXPECT_EQ(ascii.body, "page \"ascii.html\" is not available\n");
    EXPECT_EQ(ascii.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(get(port(), "/").body, images_page);
}

TEST_F(Pages, WithoutTemplatesOnlyThePagesFail) {
    load(false, false);
    EXPECT_FALSE(templ.has_value());
    EXPECT_EQ(get(port(), "/").status, 500);
    EXPECT_EQ(get(port(), "/ascii").status, 500);
    EXPECT_EQ(get(port(), "/files").status, 200);
    EXPECT_EQ(get(port(), "/static/images/a.png").header("Content-Type"), "image/png");
}

TEST_F(Pages, ATemplateThatDoesNotParseLeavesNoSet) {
    // Written before load() so that the set includes it. The valid images.html is lost too, hence
    // the 500 for "/".
    dir.write("templates/broken.html", "{% block x %}never closed");
    load(true);
    EXPECT_FALSE(templ.has_value());
    EXPECT_EQ(get(port(), "/").status, 500);
}

}  // namespace
}  // namespace vitrine::test
