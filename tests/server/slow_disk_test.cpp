// A slow disk under the server: a FUSE folder whose every read waits. What is cached is
// answered while cold downloads and a cold catalogue wait for the disk; downloads share a loop;
// a stop drains them. Bounds are generous: order of events is asserted, not speed.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "file_handlers.hpp"
#include "support/slow_fs.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "web/files/file_server.hpp"
#include "web/fs/file_io.hpp"
#include "web/handler/mux.hpp"

namespace vitrine::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr std::size_t big_size = 8 << 20;
const std::string small_text = "small and cached\n";

// A sparse file: its pages cost the backing folder nothing.
void write_sparse(const fs::path& p, std::size_t size) {
    std::ofstream(p, std::ios::binary).put('x');
    fs::resize_file(p, size);
}

// backing/ holds the site; mnt/ shows it through the slow file system.
class SlowDisk : public ::testing::Test {
protected:
    void mount(std::chrono::microseconds delay, bool keep_cache = true, std::chrono::microseconds open_close = {}) {
        tmp.mkdir("mnt");
        slow = std::make_unique<slow_fs>(tmp.path() / "backing", tmp.path() / "mnt",
                                         slow_fs::options{delay, keep_cache, false, open_close});
        if (!slow->mounted()) GTEST_SKIP() << "slow file system not mounted: " << slow->why_not();
    }
    void SetUp() override {
        tmp.write("backing/small.txt", small_text);
        for (int i = 0; i < 4; ++i) write_sparse(tmp.path() / "backing" / ("big" + std::to_string(i) + ".bin"), big_size);
    }
    void TearDown() override { slow.reset(); }
    std::string root() const { return (tmp.path() / "mnt").string(); }

    temp_dir tmp;
    std::unique_ptr<slow_fs> slow;
};

// A download on its own thread: when it ended and how many bytes it got.
struct download {
    std::atomic<bool> done{false};
    std::atomic<std::size_t> bytes{0};
    std::thread thread;

    download(unsigned short port, std::string path) {
        thread = std::thread([this, port, path] {
            const int fd = connect_loopback(port);
            const std::string req = "GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
            if (fd >= 0 && ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
                char buf[1 << 16];
                for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) bytes += std::size_t(n);
            }
            if (fd >= 0) ::close(fd);
            done = true;
        });
    }
    ~download() { thread.join(); }
};

bool any_done(const std::vector<std::unique_ptr<download>>& ds) {
    for (auto& d : ds)
        if (d->done) return true;
    return false;
}

TEST_F(SlowDisk, CachedFileAnsweredWhileColdDownloadsRun) {
    mount(20ms);
    web::server_options o;
    o.threads = 1;  // everyone on one loop
    test_server srv(web::file_server(root()), o);
    ASSERT_EQ(get(srv.port(), "/small.txt").body, small_text);  // now cached

    std::vector<std::unique_ptr<download>> downloads;
    for (int i = 0; i < 4; ++i) downloads.push_back(std::make_unique<download>(srv.port(), "/big" + std::to_string(i) + ".bin"));
    std::this_thread::sleep_for(100ms);  // the downloads are waiting for the disk
    for (int i = 0; i < 3; ++i) {
        const auto r = get(srv.port(), "/small.txt");
        EXPECT_EQ(r.body, small_text);
        EXPECT_FALSE(any_done(downloads)) << "the cached file waited for a cold download to end";
    }
    downloads.clear();
}

// When the first of four cold downloads on one loop ends, each other one is well under way:
// none waited for another's disk.
TEST_F(SlowDisk, ColdDownloadsShareALoop) {
    mount(5ms);
    web::server_options o;
    o.threads = 1;
    test_server srv(web::file_server(root()), o);
    std::vector<std::unique_ptr<download>> downloads;
    for (int i = 0; i < 4; ++i) downloads.push_back(std::make_unique<download>(srv.port(), "/big" + std::to_string(i) + ".bin"));
    while (!any_done(downloads)) std::this_thread::sleep_for(1ms);
    for (auto& d : downloads) EXPECT_GT(d->bytes.load(), big_size / 4) << "a download waited for another";
    downloads.clear();
}

// The catalogue of a cold folder of 3,000 names waits for the disk on the pool; a cached file
// asked for meanwhile on the same loop is answered before it.
TEST_F(SlowDisk, ColdCatalogueDoesNotHoldACachedFile) {
    for (int i = 0; i < 3000; ++i) tmp.write("backing/static/images/picture-" + std::to_string(100000 + i) + ".jpg", "");
    tmp.write("backing/static/small.txt", small_text);
    mount(20ms);
    web::mux routes;
    routes.handle("/files", file_handler);
    routes.handle("/static/", web::strip_prefix("/static", web::file_server(root() + "/static")));
    scoped_cwd cwd(root());
    web::server_options o;
    o.threads = 1;
    test_server srv([&routes](web::response& res, const web::request& req) { routes(res, req); }, o);
    ASSERT_EQ(get(srv.port(), "/static/small.txt").body, small_text);

    std::atomic<bool> listed{false};
    std::string catalogue;
    std::thread scan([&] {
        catalogue = get(srv.port(), "/files").body;
        listed = true;
    });
    std::this_thread::sleep_for(50ms);  // the scan is waiting for the disk
    EXPECT_EQ(get(srv.port(), "/static/small.txt").body, small_text);
    EXPECT_FALSE(listed) << "the cached file waited for the cold catalogue";
    scan.join();
    EXPECT_NE(catalogue.find("\"static/images/picture-102999.jpg\""), std::string::npos);
}

// A graceful stop while cold downloads run lets them finish, whole, then ends.
TEST_F(SlowDisk, StopDrainsColdDownloads) {
    mount(5ms);
    web::server_options o;
    o.threads = 1;
    web::server server(web::file_server(root()), o);
    ASSERT_FALSE(server.listen("127.0.0.1:0"));
    std::thread run([&] { server.run(); });
    std::vector<std::unique_ptr<download>> downloads;
    for (int i = 0; i < 2; ++i) downloads.push_back(std::make_unique<download>(server.port(), "/big" + std::to_string(i) + ".bin"));
    while (downloads[0]->bytes == 0 || downloads[1]->bytes == 0) std::this_thread::sleep_for(1ms);
    server.stop_gracefully();
    run.join();
    for (auto& d : downloads) {
        d->thread.join();
        EXPECT_GT(d->bytes.load(), big_size) << "cut by the stop";
        EXPECT_LT(d->bytes.load(), big_size + 1000);
        d->thread = std::thread([] {});
    }
}

// The server's open descriptors: the slow file system's own files of the backing folder,
// opened in this process too, are not counted.
std::size_t open_descriptors() {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it)
        n += fs::read_symlink(it->path(), ec).string().find("/backing/") == std::string::npos;
    return n;
}

// A connection that asks for path and, when told, goes away with a reset.
struct asker {
    int fd;
    asker(unsigned short port, const std::string& path) : fd(connect_loopback(port)) {
        const std::string req = "GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n";
        if (fd >= 0) (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    }
    void reset() {
        const struct ::linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fd);
        fd = -1;
    }
    ~asker() {
        if (fd >= 0) ::close(fd);
    }
};

// A page the server makes in memory, beside the site's files.
web::handler with_page(const std::string& root) {
    auto files = web::file_server(root);
    return [files](web::response& res, const web::request& req) {
        if (req.path == "/page") return res.write("made in memory");
        files(res, req);
    };
}

// A read under way is not a cached page: while the first request for a cold file waits for
// the disk, a second one for the same file waits on the pool too, and a page is answered.
TEST_F(SlowDisk, APageBeingReadIsNotCached) {
    tmp.write("backing/cold.txt", std::string(16 << 10, 'c'));
    mount(1500ms);
    web::server_options o;
    o.threads = 1;
    test_server srv(with_page(root()), o);
    std::vector<std::unique_ptr<download>> downloads;
    downloads.push_back(std::make_unique<download>(srv.port(), "/cold.txt"));
    std::this_thread::sleep_for(300ms);
    downloads.push_back(std::make_unique<download>(srv.port(), "/cold.txt"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(get(srv.port(), "/page").body, "made in memory");
    EXPECT_FALSE(any_done(downloads)) << "the page waited for a read under way";
    downloads.clear();
}

int refuse_residency(void*, std::size_t, unsigned char*) {
    errno = EPERM;
    return -1;
}

// Where the residency call is refused (a system-call filter), a file whose head and tail alone
// are cached is sent from the pool, never read by the loop: a cached file asked for meanwhile
// on the same loop does not wait for the middle's reads.
TEST_F(SlowDisk, WhereResidencyCannotBeKnownTheBytesAreCold) {
    write_sparse(tmp.path() / "backing/video.bin", 2 << 20);
    mount(100ms);
    web::server_options o;
    o.threads = 1;
    test_server srv(with_page(root()), o);
    ASSERT_EQ(get(srv.port(), "/video.bin", "Range: bytes=0-65535\r\n").status, 206);
    ASSERT_EQ(get(srv.port(), "/video.bin", "Range: bytes=-65536\r\n").status, 206);
    ASSERT_EQ(get(srv.port(), "/small.txt").body, small_text);
    const auto before = web::set_mincore_call(&refuse_residency);
    std::vector<std::unique_ptr<download>> downloads;
    downloads.push_back(std::make_unique<download>(srv.port(), "/video.bin"));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(get(srv.port(), "/small.txt").body, small_text);
    EXPECT_FALSE(any_done(downloads)) << "the loop read the cold middle itself";
    downloads.clear();
    web::set_mincore_call(before);
}

// On a file system whose opens and closes wait (a network's, a FUSE daemon's), neither the open
// nor the last close of a file is made on the loop: a page is answered while they wait.
TEST_F(SlowDisk, OpensAndClosesThatWaitLeaveTheLoop) {
    mount(0ms, true, 1s);
    web::server_options o;
    o.threads = 1;
    test_server srv(with_page(root()), o);
    std::vector<std::unique_ptr<download>> downloads;
    downloads.push_back(std::make_unique<download>(srv.port(), "/small.txt"));
    std::this_thread::sleep_for(200ms);  // its open waits
    EXPECT_EQ(get(srv.port(), "/page").body, "made in memory");
    EXPECT_FALSE(any_done(downloads)) << "the page waited for an open";
    while (!downloads[0]->done) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(downloads[0]->bytes.load() > small_text.size(), true);
    // The file is let go once its answer has gone: its close waits now.
    const auto asked = steady::now();
    EXPECT_EQ(get(srv.port(), "/page").body, "made in memory");
    EXPECT_LT(steady::now() - asked, 500ms) << "the page waited for a close";
    while (slow->closes() == 0) std::this_thread::sleep_for(1ms);
}

// A flood of cold requests on a file system whose opens go to the pool: a cached file's open
// does not queue behind the flood's reads, and it is answered while they wait.
TEST_F(SlowDisk, ACachedFileIsAnsweredDuringAColdFlood) {
    constexpr int cold = 300;
    for (int i = 0; i < cold; ++i) tmp.write("backing/f" + std::to_string(i) + ".txt", "cold " + std::to_string(i));
    mount(400ms);
    web::server_options o;
    o.threads = 1;
    test_server srv(with_page(root()), o);
    ASSERT_EQ(get(srv.port(), "/small.txt").body, small_text);
    std::vector<std::unique_ptr<asker>> flood;
    for (int i = 0; i < cold; ++i) flood.push_back(std::make_unique<asker>(srv.port(), "/f" + std::to_string(i) + ".txt"));
    for (int i = 0; i < 5; ++i) {
        const auto asked = steady::now();
        EXPECT_EQ(get(srv.port(), "/small.txt").body, small_text);
        EXPECT_LT(steady::now() - asked, 300ms) << "the cached file waited behind the flood";
        std::this_thread::sleep_for(50ms);
    }
}

// Clients that go away while their cold files wait for the pool: the queued jobs are dropped
// with their descriptors at once, and a new client waits only for the jobs already running.
TEST_F(SlowDisk, GoneClientsFreeTheirPlaceAtOnce) {
    constexpr int clients = 40;
    for (int i = 0; i < clients + 1; ++i) tmp.write("backing/c" + std::to_string(i) + ".txt", "cold " + std::to_string(i));
    mount(500ms);
    web::server_options o;
    o.threads = 1;
    o.disk_threads = 2;
    test_server srv(with_page(root()), o);
    std::this_thread::sleep_for(50ms);
    const std::size_t before = open_descriptors();
    {
        std::vector<std::unique_ptr<asker>> gone;
        for (int i = 0; i < clients; ++i) gone.push_back(std::make_unique<asker>(srv.port(), "/c" + std::to_string(i) + ".txt"));
        std::this_thread::sleep_for(200ms);  // two read, the rest wait for a thread
        for (auto& c : gone) c->reset();
    }
    std::this_thread::sleep_for(100ms);
    // The two jobs running hold their files until they return.
    EXPECT_LE(open_descriptors(), before + 2) << "descriptors of gone clients";
    const auto asked = steady::now();
    EXPECT_EQ(get(srv.port(), "/c" + std::to_string(clients) + ".txt").body, "cold " + std::to_string(clients));
    EXPECT_LT(steady::now() - asked, 2500ms) << "the new client waited behind gone clients' jobs";
}

// A client that only ends its sending (a half-close) while its request waits for the disk is
// not gone: it gets its answer.
TEST_F(SlowDisk, AHalfCloseWhileTheDiskWaitsStillGetsItsAnswer) {
    tmp.write("backing/cold.txt", "cold and slow");
    mount(300ms);
    web::server_options o;
    o.threads = 1;
    test_server srv(with_page(root()), o);
    const std::string got = exchange(srv.port(), "GET /cold.txt HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
    EXPECT_TRUE(got.ends_with("cold and slow")) << got;
}

// A connection that closes while its job runs is closed at once; the job's file goes as the job
// returns.
TEST_F(SlowDisk, AConnectionClosedWhileItsJobRunsGoesAtOnce) {
    tmp.write("backing/cold.txt", "cold and slow");
    mount(1s);
    web::server_options o;
    o.threads = 1;
    test_server srv(with_page(root()), o);
    std::this_thread::sleep_for(50ms);
    const std::size_t before = open_descriptors();
    asker c(srv.port(), "/cold.txt");
    std::this_thread::sleep_for(300ms);  // its job reads
    c.reset();
    std::this_thread::sleep_for(50ms);
    EXPECT_LE(open_descriptors(), before + 1) << "the connection's socket is still open";
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(open_descriptors(), before) << "the job's file outlived the job";
}

}  // namespace
}  // namespace vitrine::test
