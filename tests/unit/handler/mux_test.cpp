// The router's table: which handler a path reaches, and which paths are redirected where.
#include <gtest/gtest.h>

#include "web/handler/mux.hpp"
#include "web/text/url.hpp"

namespace vitrine::web {
namespace {

handler named(std::string name) {
    return [name](response& res, const request&) { res.write(name); };
}

mux site() {
    mux m;
    m.handle("/", named("index"));
    m.handle("/files", named("files"));
    m.handle("/ascii", named("ascii"));
    m.handle("/static/", named("static"));
    return m;
}

// A request as the server builds it from a target.
request make(std::string method, std::string_view target) {
    request r;
    r.method = std::move(method);
    r.target = std::string(target);
    auto q = target.find('?');
    r.raw_path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) {
        r.has_query = true;
        r.query = std::string(target.substr(q + 1));
    }
    r.path = unescape(r.raw_path).value();
    return r;
}

std::string body_of(const response& res) {
    std::string out;
    for (const auto& p : res.body()) out += std::get<std::string>(p);
    return out;
}

TEST(Mux, RoutesAndRedirects) {
    struct row {
        std::string target;
        int status;
        std::string expect;  // handler name, or the Location of a redirect
    };
    const std::vector<row> rows = {
        {"/", 200, "index"},
        {"/index", 200, "index"},
        {"/favicon.ico", 200, "index"},
        {"/files", 200, "files"},
        {"/files/", 200, "index"},
        {"/ascii", 200, "ascii"},
        {"/ascii/", 200, "index"},
        {"/static/", 200, "static"},
        {"/static/images/a.png", 200, "static"},
        {"/%66iles", 200, "files"},            // segments compare decoded
        {"/st%61tic/a.png", 200, "static"},     // the prefix check is the static route's
        {"/static%2Fa.png", 200, "index"},      // an escaped slash stays inside its segment
        {"/static", 301, "/static/"},
        {"/static?x=1", 301, "/static/?x=1"},
        {"//files", 301, "/files"},
        {"/static/../main", 301, "/main"},
        {"/static/%2e%2e/main", 301, "/main"},
        {"/a/./b?q", 301, "/a/b?q"},
        {"/files/..", 301, "/"},
        {"/x//y/", 301, "/x/y/"},
        {"/a%20b/../c%3Fd", 301, "/c%3Fd"},     // the location is escaped again
    };
    auto m = site();
    for (const auto& r : rows) {
        response res;
        m(res, make("GET", r.target));
        EXPECT_EQ(res.status(), r.status) << r.target;
        if (r.status == 301)
            EXPECT_EQ(res.get("Location"), r.expect) << r.target;
        else
            EXPECT_EQ(body_of(res), r.expect) << r.target;
    }
}

// Paths without escapes are matched as text while every pattern is plain; a pattern with an
// escape sends every request through the decoded segments. Both must pick alike.
TEST(Mux, TextAndSegmentMatchingAgree) {
    const std::vector<std::string> patterns = {"/", "/files", "/static/", "/static/images/", "/static/images",
                                               "/a/b/", "/a"};
    auto build = [&](bool with_escaped) {
        mux m;
        for (const auto& p : patterns) m.handle(p, named(p));
        if (with_escaped) m.handle("/%7Eunused", named("unused"));
        return m;
    };
    const auto text = build(false), segments = build(true);
    for (const char* target :
         {"/", "/files", "/files/", "/filesx", "/static", "/static/", "/static/x", "/static/images",
          "/static/images/", "/static/images/x.png", "/static/imagesx", "/a", "/a/", "/a/b", "/a/b/", "/a/b/c",
          "/b", "/static/images?x=1", "/a/b?q"}) {
        response a, b;
        text(a, make("GET", target));
        segments(b, make("GET", target));
        EXPECT_EQ(a.status(), b.status()) << target;
        EXPECT_EQ(a.get("Location"), b.get("Location")) << target;
        EXPECT_EQ(body_of(a), body_of(b)) << target;
    }
}

TEST(Mux, MethodsPlayNoPart) {
    auto m = site();
    for (const char* method : {"GET", "POST", "DELETE", "BREW"}) {
        response res;
        m(res, make(method, "/files"));
        EXPECT_EQ(body_of(res), "files") << method;
    }
}

TEST(Mux, NothingMatchesIsA404) {
    mux m;
    m.handle("/only", named("only"));
    response res;
    m(res, make("GET", "/other"));
    EXPECT_EQ(res.status(), 404);
    EXPECT_EQ(body_of(res), "404 page not found\n");
}

TEST(Mux, RedirectNoteOnlyForGetAndHead) {
    auto m = site();
    response get, post;
    m(get, make("GET", "/static"));
    m(post, make("POST", "/static"));
    EXPECT_EQ(body_of(get), "<a href=\"/static/\">Moved Permanently</a>.\n\n");
    EXPECT_EQ(post.status(), 301);
    EXPECT_TRUE(post.body().empty());
}

}  // namespace
}  // namespace vitrine::web
