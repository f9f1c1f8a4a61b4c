// The static-file route over real sockets and a real folder: redirects, listings, errors,
// content, conditional and range requests, escape attempts, big and interrupted downloads.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "support/permissions.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "web/files/file_server.hpp"
#include "web/fs/file_context.hpp"
#include "web/text/http_date.hpp"
#include "web/text/url.hpp"

namespace {

namespace fs = std::filesystem;
namespace web = vitrine::web;
using vitrine::test::http_reply;
using vitrine::test::temp_dir;

// Checks the exact statuses, headers and bytes that a folder served below /static/ gives back. The
// fixture builds a fresh folder and server for each of its tests and sets the entries'
// modification times to one fixed second, so dates can be compared as text. Requests mostly travel
// over a socket through the fixture's get; a raw client covers downloads that break off, and some
// tests call a handler directly to see the path it gets or the pieces of its body. Entries a test
// adds later have the current time unless it stamps them itself. Tables of cases carry the
// expected values, and a trace names the row that failed.
constexpr std::time_t stamp = 1700000000;
const std::string stamp_date = web::format_http_date(stamp);
const std::string hello = "hello world\n";
const std::string secret = "top secret";
// 8 signature bytes and 36 characters make 44, so valid offsets run from 0 to 43; the range tests
// depend on this. The signature lets the type be recognised where the name has no extension.
const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + "0123456789abcdefghijklmnopqrstuvwxyz";

// Nanoseconds are zero because HTTP dates count whole seconds. A symbolic link is stamped itself
// and not its target, so even a link whose target is missing could be stamped.
void set_mtime(const fs::path& p, std::time_t t) {
    const timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// static/ below a temp folder that also holds a secret the route must never reach.
class StaticRoute : public ::testing::Test {
protected:
    // The members are built before this body runs, so the server is already up while the folder is
    // filled. That does no harm, as the first request is sent by a test after the constructor has
    // ended.
    StaticRoute() {
        tmp.write("secret.txt", secret);
        tmp.write("static/hello.txt", hello);
        tmp.write("static/a.png", png);
        tmp.write("static/image", png);  // no extension: the type is sniffed
        tmp.write("static/.hidden", "dot file");
        tmp.write("static/sub/b.txt", "b");
        tmp.write("static/site/index.html", "<p>index</p>");
        tmp.mkdir("static/a:b");
        tmp.mkdir("static/odd#name");
        // Names that need care in a link or in HTML: markup characters, both kinds of quote, a
        // colon, a hash and a space. "dir-x" is there for its sort position next to the folder
        // "dir".
        for (const char* name : {"<x>", "a&b", "c:d", "dir-x", "has#hash", "it's", "q\"t", "sp ace"})
            tmp.write(std::string("static/list/") + name, name);
        tmp.mkdir("static/list/dir");
        // The target is relative to the link's own folder, so this one points at list/dir.
        fs::create_symlink("dir", root / "list/ln");
        fs::create_symlink("hello.txt", root / "link.txt");
        // Comes after the last entry is made, because creating an entry gives its folder a new
        // modification time. Stamping an entry does not, so the order within the loop is free.
        for (const auto& e : fs::recursive_directory_iterator(root)) set_mtime(e.path(), stamp);
        // The iterator yields what lies below the root but not the root itself.
        set_mtime(root, stamp);
    }

    http_reply get(std::string_view path, std::string_view headers = "", std::string_view method = "GET") {
        return vitrine::test::get(srv.port(), path, headers, method);
    }

    temp_dir tmp;
    // The order of the members matters: root is computed from tmp, and srv from root. Destruction
    // runs the other way, so the server is gone before the folder it reads from.
    fs::path root = tmp.path() / "static";
    vitrine::test::test_server srv{web::strip_prefix("/static/", web::file_server(root.string()))};
};

// The Location is relative to the requested URL, so it stays right under whatever prefix the route
// has. A folder without its slash gains one, a file with a slash loses it, and index.html leads to
// its folder. "a:b/" is written "./a:b/", since a browser would read the part before the colon as
// a scheme. "index.html" directly below static/ does not exist, yet it redirects: the name
// decides, not the disk.
TEST_F(StaticRoute, RedirectsAreRelativeAndKeepTheQuery) {
    struct redirect_case {
        std::string path, location;
    };
    const std::vector<redirect_case> cases = {
        {"/static/sub", "sub/"},
        {"/static/sub?x=1&y", "sub/?x=1&y"},
        {"/static/sub?", "sub/"},
        {"/static/a:b", "./a:b/"},
        {"/static/odd%23name", "odd%23name/"},
        {"/static/hello.txt/", "../hello.txt"},
        {"/static/hello.txt/?q=1", "../hello.txt?q=1"},
        {"/static/list/sp%20ace/", "../sp%20ace"},
        {"/static/site/index.html", "./"},
        {"/static/index.html?a=b", "./?a=b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = get(c.path);
        EXPECT_EQ(r.status, 301);
        EXPECT_EQ(r.header("Location"), c.location);
        EXPECT_EQ(r.body, "");
    }
}

TEST_F(StaticRoute, ListingBytes) {
    // Entries are sorted by bare name and the slash is added afterwards: "dir/" stands before
    // "dir-x" although '-' sorts before '/'. The link "ln" has no slash, although it leads to a
    // folder. A name is percent-encoded in the href and HTML-escaped in the text, and "c:d" gets
    // "./" for the same reason as in the redirects.
    const std::string expected =
        "<!doctype html>\n"
        "<meta name=\"viewport\" content=\"width=device-width\">\n"
        "<pre>\n"
        "<a href=\"%3Cx%3E\">&lt;x&gt;</a>\n"
        "<a href=\"a%26b\">a&amp;b</a>\n"
        "<a href=\"./c:d\">c:d</a>\n"
        "<a href=\"dir/\">dir/</a>\n"
        "<a href=\"dir-x\">dir-x</a>\n"
        "<a href=\"has%23hash\">has#hash</a>\n"
        "<a href=\"it%27s\">it&#39;s</a>\n"
        "<a href=\"ln\">ln</a>\n"
        "<a href=\"q%22t\">q&#34;t</a>\n"
        "<a href=\"sp%20ace\">sp ace</a>\n"
        "</pre>\n";
    auto r = get("/static/list/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.header("Last-Modified"), stamp_date);
    EXPECT_EQ(r.body, expected);

    auto head = get("/static/list/", "", "HEAD");
    EXPECT_EQ(head.status, 200);
    // HEAD has to announce the length of the listing it leaves out, so the server cannot skip
    // working the listing out.
    EXPECT_EQ(head.header("Content-Length"), std::to_string(expected.size()));
    EXPECT_EQ(head.body, "");

    auto top = get("/static/");
    EXPECT_EQ(top.status, 200);
    // Names that begin with a dot are listed like others.
    EXPECT_NE(top.body.find("<a href=\".hidden\">.hidden</a>\n"), std::string::npos);
    EXPECT_NE(top.body.find("<a href=\"./a:b/\">a:b/</a>\n"), std::string::npos);
}

// Listings made at once on the disk pool share the memory of earlier ones: a large folder's
// and a small one's, asked for over and over from several clients, each stay exactly their own.
TEST_F(StaticRoute, ListingsAtOnceStayTheirOwn) {
    for (int i = 0; i < 3000; ++i) tmp.write("static/many/entry-with-a-longer-name-" + std::to_string(i), "");
    const std::vector<std::string> paths = {"/static/many/", "/static/list/"};
    std::vector<std::string> expected;
    for (const auto& p : paths) expected.push_back(get(p).body);
    // A line takes 16 bytes of markup and the name twice. With names of at least 26 characters
    // that is 68 bytes or more, and 3,000 lines give over 204,000 bytes against the 131,072 asked
    // for here.
    ASSERT_GT(expected[0].size(), 128u << 10) << "the large listing spans several of a scan's chunks";
    // The clients count mismatches and the test judges the sum after the joins, so a failure does
    // not print two large listings for each wrong answer.
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c)
        clients.emplace_back([&, c] {
            for (int i = 0; i < 20; ++i) {
                // Neighbouring clients start on different listings and each one alternates, so the
                // large and the small one are wanted at the same time throughout: client 0 asks
                // for 0, 1, 0 while client 1 asks for 1, 0, 1.
                const std::size_t which = std::size_t(c + i) % paths.size();
                if (get(paths[which]).body != expected[which]) ++wrong;
            }
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A browser decodes character references in an attribute before it resolves the URL, so an '&'
// in an href may turn into another character ("&copy" into U+00A9). Each link, read as a browser
// reads it, must open the file it names.
TEST_F(StaticRoute, ListingLinksOpenTheirFiles) {
    const std::vector<std::string> names = {"&copy.txt", "x&amp;y.txt", "&lt;", "&#38;", "a&b&c", "&", "sp &amp"};
    for (const auto& n : names) tmp.write("static/amp/" + n, n);
    auto page = get("/static/amp/");
    ASSERT_EQ(page.status, 200);
    std::vector<std::string> opened;
    for (auto at = page.body.find("<a href=\""); at != std::string::npos; at = page.body.find("<a href=\"", at + 1)) {
        // Nine is the length of the opening text up to and including the quote. The href ends at
        // the next quote, which is certain because a quote in a name is written as %22.
        const auto start = at + 9;
        const std::string href = page.body.substr(start, page.body.find('"', start) - start);
        SCOPED_TRACE(href);
        // With no '&' left in the href there is nothing for the browser to decode, so the raw text
        // can be requested as it stands.
        EXPECT_EQ(href.find('&'), std::string::npos);
        auto r = get("/static/amp/" + href);
        EXPECT_EQ(r.status, 200);
        opened.push_back(r.body);
    }
    std::vector<std::string> expected = names;
    // Files hold their own names, so the bodies in listing order must equal the names in byte
    // order. A link that is missing, doubled or leads to the wrong file breaks the equality.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(opened, expected);
    EXPECT_NE(page.body.find("<a href=\"%26copy.txt\">&amp;copy.txt</a>\n"), std::string::npos);
    EXPECT_NE(page.body.find("<a href=\"x%26amp;y.txt\">x&amp;amp;y.txt</a>\n"), std::string::npos);
}

// Content comes with a type, a length, the fixed date and an offer of ranges, but no ETag; the
// date is the one validator a client gets. HEAD must repeat the type and length of GET without the
// body.
TEST_F(StaticRoute, FilesAndIndexPages) {
    struct content_case {
        std::string path, type, body;
    };
    // The type comes from the extension, or from the content where there is none, as with "image"
    // and ".hidden". A link inside the folder is followed, and a folder with an index.html shows
    // that page in place of a listing.
    const std::vector<content_case> cases = {
        {"/static/hello.txt", "text/plain; charset=utf-8", hello},
        {"/static/a.png", "image/png", png},
        {"/static/image", "image/png", png},
        {"/static/.hidden", "text/plain; charset=utf-8", "dot file"},
        {"/static/link.txt", "text/plain; charset=utf-8", hello},
        {"/static/site/", "text/html; charset=utf-8", "<p>index</p>"},
        {"/static/list/it%27s", "text/plain; charset=utf-8", "it's"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = get(c.path);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), c.type);
        EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
        EXPECT_EQ(r.header("Last-Modified"), stamp_date);
        EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
        EXPECT_FALSE(r.header("ETag"));
        EXPECT_EQ(r.body, c.body);

        auto head = get(c.path, "", "HEAD");
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.header("Content-Length"), std::to_string(c.body.size()));
        EXPECT_EQ(head.header("Content-Type"), c.type);
        EXPECT_EQ(head.body, "");
    }
}

TEST_F(StaticRoute, ErrorAnswers) {
    ::mkfifo((root / "fifo").c_str(), 0644);
    // A link to itself: resolving it fails with an error that does not mean the name is absent,
    // hence the 500 where a missing file gets a 404.
    fs::create_symlink("loop", root / "loop");
    struct error_case {
        std::string path;
        int status;
        std::string body;
    };
    // In "/st%61tic/" the %61 decodes to 'a', so the decoded path has the prefix but the path as
    // sent has not, and the route refuses it.
    const std::vector<error_case> cases = {
        {"/static/missing", 404, "404 page not found\n"},
        {"/static/sub/missing/", 404, "404 page not found\n"},
        {"/static/hello.txt/more", 404, "404 page not found\n"},
        // A NUL must not cut the name short and open hello.txt.
        {"/static/hello.txt%00", 404, "404 page not found\n"},
        {"/static/hello.txt%00.png", 404, "404 page not found\n"},
        {"/static/sub%00/b.txt", 404, "404 page not found\n"},
        // Neither a file nor a folder: refused at once rather than waited on.
        {"/static/fifo", 404, "404 page not found\n"},
        {"/static/loop", 500, "500 Internal Server Error\n"},
        {"/st%61tic/hello.txt", 404, "404 page not found\n"},
        // Names too long for the file system name nothing that can exist.
        {"/static/" + std::string(256, 'n'), 404, "404 page not found\n"},
        {"/static/sub/" + std::string(300, 'n') + "/", 404, "404 page not found\n"},
        {"/static" + [] {
             // Each round adds 201 bytes, so the loop ends after 25 rounds at 5,025. Every single
             // name is short enough for the file system; it is the whole path that exceeds the
             // system's limit of 4,096.
             std::string deep;
             while (deep.size() < 5000) deep += "/" + std::string(200, 'd');
             return deep;
         }(),
         404, "404 page not found\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = get(c.path);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(r.body, c.body);
    }
}

// Headers set by an outer handler describe the file it hoped to send. On an error page they would
// be false, and a cache might keep the 404 under the file's rules, so the file server has to
// remove them.
TEST_F(StaticRoute, ErrorAnswersDropRepresentationHeaders) {
    auto inner = web::file_server(root.string());
    vitrine::test::test_server decorated([&](web::response& res, const web::request& req) {
        for (auto name : {"Cache-Control", "Content-Encoding", "Etag", "Last-Modified"}) res.set(name, "x");
        inner(res, req);
    });
    auto r = vitrine::test::get(decorated.port(), "/missing");
    EXPECT_EQ(r.status, 404);
    for (auto name : {"Cache-Control", "Content-Encoding", "Etag", "Last-Modified"})
        EXPECT_FALSE(r.header(name)) << name;
}

TEST_F(StaticRoute, PermissionRefusedIs403) {
    // Some accounts, such as root, may read files whatever their mode; for them the refusal cannot
    // be provoked.
    if (!vitrine::test::permissions_enforced()) GTEST_SKIP() << vitrine::test::permissions_not_enforced;
    tmp.write("static/closed.txt", "closed");
    tmp.mkdir("static/closed");
    fs::permissions(root / "closed.txt", fs::perms::none);
    // With just the execute bit the folder can be entered but not listed. The lookup of an index
    // page therefore works and finds none, and it is the listing that is refused.
    fs::permissions(root / "closed", fs::perms::owner_exec);
    for (auto path : {"/static/closed.txt", "/static/closed/"}) {
        auto r = get(path);
        EXPECT_EQ(r.status, 403) << path;
        EXPECT_EQ(r.body, "403 Forbidden\n") << path;
    }
    // Makes the folder readable again so that the clean-up of the temporary folder can look into
    // it.
    fs::permissions(root / "closed", fs::perms::owner_all);
}

// Dots, slashes and a backslash are sent both plain and percent-encoded, since a check made before
// decoding would miss the encoded ones. The secret lies directly beside static/, so a single step
// upward would be enough to reach it.
TEST_F(StaticRoute, NothingOutsideTheRootIsReached) {
    for (auto path : {"/static/../secret.txt", "/static/..%2fsecret.txt", "/static/%2e%2e/secret.txt",
                      "/static/sub/../../secret.txt", "/static//../secret.txt", "/static/..%5csecret.txt",
                      "/static/%2e%2e%2f%2e%2e%2fsecret.txt", "/static/sub/%2e%2e/%2e%2e/secret.txt"}) {
        auto r = get(path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.body.find(secret), std::string::npos) << path;
    }
}

TEST_F(StaticRoute, ConditionalRequests) {
    // One minute before the files' date, so for this date they count as modified.
    const auto old = web::format_http_date(stamp - 60);
    const auto since = "If-Modified-Since: " + stamp_date + "\r\n";
    struct conditional_case {
        std::string what, path, headers, method;
        int status;
    };
    // Without an entity-tag a quoted tag can match nothing: If-Match with one fails with 412, and
    // If-None-Match with one goes through to 200. The asterisk matches whatever exists, so
    // If-None-Match with it gives 304 for GET and 412 for POST. If-Modified-Since applies to GET
    // and HEAD alone, which is why the POST of a listing gets its 200.
    const std::vector<conditional_case> cases = {
        {"file not modified", "/static/hello.txt", since, "GET", 304},
        {"file modified", "/static/hello.txt", "If-Modified-Since: " + old + "\r\n", "GET", 200},
        {"index not modified", "/static/site/", since, "GET", 304},
        {"listing not modified", "/static/list/", since, "GET", 304},
        {"listing modified", "/static/list/", "If-Modified-Since: " + old + "\r\n", "HEAD", 200},
        {"listing, POST", "/static/list/", since, "POST", 200},
        {"if-match tag", "/static/hello.txt", "If-Match: \"x\"\r\n", "GET", 412},
        {"if-match any", "/static/hello.txt", "If-Match: *\r\n", "GET", 200},
        {"unmodified since old", "/static/hello.txt", "If-Unmodified-Since: " + old + "\r\n", "GET", 412},
        {"none-match any GET", "/static/hello.txt", "If-None-Match: *\r\n", "GET", 304},
        {"none-match any POST", "/static/hello.txt", "If-None-Match: *\r\n", "POST", 412},
        {"none-match tag", "/static/hello.txt", "If-None-Match: \"x\"\r\n", "GET", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = get(c.path, c.headers, c.method);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 304) {
            // A file's 304 keeps its validator, since it has no entity-tag to offer instead.
            if (!c.path.ends_with("/list/")) {
                EXPECT_EQ(r.header("Last-Modified"), stamp_date);
            }
            // A 304 stands for the copy the client already has, so a type or length here could
            // overwrite what was stored with that copy.
            EXPECT_FALSE(r.header("Content-Type"));
            EXPECT_FALSE(r.header("Content-Length"));
            EXPECT_EQ(r.body, "");
        }
        if (c.status == 412) {
            EXPECT_EQ(r.header("Content-Length"), "0");
            EXPECT_EQ(r.body, "");
        }
    }
}

// A file or folder dated ahead of the clock is told, and compared, as modified now: a client
// holding that future date must not get a 304, or a Range, for what may have changed since.
TEST_F(StaticRoute, FutureModificationTimeIsToldAsNow) {
    tmp.write("static/ahead/soon.txt", hello);
    // One day ahead, far enough that the clock cannot catch up during the test.
    const std::time_t future = std::time(nullptr) + 86400;
    set_mtime(root / "ahead/soon.txt", future);
    // The folder is stamped after the file was written into it, because that write set the
    // folder's time to the present.
    set_mtime(root / "ahead", future);
    const auto ahead = web::format_http_date(future);
    const std::string file = "/static/ahead/soon.txt", folder = "/static/ahead/";

    std::string told;  // the file's Last-Modified
    for (const auto& path : {file, folder}) {
        SCOPED_TRACE(path);
        // Taken before the request, this is the lower limit for the date told, and the reply's own
        // Date is the upper one. The limits allow for a second that passes in between.
        const std::time_t before = std::time(nullptr);
        auto r = get(path);
        EXPECT_EQ(r.status, 200);
        const auto last_modified = r.header("Last-Modified"), date = r.header("Date");
        ASSERT_TRUE(last_modified && date);
        const auto last_modified_time = web::parse_http_date(*last_modified), date_time = web::parse_http_date(*date);
        ASSERT_TRUE(last_modified_time && date_time);
        EXPECT_GE(*last_modified_time, before);
        EXPECT_LE(*last_modified_time, *date_time);
        if (path == file) told = *last_modified;
    }

    struct conditional_case {
        std::string what, path, headers;
        int status;
    };
    // The present is earlier than the file's date, so that date counts as later than the
    // modification and If-Unmodified-Since passes; an hour ago does not. If-Range gets the whole
    // file even with the date just told, because a time that moves with the clock cannot vouch for
    // unchanged bytes.
    const std::vector<conditional_case> cases = {
        {"file, modified-since its date", file, "If-Modified-Since: " + ahead + "\r\n", 200},
        {"listing, modified-since its date", folder, "If-Modified-Since: " + ahead + "\r\n", 200},
        {"file, unmodified-since its date", file, "If-Unmodified-Since: " + ahead + "\r\n", 200},
        {"file, unmodified-since an hour ago",
         file, "If-Unmodified-Since: " + web::format_http_date(std::time(nullptr) - 3600) + "\r\n", 412},
        {"file, if-range its date", file, "Range: bytes=0-3\r\nIf-Range: " + ahead + "\r\n", 200},
        {"file, if-range the date told", file, "Range: bytes=0-3\r\nIf-Range: " + told + "\r\n", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = get(c.path, c.headers);
        EXPECT_EQ(r.status, c.status);
        // The full text shows that the range was ignored. A folder's 200 is a listing, so it is
        // left out here.
        if (c.status == 200 && c.path == file) {
            EXPECT_EQ(r.body, hello);
        }
    }
}

TEST_F(StaticRoute, ByteRanges) {
    const std::string size = std::to_string(png.size());
    struct range_case {
        std::string what, headers, method;
        int status;
        std::string content_range, body;
    };
    // Offsets refer to the 44 bytes of png: the last five are 39 to 43, and a range from 44 starts
    // just past the end and gets a 416 with the size alone. Two full ranges would send 88 bytes,
    // more than the file, so the file goes out whole. Malformed ranges, other units and methods
    // besides GET and HEAD are treated as if no range had been asked for.
    const std::vector<range_case> cases = {
        {"first bytes", "Range: bytes=0-3\r\n", "GET", 206, "bytes 0-3/" + size, png.substr(0, 4)},
        {"suffix", "Range: bytes=-5\r\n", "GET", 206, "bytes 39-43/" + size, png.substr(39)},
        {"open end", "Range: bytes=40-\r\n", "GET", 206, "bytes 40-43/" + size, png.substr(40)},
        {"if-range date equal", "Range: bytes=0-3\r\nIf-Range: " + stamp_date + "\r\n", "GET", 206,
         "bytes 0-3/" + size, png.substr(0, 4)},
        {"if-range date differs", "Range: bytes=0-3\r\nIf-Range: " + web::format_http_date(stamp + 1) + "\r\n",
         "GET", 200, "", png},
        {"if-range etag", "Range: bytes=0-3\r\nIf-Range: \"abc\"\r\n", "GET", 200, "", png},
        {"unsatisfiable", "Range: bytes=44-\r\n", "GET", 416, "bytes */" + size,
         "invalid range: failed to overlap\n"},
        {"more than the file", "Range: bytes=0-,0-\r\n", "GET", 200, "", png},
        {"malformed", "Range: bytes=3-1\r\n", "GET", 200, "", png},
        {"other unit", "Range: lines=0-1\r\n", "GET", 200, "", png},
        {"not for POST", "Range: bytes=0-3\r\n", "POST", 200, "", png},
        {"HEAD", "Range: bytes=0-3\r\n", "HEAD", 206, "bytes 0-3/" + size, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = get("/static/a.png", c.headers, c.method);
        EXPECT_EQ(r.status, c.status);
        // An empty expectation stands for a header that is absent.
        EXPECT_EQ(r.header("Content-Range").value_or(""), c.content_range);
        EXPECT_EQ(r.body, c.body);
        if (c.status != 416) {
            EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
        }
        if (c.method == "HEAD") {
            // The length of the part, bytes 0 to 3, and not of the file.
            EXPECT_EQ(r.header("Content-Length"), "4");
        }
    }
}

// Splits a multipart/byteranges body back into its parts' headers and bytes.
struct part {
    std::string content_range, content_type, bytes;
};

// On a malformed body it reports a failure and returns the parts read so far, so the caller has to
// check how many it got.
std::vector<part> parse_multipart(const std::string& body, const std::string& boundary) {
    std::vector<part> parts;
    const std::string delimiter = "--" + boundary;
    std::size_t at = 0;
    // At the top of each round, at stands on a delimiter. After it come either "--" and the end of
    // the body, or a CRLF, the part's headers, an empty line and its bytes.
    for (;;) {
        if (body.compare(at, delimiter.size(), delimiter) != 0) {
            ADD_FAILURE() << "no delimiter at " << at;
            return parts;
        }
        at += delimiter.size();
        if (body.compare(at, 4, "--\r\n") == 0 && at + 4 == body.size()) return parts;
        if (body.compare(at, 2, "\r\n") != 0) {
            ADD_FAILURE() << "delimiter line not ended at " << at;
            return parts;
        }
        auto head_end = body.find("\r\n\r\n", at);
        // Should head_end be npos, this search finds nothing either, so one check below covers
        // both. The CRLF before a delimiter belongs to the delimiter and not to the part's bytes.
        auto next = body.find("\r\n" + delimiter, head_end);
        if (head_end == std::string::npos || next == std::string::npos) {
            ADD_FAILURE() << "unterminated part";
            return parts;
        }
        part p;
        // Starts behind the CRLF of the delimiter line and keeps the CRLF of the last header, so
        // the loop below finds a line end for every field.
        std::string head = body.substr(at + 2, head_end + 2 - (at + 2));
        for (std::size_t line = 0; line < head.size();) {
            auto eol = head.find("\r\n", line);
            auto field = head.substr(line, eol - line);
            // 15 and 14 are the lengths of the two field names with their colon and space.
            if (field.starts_with("Content-Range: ")) p.content_range = field.substr(15);
            if (field.starts_with("Content-Type: ")) p.content_type = field.substr(14);
            line = eol + 2;
        }
        p.bytes = body.substr(head_end + 4, next - (head_end + 4));
        parts.push_back(p);
        // Steps over the CRLF so that the next round starts on the delimiter itself.
        at = next + 2;
    }
}

TEST_F(StaticRoute, SeveralRangesAreMultipart) {
    const std::string size = std::to_string(png.size());
    // The three ranges add up to 2 + 4 + 3 = 9 bytes, less than the file, so they are served. The
    // last lies inside the second, 41 to 43 within 40 to 43; they are neither merged nor
    // reordered.
    auto r = get("/static/a.png", "Range: bytes=0-1, 40-, -3\r\n");
    ASSERT_EQ(r.status, 206);
    const std::string prefix = "multipart/byteranges; boundary=";
    auto type = std::string(r.header("Content-Type").value_or(""));
    ASSERT_TRUE(type.starts_with(prefix)) << type;
    const auto boundary = type.substr(prefix.size());
    EXPECT_EQ(boundary.size(), 60u);
    EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);
    // With several ranges each part names its own, and a single header for the whole reply would
    // be wrong.
    EXPECT_FALSE(r.header("Content-Range"));
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));

    auto parts = parse_multipart(r.body, boundary);
    ASSERT_EQ(parts.size(), 3u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"bytes 0-1/" + size, png.substr(0, 2)},
        {"bytes 40-43/" + size, png.substr(40)},
        {"bytes 41-43/" + size, png.substr(41)},
    };
    for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(parts[i].content_range, expected[i].first) << i;
        EXPECT_EQ(parts[i].content_type, "image/png") << i;
        EXPECT_EQ(parts[i].bytes, expected[i].second) << i;
    }

    // The boundary is part of the type, so two replies with different boundaries differ in this
    // header even though their ranges are not the same either.
    auto again = get("/static/a.png", "Range: bytes=0-1,40-\r\n");
    EXPECT_NE(again.header("Content-Type"), r.header("Content-Type"));  // a fresh boundary each time

    auto head = get("/static/a.png", "Range: bytes=0-1, 40-, -3\r\n", "HEAD");
    EXPECT_EQ(head.status, 206);
    // Lengths can be compared across replies although the boundaries differ, because the
    // boundary's length stays the same.
    EXPECT_EQ(head.header("Content-Length"), std::to_string(r.body.size()));
}

TEST(StripPrefix, HandsOnTheRest) {
    web::request seen;
    int calls = 0;
    // Copies the request it is given, since the caller's own is expected to have its full path
    // again once the call returns.
    auto h = web::strip_prefix("/static/", [&](web::response&, const web::request& req) {
        seen = req;
        ++calls;
    });
    struct strip_case {
        std::string path, raw_path;
        bool passes;
        std::string rest, raw_rest;
    };
    // When raw_path is set it must begin with the prefix as well, so "/st%61tic/" and "/static%2F"
    // are turned away although the decoded path fits. An empty raw_path leaves the decision to
    // path. "/static" lacks the prefix's final slash and does not match.
    const std::vector<strip_case> cases = {
        {"/static/a.png", "/static/a.png", true, "a.png", "a.png"},
        {"/static/a b.png", "/static/a%20b.png", true, "a b.png", "a%20b.png"},
        {"/static/", "/static/", true, "", ""},
        {"/static/a.png", "", true, "a.png", ""},
        {"/static/a.png", "/st%61tic/a.png", false, "", ""},
        {"/static/a.png", "/static%2Fa.png", false, "", ""},
        {"/other/a.png", "/other/a.png", false, "", ""},
        {"/static", "/static", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw_path);
        web::request req;
        req.method = "GET";
        req.path = c.path;
        req.raw_path = c.raw_path;
        req.query = "q=1";
        web::response res;
        calls = 0;
        h(res, req);
        // Holds for both outcomes: a handler that runs after this one, such as a logger, sees the
        // path as it came in.
        EXPECT_EQ(req.path, c.path);
        if (!c.passes) {
            EXPECT_EQ(calls, 0);
            EXPECT_EQ(res.status(), 404);
            ASSERT_EQ(res.body().size(), 1u);
            EXPECT_EQ(std::get<std::string>(res.body()[0]), "404 page not found\n");
            continue;
        }
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(seen.path, c.rest);
        EXPECT_EQ(seen.raw_path, c.raw_rest);
        EXPECT_EQ(seen.query, "q=1");
    }
}

// The file server below a prefix is given the rest of the path as a view; behind any other
// handler it finds the prefix taken off the request. Both must answer alike, whether the path
// is known to be clean or not.
TEST_F(StaticRoute, ThePathBelowAPrefixAnswersAsTheShortenedRequest) {
    const web::file_server serve(root.string());
    // Here strip_prefix can see that the next handler is a file_server. The lambda on the next
    // line hides that type, which forces the other way of handing on the path.
    const auto as_view = web::strip_prefix("/static/", serve);
    const auto shortened = web::strip_prefix("/static/", [&](web::response& res, const web::request& req) { serve(res, req); });
    // Puts status, headers and body into one string for comparison. A file piece is written as its
    // offset and length, so two answers are equal if they would send the same stretch of a file.
    auto wire = [](const web::response& res) {
        std::string out = std::to_string(res.status()) + "\n" + std::string(res.header_lines()) + "\n";
        for (const auto& piece : res.body()) {
            if (const auto* f = std::get_if<web::file_piece>(&piece))
                out += "[file " + std::to_string(f->offset) + "+" + std::to_string(f->length) + "]";
            else
                out += web::piece_bytes(piece);
        }
        return out;
    };
    for (std::string path : {"/static/", "/static/a.png", "/static/sub", "/static/sub/", "/static/sub/b.txt",
                             "/static/site/", "/static/site/index.html", "/static/hello.txt/", "/static/missing",
                             "/static/./a.png", "/static/sub//b.txt", "/static/sub/../a.png", "/static/../secret.txt",
                             "/static/sub/.."}) {
        for (bool known_clean : {false, true}) {
            // The flag is a promise by the caller that the path has no dot segments or doubled
            // slashes. A path such as "/static/./a.png" would break it, so it is tried with the
            // flag off only.
            if (known_clean && !web::is_clean_path(path)) continue;
            SCOPED_TRACE(path + (known_clean ? " (known clean)" : ""));
            web::request req;
            req.method = "GET";
            req.path = req.raw_path = path;
            req.query = "q=1";
            req.path_clean = known_clean;
            web::response by_view, by_copy;
            as_view(by_view, req);
            shortened(by_copy, req);
            EXPECT_EQ(wire(by_view), wire(by_copy));
            EXPECT_EQ(wire(by_view).find(secret), std::string::npos);
            // Both handlers received this same request one after the other, so it must be
            // unchanged for the comparison to mean anything.
            EXPECT_EQ(req.path, path);
            EXPECT_EQ(req.path_clean, known_clean);
        }
    }
}

// The way out through an exception is separate from a normal return. If the prefix stayed off,
// whoever catches the exception would see or log a shortened path.
TEST(StripPrefix, PutsThePrefixBackWhenTheNextHandlerThrows) {
    auto h = web::strip_prefix("/static/", [](web::response&, const web::request& req) {
        // Shows that the prefix was really taken off before the throw; otherwise the final checks
        // would pass without testing anything.
        EXPECT_EQ(req.path, "a b.png");
        throw std::runtime_error("failed");
    });
    web::request req;
    req.path = "/static/a b.png";
    req.raw_path = "/static/a%20b.png";
    web::response res;
    EXPECT_THROW(h(res, req), std::runtime_error);
    EXPECT_EQ(req.path, "/static/a b.png");
    EXPECT_EQ(req.raw_path, "/static/a%20b.png");
}

// File bodies are file pieces for the server to sendfile, never bytes read into memory; only a
// small file, or a short range, is read to leave with its head.
TEST_F(StaticRoute, BodiesAreFilePieces) {
    auto serve = web::file_server(root.string());
    // Twice the limit for small files, so the file as a whole and the range that leaves out its
    // first byte are both well above it.
    const std::string large(2 * web::small_file_bytes, 'L');
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // the first request.
    std::ofstream(root / "large.bin", std::ios::binary) << large;
    // Calls the handler without a server, so the body can be looked at as pieces before anything
    // is sent. An empty range means no Range header.
    auto ask = [&](std::string method, std::string range, std::string path = "/a.png") {
        web::request req;
        req.method = std::move(method);
        req.path = req.raw_path = std::move(path);
        if (!range.empty()) req.headers.push_back({"Range", std::move(range)});
        web::response res;
        serve(res, req);
        return res;
    };
    auto small = ask("GET", "");
    ASSERT_EQ(small.body().size(), 1u);
    EXPECT_EQ(web::piece_bytes(small.body()[0]), png);

    auto whole = ask("GET", "", "/large.bin");
    ASSERT_EQ(whole.body().size(), 1u);
    auto* piece = std::get_if<web::file_piece>(&whole.body()[0]);
    ASSERT_TRUE(piece);
    EXPECT_EQ(piece->offset, 0u);
    EXPECT_EQ(piece->length, large.size());

    // A short range is read too; a long one is a file piece.
    auto single = ask("GET", "bytes=5-9");
    ASSERT_EQ(single.body().size(), 1u);
    EXPECT_EQ(web::piece_bytes(single.body()[0]), png.substr(5, 5));
    auto short_of_large = ask("GET", "bytes=1-3", "/large.bin");
    ASSERT_EQ(short_of_large.body().size(), 1u);
    // The choice depends on the length of the range and not of the file: three bytes are read into
    // memory even from the large one.
    EXPECT_EQ(web::piece_bytes(short_of_large.body()[0]), "LLL");
    auto long_range = ask("GET", "bytes=1-", "/large.bin");
    ASSERT_EQ(long_range.body().size(), 1u);
    piece = std::get_if<web::file_piece>(&long_range.body()[0]);
    ASSERT_TRUE(piece);
    EXPECT_EQ(piece->offset, 1u);
    EXPECT_EQ(piece->length, large.size() - 1);

    auto multi = ask("GET", "bytes=0-1,5-9");
    // The five pieces are the first part's header, its bytes, the second part's header, its bytes
    // and the closing delimiter. The file pieces are therefore at 1 and 3, and they stay file
    // pieces although they hold just 2 and 5 bytes.
    ASSERT_EQ(multi.body().size(), 5u);
    EXPECT_TRUE(std::holds_alternative<web::file_piece>(multi.body()[1]));
    EXPECT_TRUE(std::holds_alternative<web::file_piece>(multi.body()[3]));
    EXPECT_FALSE(multi.has("Content-Length"));  // framing is the server's

    // HEAD is answered as GET; the server alone leaves the body out.
    for (auto range : {"", "bytes=5-9", "bytes=0-1,5-9"})
        EXPECT_EQ(ask("HEAD", range).content_length(), ask("GET", range).content_length()) << range;
}

// A raw client socket, for downloads that are cut short.
class raw_client {
public:
    // A constructor cannot be left with ASSERT, so a failed connection is recorded and fd_ stays
    // negative; the first send then fails as well.
    explicit raw_client(unsigned short port) : fd_(vitrine::test::connect_loopback(port)) {
        if (fd_ < 0) ADD_FAILURE() << "connect";
    }
    ~raw_client() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        // Marks the socket as closed, so the destructor does not close the same number again after
        // an explicit close, when it might already belong to another file.
        fd_ = -1;
    }
    void send(std::string_view bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    // Reads until the head is complete; returns it, leaving any body bytes in extra.
    std::string read_head(std::string& extra) {
        std::string in;
        char buf[4096];
        // The head may arrive in several pieces, so the search runs over everything received so
        // far. The loop also ends when the connection closes or times out, and the caller then
        // gets the incomplete text.
        while (in.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, std::size_t(n));
        }
        auto end = in.find("\r\n\r\n");
        if (end == std::string::npos) return in;
        extra = in.substr(end + 4);
        return in.substr(0, end + 4);
    }
    // Reads until the peer closes; false if it never does (the read timed out).
    bool read_to_end(std::uint64_t& count) {
        char buf[65536];
        for (;;) {
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n > 0) {
                // Adds to the caller's count, which may already include body bytes that came with
                // the head.
                count += std::uint64_t(n);
                continue;
            }
            // A reset counts as closing too, since the server may drop the connection with data
            // still unsent. A timeout leaves another errno and gives false.
            return n == 0 || errno == ECONNRESET;
        }
    }

private:
    int fd_;
};

// Large enough that a client which has stopped reading leaves much of the file unsent.
constexpr std::uint64_t big_size = 64ull << 20;

// Writes a file of pseudo-random bytes and returns their FNV-1a hash.
std::uint64_t write_big_file(const fs::path& p) {
    std::ofstream out(p, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    // A fixed start makes the content the same in each run. It must not be zero, because the
    // shifts and XORs below would then yield nothing but zeros.
    std::uint64_t x = 88172645463325252ull, hash = 14695981039346656037ull;
    // big_size is a multiple of the 1 MiB chunk, so 64 rounds write exactly that many bytes.
    for (std::uint64_t done = 0; done < big_size; done += chunk.size()) {
        for (auto& c : chunk) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            c = char(x);
            // The cast keeps a negative char from spreading its sign over the upper bits of the
            // hash. fnv1a does the same, and the two have to agree for the comparison in the
            // download test.
            hash = (hash ^ std::uint8_t(c)) * 1099511628211ull;
        }
        out.write(chunk.data(), std::streamsize(chunk.size()));
    }
    return hash;
}

std::uint64_t fnv1a(std::string_view s) {
    std::uint64_t hash = 14695981039346656037ull;
    for (char c : s) hash = (hash ^ std::uint8_t(c)) * 1099511628211ull;
    return hash;
}

TEST_F(StaticRoute, BigDownloadAndVanishingClients) {
    const auto hash = write_big_file(root / "big.bin");
    auto r = get("/static/big.bin");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(big_size));
    EXPECT_EQ(r.body.size(), big_size);
    // Comparing hashes finds a wrong or misplaced byte without keeping a second copy of 64 MiB or
    // printing it on failure.
    EXPECT_EQ(fnv1a(r.body), hash);

    // Each client leaves after the head, when its destructor closes the socket with most of the
    // body unsent. The server's next write then fails, and the request after the loop shows that
    // it survived this.
    for (int i = 0; i < 3; ++i) {
        raw_client c(srv.port());
        c.send("GET /static/big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string extra;
        EXPECT_TRUE(c.read_head(extra).starts_with("HTTP/1.1 200"));
    }
    EXPECT_EQ(get("/static/hello.txt").body, hello);
}

TEST_F(StaticRoute, ShrinkingFileClosesTheConnection) {
    write_big_file(root / "big.bin");
    raw_client c(srv.port());
    c.send("GET /static/big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string body;
    auto head = c.read_head(body);
    // The full length has been promised by now and cannot be taken back, so closing early is the
    // one way left to tell the client that the body is incomplete.
    ASSERT_NE(head.find("Content-Length: " + std::to_string(big_size) + "\r\n"), std::string::npos) << head;
    // The client has stopped reading after the head, so the server is held up with most of the 64
    // MiB unsent when the file shrinks to 1 MiB.
    fs::resize_file(root / "big.bin", 1 << 20);
    std::uint64_t received = body.size();
    // If the server kept the connection open, the client would wait for the missing bytes until
    // its read timed out, and this would be false.
    EXPECT_TRUE(c.read_to_end(received));
    EXPECT_LT(received, big_size);
    EXPECT_EQ(get("/static/hello.txt").body, hello);
}

}  // namespace
