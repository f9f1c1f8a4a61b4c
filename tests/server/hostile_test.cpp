// Hostile and faulty clients against real servers: smuggling vectors, oversized heads, slow and
// idle clients, clients that vanish or never read, running out of descriptors, and files that
// change while they are being sent. Each case is bounded in time.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/echo.hpp"
#include "support/stepped_loop.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "web/files/file_server.hpp"
#include "web/handler/mux.hpp"
#include "web/server.hpp"

namespace vitrine::test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using web::request;
using web::response;
namespace fs = std::filesystem;

// A blocking POSIX client socket on the loopback interface; every read gives up after 10 s.
class client {
public:
    // receive_buffer: a small one keeps what the server can send ahead of the reader small.
    explicit client(unsigned short port, int receive_buffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close();
            return;
        }
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    client(client&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    client& operator=(client&&) = delete;
    ~client() { close(); }

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(std::size_t(n));
        }
        return true;
    }
    // Up to n bytes, whatever has arrived; empty at the end of the stream or on a timeout.
    std::string read_some(std::size_t n = 65536) {
        std::string buf(n, '\0');
        ssize_t got = ::recv(fd_, buf.data(), n, 0);
        buf.resize(got > 0 ? std::size_t(got) : 0);
        return buf;
    }
    // Exactly n bytes, or fewer when the stream ends first.
    std::string read_exactly(std::size_t n) {
        std::string out;
        while (out.size() < n) {
            std::string part = read_some(std::min<std::size_t>(n - out.size(), 1 << 20));
            if (part.empty()) break;
            out += part;
        }
        return out;
    }
    // The head of one answer, through its blank line (reading one byte at a time past it never).
    std::string read_head() {
        std::string out;
        while (!out.ends_with("\r\n\r\n")) {
            char c;
            if (::recv(fd_, &c, 1, 0) != 1) break;
            out += c;
        }
        return out;
    }
    // True when the peer has closed: a read returns the end of the stream (or a reset).
    bool sees_close() {
        char c;
        ssize_t n = ::recv(fd_, &c, 1, 0);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    // Closing with SO_LINGER 0 sends a reset instead of an orderly end.
    void reset() {
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close();
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// n bytes that repeat every 7, from seed on.
std::string pattern(char seed, std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = char(seed + i % 7);
    return s;
}

std::uint64_t content_length(std::string_view head) {
    auto at = head.find("Content-Length: ");
    return at == std::string_view::npos ? 0 : std::stoull(std::string(head.substr(at + 16)));
}

std::size_t open_descriptors() {
    return std::size_t(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

// Polls until pred holds or the time is up; true when it held.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The client side needs a descriptor per connection it holds.
void raise_own_file_limit(rlim_t wanted) {
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < wanted) {
        rl.rlim_cur = std::min(wanted, rl.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
}

rlim_t own_file_limit() {
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    return rl.rlim_cur;
}

// A server in a child process of its own, so its memory and its limits can be measured and set
// without touching this process. nofile: the child's limit on open files (0: as high as allowed).
class child_server {
public:
    child_server(web::handler h, web::server_options options, rlim_t nofile = 0) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(p[0]);
            if (nofile) {
                rlimit rl{};
                ::getrlimit(RLIMIT_NOFILE, &rl);
                rl.rlim_cur = nofile;
                ::setrlimit(RLIMIT_NOFILE, &rl);
            } else {
                web::raise_open_file_limit();
            }
            web::server srv(std::move(h), options);
            if (srv.listen("127.0.0.1:0")) ::_exit(1);
            unsigned short port = srv.port();
            if (::write(p[1], &port, sizeof port) != sizeof port) ::_exit(1);
            ::close(p[1]);
            srv.run();
            ::_exit(0);
        }
        ::close(p[1]);
        if (::read(p[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
        ::close(p[0]);
    }
    ~child_server() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    unsigned short port() const { return port_; }

    // Resident memory in KiB, from /proc/<pid>/status.
    long rss_kib() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
        return -1;
    }
    // User plus system CPU time so far, in clock ticks, from /proc/<pid>/stat.
    long cpu_ticks() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string skip;
        for (int i = 3; i < 14; ++i) fields >> skip;
        long utime = 0, stime = 0;
        fields >> utime >> stime;
        return utime + stime;
    }

private:
    pid_t pid_ = -1;
    unsigned short port_ = 0;
};

TEST(Hostile, SmugglingVectorsNeverDesynchroniseTheStream) {
    struct row {
        std::string name;
        std::string input;  // followed by a request for /after on the same connection
        int status;         // of the first answer
        bool after_served;  // whether /after is reached: only when the framing was unambiguous
    };
    const std::string post = "POST /a HTTP/1.1\r\nHost: x\r\n";
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::vector<row> rows = {
        {"CL.TE", post + "Content-Length: 6\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nG", 400, false},
        {"TE.CL", post + "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n5c\r\n" + smuggled + "\r\n0\r\n\r\n",
         400, false},
        {"TE list", post + "Transfer-Encoding: identity, chunked\r\n\r\n0\r\n\r\n", 501, false},
        {"TE twice", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n0\r\n\r\n", 400, false},
        // Without chunked last the length cannot be known (RFC 9112 section 6.3).
        {"TE unknown", post + "Transfer-Encoding: xchunked\r\n\r\n0\r\n\r\n", 400, false},
        {"TE space before colon", post + "Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n", 400, false},
        {"TE folded", post + "Transfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n", 400, false},
        {"TE on 1.0", "POST /a HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, false},
        {"CL twice, different", post + "Content-Length: 1\r\nContent-Length: 36\r\n\r\nx" + smuggled, 400, false},
        // Identical lengths may be read as one (RFC 9110 section 8.6); the parser does, consistently.
        {"CL twice, same", post + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 200, true},
        {"CL list", post + "Content-Length: 3, 3\r\n\r\nabc", 200, true},
        {"CL signed", post + "Content-Length: +3\r\n\r\nabc", 400, false},
        {"CL hex", post + "Content-Length: 0x3\r\n\r\nabc", 400, false},
        {"CL overflow", post + "Content-Length: 18446744073709551616\r\n\r\n", 400, false},
        {"CL folded", post + "Content-Length:\r\n 3\r\n\r\nabc", 400, false},
        {"obs-fold", "GET /a HTTP/1.1\r\nHost: x\r\nX-Long: a\r\n b\r\n\r\n", 400, false},
        {"obs-fold with a tab", "GET /a HTTP/1.1\r\nHost: x\r\nX-Long: a\r\n\tb\r\n\r\n", 400, false},
        {"whitespace before the first field", "GET /a HTTP/1.1\r\n Host: x\r\n\r\n", 400, false},
        {"bare CR in a field", "GET /a HTTP/1.1\r\nHost: x\r\nX: a\rb\r\n\r\n", 400, false},
        {"bare CR ends a line", "GET /a HTTP/1.1\rHost: x\r\n\r\n", 400, false},
        {"bare LF ends a line", "GET /a HTTP/1.1\nHost: x\n\n", 400, false},
        {"NUL in a value", "GET /a HTTP/1.1\r\nHost: x\r\nX: a\0b\r\n\r\n"s, 400, false},
        {"NUL in a name", "GET /a HTTP/1.1\r\nHost: x\r\nX\0: a\r\n\r\n"s, 400, false},
        {"NUL in the target", "GET /a\0b HTTP/1.1\r\nHost: x\r\n\r\n"s, 400, false},
        {"space in the target", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", 400, false},
        {"chunk size overflow", post + "Transfer-Encoding: chunked\r\n\r\n10000000000000001\r\nx\r\n0\r\n\r\n", 400,
         false},
        {"chunk size negative", post + "Transfer-Encoding: chunked\r\n\r\n-1\r\nx\r\n0\r\n\r\n", 400, false},
        {"chunk without CRLF", post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcX0\r\n\r\n", 400, false},
        {"two hosts", "GET /a HTTP/1.1\r\nHost: x\r\nhost: y\r\n\r\n", 400, false},
        // Well-framed bodies that hold a request: the body is dropped, never parsed.
        {"body that looks like a request", post + "Content-Length: 35\r\n\r\n" + smuggled, 200, true},
        {"chunked body that looks like a request",
         post + "Transfer-Encoding: chunked\r\n\r\n23\r\n" + smuggled + "\r\n0\r\n\r\n", 200, true},
        {"TE with OWS", post + "Transfer-Encoding:\t chunked \r\n\r\n0\r\n\r\n", 200, true},
        {"chunk extension and trailer", post + "Transfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n0\r\nT: v\r\n\r\n", 200,
         true},
    };
    for (const auto& r : rows) {
        echo rec;
        const std::string out = serve_bytes(rec, r.input + "GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
        SCOPED_TRACE(r.name);
        EXPECT_TRUE(out.starts_with("HTTP/1.1 " + std::to_string(r.status) + " ")) << out.substr(0, 60);
        auto replies = parse_replies(out);
        EXPECT_EQ(out.find("/smuggled"), std::string::npos);
        if (replies.size() != (r.after_served ? 2u : 1u)) {
            ADD_FAILURE() << replies.size() << " answers";
            continue;
        }
        if (r.after_served) {
            EXPECT_EQ(*rec.seen, (std::vector<std::string>{"/a", "/after"}));
            EXPECT_EQ(replies[1].body, "GET /after");
        } else {
            // HTTP/1.0 closes without saying so.
            if (r.input.find("HTTP/1.0") == std::string::npos) {
                EXPECT_EQ(replies[0].header("Connection"), "close");
            }
            for (const auto& p : *rec.seen) EXPECT_NE(p, "/after");
        }
    }
}

// Fields in the trailer of a chunked body must never read as if they had come in the head,
// where a server in front would have checked them.
TEST(Hostile, TrailerFieldsNeverReachTheHandler) {
    const std::vector<std::string> trailers = {"Range: bytes=0-0", "If-None-Match: *", "Host: other",
                                               "Connection: close", "X-Trailer: t"};
    for (const auto& t : trailers) {
        SCOPED_TRACE(t);
        std::vector<std::string> seen;
        const auto out = serve_bytes(
            [&](response& res, const request& req) {
                for (const auto& h : req.headers) seen.push_back(h.name + ": " + h.value);
                res.write("ok");
            },
            "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n" + t +
                "\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(parse_replies(out).size(), 2u);
        EXPECT_EQ(seen, (std::vector<std::string>{"Host: x", "Transfer-Encoding: chunked", "Host: x"}));
    }
    // A length in the trailer is refused outright by the parser.
    const auto out = serve_bytes(echo{}, "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                                  "0\r\nContent-Length: 5\r\n\r\n");
    EXPECT_TRUE(out.starts_with("HTTP/1.1 400 ")) << out;
}

// A chunked body's size lines and trailer are bounded as a head is: longer is refused with 400
// and the connection closes; inside the limits the request is served and the connection goes on.
TEST(Hostile, ChunkedMetadataIsBounded) {
    struct row {
        std::string name;
        std::string body;  // after the head
        int status;
    };
    const std::string zeros(5000, '0');
    auto trailer_fields = [](std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += "T: vvvv\r\n";
        return out;
    };
    const std::vector<row> rows = {
        {"an extension filling the line's 4 KiB", "1;" + std::string(4094, 'e') + "\r\na\r\n0\r\n\r\n", 200},
        {"an extension one byte longer", "1;" + std::string(4095, 'e') + "\r\na\r\n0\r\n\r\n", 400},
        {"a 1 MiB extension", "1;" + std::string(1 << 20, 'e') + "\r\na\r\n0\r\n\r\n", 400},
        {"a long extension on the last chunk", "1\r\na\r\n0;" + std::string(8000, 'e') + "\r\n\r\n", 400},
        {"a few leading zeros", "0000001\r\na\r\n000\r\n\r\n", 200},
        {"5,000 leading zeros", zeros + "1\r\na\r\n0\r\n\r\n", 400},
        {"5,000 zeros for the last chunk", "1\r\na\r\n" + zeros + "\r\n\r\n", 400},
        {"a trailer field of 8 KiB", "1\r\na\r\n0\r\nT: " + std::string(8189, 't') + "\r\n\r\n", 200},
        {"a trailer field of 9 KiB", "1\r\na\r\n0\r\nT: " + std::string(9000, 't') + "\r\n\r\n", 400},
        {"short trailer fields, 16 KiB in all", "1\r\na\r\n0\r\n" + trailer_fields(1800) + "\r\n", 200},
        {"short trailer fields, 27 KiB in all", "1\r\na\r\n0\r\n" + trailer_fields(3000) + "\r\n", 400},
    };
    test_server srv(echo{});
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        client c(srv.port());
        ASSERT_TRUE(c.connected());
        c.send("POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + r.body);
        const std::string head = c.read_head();
        ASSERT_TRUE(head.starts_with("HTTP/1.1 " + std::to_string(r.status) + " ")) << head.substr(0, 40);
        c.read_exactly(content_length(head));
        if (r.status == 400) {
            EXPECT_NE(head.find("Connection: close"), std::string::npos);
            EXPECT_TRUE(c.sees_close());
            continue;
        }
        // Served, and the connection goes on.
        c.send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_TRUE(c.read_head().starts_with("HTTP/1.1 200 "));
    }
}

// Endless chunk extensions are refused once a line's limit has come, not kept: the server
// answers, reads a little more, and closes, so a client can push only a few MiB at it.
TEST(Hostile, EndlessChunkExtensionsAreCutShort) {
    test_server srv(echo{});
    std::vector<client> clients;
    for (int i = 0; i < 4; ++i) {
        clients.emplace_back(srv.port());
        ASSERT_TRUE(clients.back().connected());
        timeval tv{5, 0};
        ::setsockopt(clients.back().fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        ASSERT_TRUE(clients.back().send("POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;"));
    }
    const std::string more(64 << 10, 'e');
    std::vector<std::size_t> sent(clients.size(), 0);
    for (std::size_t i = 0; i < clients.size(); ++i)
        while (sent[i] < (64u << 20) && clients[i].send(more)) sent[i] += more.size();
    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_LT(sent[i], 32u << 20) << "the server kept reading an endless extension";
        EXPECT_TRUE(clients[i].read_head().starts_with("HTTP/1.1 400 "));
    }
    EXPECT_EQ(get(srv.port(), "/after").status, 200);
}

TEST(Hostile, OversizedHeadsAreRefusedOrServedAndServingGoesOn) {
    struct row {
        std::string name;
        std::string request;
        int status;
    };
    auto fields = [](int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += "X-" + std::to_string(i) + ": v\r\n";
        return out;
    };
    // The request line may be 8 KiB, the head 64 KiB in at most 100 fields.
    const std::string long_path = "/" + std::string(8192 - 4 - 9 - 1, 'p');
    const std::string close = "Connection: close\r\n\r\n";
    const std::vector<row> rows = {
        {"2 MiB head", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n", 431},
        {"2 MiB of short lines", "GET / HTTP/1.1\r\nHost: x\r\n" + [] {
             std::string s;
             while (s.size() < (2u << 20)) s += "X: y\r\n";
             return s;
         }() + "\r\n",
         431},
        {"10,000 fields", "GET /many HTTP/1.1\r\nHost: x\r\n" + fields(10000) + close, 431},
        {"101 fields", "GET /many HTTP/1.1\r\nHost: x\r\n" + fields(99) + close, 431},
        {"100 fields", "GET /many HTTP/1.1\r\nHost: x\r\n" + fields(98) + close, 200},
        {"a 512 KiB field value", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(512 << 10, 'v') + "\r\n" + close,
         431},
        {"a 64 KiB head", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 << 10, 'v') + "\r\n" + close, 431},
        {"a 60 KiB head", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(60 << 10, 'v') + "\r\n" + close, 200},
        // A trailer is bounded as a head is.
        {"a 100 KiB trailer field",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n1\r\na\r\n0\r\nT: " +
             std::string(100 << 10, 't') + "\r\n\r\n",
         400},
        {"an 8 KiB request line", "GET " + long_path + " HTTP/1.1\r\nHost: x\r\n" + close, 200},
        {"one byte longer", "GET " + long_path + "p HTTP/1.1\r\nHost: x\r\n" + close, 414},
        {"a 1 MiB target", "GET /" + std::string(1 << 20, 'p') + " HTTP/1.1\r\nHost: x\r\n" + close, 414},
        {"a 1 MiB method", std::string(1 << 20, 'G') + " / HTTP/1.1\r\nHost: x\r\n" + close, 414},
    };
    echo rec;
    test_server srv(rec);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto replies = parse_replies(exchange(srv.port(), r.request));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].status, r.status);
        EXPECT_EQ(get(srv.port(), "/next").body, "GET /next");
    }
    {
        std::lock_guard g(*rec.lock);
        EXPECT_NE(std::find(rec.seen->begin(), rec.seen->end(), long_path), rec.seen->end());
    }

    // A flood of pipelined requests is answered one by one, in order, none lost.
    std::string flood;
    for (int i = 0; i < 10000; ++i) flood += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    auto replies = parse_replies(serve_bytes(echo{}, flood));
    ASSERT_EQ(replies.size(), 10000u);
    for (int i = 0; i < 10000; i += 999) EXPECT_EQ(replies[std::size_t(i)].body, "GET /" + std::to_string(i));
}

// Many clients that send their heads one byte every 100 ms hold only their own connections.
TEST(Hostile, SlowClientsDoNotDelayOthers) {
    constexpr int slow_count = 200;
    test_server srv(echo{}, {.threads = 2});
    std::vector<client> slow;
    for (int i = 0; i < slow_count; ++i) slow.emplace_back(srv.port());
    const std::string start = "GET /slow HTTP/1.1\r\nX-Pad: ";
    std::atomic<bool> finish{false};
    std::atomic<int> bytes_sent{0};
    std::thread drip([&] {
        for (std::size_t i = 0; !finish; ++i) {
            for (auto& c : slow) c.send(i < start.size() ? start.substr(i, 1) : "a");
            ++bytes_sent;
            std::this_thread::sleep_for(100ms);
        }
        for (auto& c : slow) c.send("\r\nHost: x\r\nConnection: close\r\n\r\n");
    });

    // Other clients come and go while the slow heads grow, until the slow ones are well past
    // their request lines.
    auto worst = std::chrono::steady_clock::duration{};
    int fast = 0;
    while (bytes_sent < int(start.size()) + 3) {
        auto t0 = std::chrono::steady_clock::now();
        auto r = get(srv.port(), "/fast");
        worst = std::max(worst, std::chrono::steady_clock::now() - t0);
        EXPECT_EQ(r.body, "GET /fast");
        ++fast;
        std::this_thread::sleep_for(20ms);
    }
    finish = true;
    drip.join();
    std::printf("[ figures  ] %d slow clients at 1 byte/100 ms: %d other requests, slowest %.1f ms\n", slow_count,
                fast, std::chrono::duration<double, std::milli>(worst).count());
    // The slow clients were held, not dropped: each gets its own answer once its head is complete.
    int answered = 0;
    for (auto& c : slow) {
        std::string head = c.read_head();
        answered += head.starts_with("HTTP/1.1 200 ") && c.read_exactly(content_length(head)) == "GET /slow";
    }
    EXPECT_EQ(answered, slow_count);
}

TEST(Hostile, IdleConnectionsCostLittleMemory) {
    constexpr int idle_count = 5000;
    raise_own_file_limit(idle_count + 200);
    if (own_file_limit() < idle_count + 100) GTEST_SKIP() << "the limit on open files is too low for this test";
    child_server srv(echo{}, {.threads = 2});
    ASSERT_NE(srv.port(), 0);
    // Warm up: the threads, their allocator arenas and one served request.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(get(srv.port(), "/warm").status, 200);
    std::this_thread::sleep_for(200ms);
    const long before = srv.rss_kib();

    std::vector<client> idle;
    idle.reserve(idle_count);
    for (int i = 0; i < idle_count; ++i) {
        idle.emplace_back(srv.port());
        ASSERT_TRUE(idle.back().connected()) << i;
    }
    // Connections are accepted in order: once a later one is served, all of these are waiting.
    ASSERT_EQ(get(srv.port(), "/after").status, 200);
    std::this_thread::sleep_for(300ms);
    const long after = srv.rss_kib();
    const double per_connection = double(after - before) * 1024 / idle_count;
    std::printf("[ figures  ] %d idle connections: RSS %ld -> %ld KiB, %.0f bytes each\n", idle_count, before, after,
                per_connection);
#if defined(__SANITIZE_ADDRESS__)
    std::printf("[ figures  ] (AddressSanitizer build: its redzones and quarantine count too; no bound)\n");
#else
    EXPECT_LT(per_connection, 1024);
#endif

    // And every one of them is still served when it speaks at last.
    for (int i = 0; i < idle_count; i += 500) {
        ASSERT_TRUE(idle[i].send("GET /late HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_TRUE(idle[i].read_head().starts_with("HTTP/1.1 200 ")) << i;
    }
}

// What one client can pin: heads at and past every limit, sent on 20 connections that never read
// their answers, and keep-alive connections that go idle after the largest head allowed. The
// server must hold an answer per stalled connection and nothing else, and an idle connection
// must cost the same after a large request as after a small one.
TEST(Hostile, OneClientPinsLittleMemory) {
    temp_dir dir;
    dir.write("sub/a.txt", "a");
    {
        std::ofstream f(dir.path() / "large.bin", std::ios::binary);
    }
    fs::resize_file(dir.path() / "large.bin", 64 << 20);
    web::mux site;
    site.handle("/", web::file_server(dir.path().string()));
    child_server srv(site, {.threads = 2});
    ASSERT_NE(srv.port(), 0);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(get(srv.port(), "/sub/a.txt").status, 200);
    std::this_thread::sleep_for(200ms);

    std::string tiny_fields;
    while (tiny_fields.size() < (1u << 20)) tiny_fields += "a:\r\n";
    std::string wide_fields;  // 100 fields, 60 KiB in all: inside every limit
    for (int i = 0; i < 98; ++i) wide_fields += "X-" + std::to_string(i) + ": " + std::string(600, 'w') + "\r\n";
    struct attack {
        std::string name;
        std::string request;
    };
    const std::vector<attack> attacks = {
        {"1 MiB target of 0xFF bytes", "GET /sub/" + std::string(1 << 20, '\xff') + " HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"1 MiB of tiny fields", "GET /large.bin HTTP/1.1\r\nHost: x\r\n" + tiny_fields + "\r\n"},
        // Redirected to the clean path, escaped in the Location and again in the note: 48 KB.
        {"the longest target allowed, redirected", "GET /sub//" + std::string(8100, '"') + " HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"the largest head allowed, for a large file", "GET /large.bin HTTP/1.1\r\nHost: x\r\n" + wide_fields + "\r\n"},
    };
    for (const auto& a : attacks) {
        SCOPED_TRACE(a.name);
        const long before = srv.rss_kib();
        std::vector<client> stalled;
        for (int i = 0; i < 20; ++i) {
            stalled.emplace_back(srv.port());
            stalled.back().send(a.request);  // may fail part-way once the server has answered and closed
        }
        std::this_thread::sleep_for(300ms);
        const long growth = srv.rss_kib() - before;
        std::printf("[ figures  ] %s, 20 connections never reading: RSS +%ld KiB\n", a.name.c_str(), growth);
#if !defined(__SANITIZE_ADDRESS__)
        EXPECT_LT(growth, 4 << 10);
#endif
        EXPECT_EQ(get(srv.port(), "/sub/a.txt").body, "a");
    }

    // 50 idle keep-alive connections after a small request, then 50 after the largest head.
    auto idle_after = [&](const std::string& request) {
        const long before = srv.rss_kib();
        std::vector<client> idle;
        for (int i = 0; i < 50; ++i) {
            idle.emplace_back(srv.port());
            EXPECT_TRUE(idle.back().send(request));
            EXPECT_TRUE(idle.back().read_head().starts_with("HTTP/1.1 200 "));
            idle.back().read_exactly(1);
        }
        std::this_thread::sleep_for(200ms);
        return std::pair{srv.rss_kib() - before, std::move(idle)};
    };
    auto [small, small_idle] = idle_after("GET /sub/a.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    auto [large, large_idle] = idle_after("GET /sub/a.txt HTTP/1.1\r\nHost: x\r\n" + wide_fields + "\r\n");
    std::printf("[ figures  ] 50 idle connections: RSS +%ld KiB after small requests, +%ld KiB after 60 KiB heads\n",
                small, large);
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(large, small + 512);
#endif
}

// Clients that go away at every stage leave no descriptor behind, and the server serves on.
TEST(Hostile, VanishingClientsLeaveNothingBehind) {
    temp_dir dir;
    const auto big_file = dir.path() / "big.bin";
    {
        std::ofstream f(big_file, std::ios::binary);
        f << std::string(16 << 20, 'f');
    }
    test_server srv(
        [big_file](response& res, const request& req) {
            res.set("Content-Type", "application/octet-stream");
            if (req.path == "/memory") {
                res.write(std::string(4 << 20, 'm'));
            } else if (req.path == "/file") {
                int fd = ::open(big_file.c_str(), O_RDONLY | O_CLOEXEC);
                res.write_file(std::make_shared<const web::file_handle>(fd), 0, fs::file_size(big_file));
            } else {
                res.write("ok");
            }
        },
        {.threads = 2});
    ASSERT_EQ(get(srv.port(), "/").body, "ok");
    const std::size_t baseline = open_descriptors();

    struct row {
        std::string name;
        std::string send;
        std::size_t read;  // bytes read before going away
        bool reset;
    };
    const std::string post = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n";
    std::string pipelined;
    for (int i = 0; i < 50; ++i) pipelined += "GET /memory HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::vector<row> rows = {
        {"connects and leaves", "", 0, false},
        {"connects and resets", "", 0, true},
        {"half a request line", "GET /memo", 0, false},
        {"half a head, reset", "GET /memory HTTP/1.1\r\nHo", 0, true},
        {"part of a body", post + "abc", 0, false},
        {"part of a body, reset", post + "abc", 0, true},
        {"part of a chunked body", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100\r\nab", 0,
         false},
        {"mid-answer from memory", "GET /memory HTTP/1.1\r\nHost: x\r\n\r\n", 1000, false},
        {"mid-answer from memory, reset", "GET /memory HTTP/1.1\r\nHost: x\r\n\r\n", 1000, true},
        {"mid-answer from a file", "GET /file HTTP/1.1\r\nHost: x\r\n\r\n", 100000, false},
        {"mid-answer from a file, reset", "GET /file HTTP/1.1\r\nHost: x\r\n\r\n", 100000, true},
        {"resets before any answer", "GET /file HTTP/1.1\r\nHost: x\r\n\r\n", 0, true},
        {"pipelines and leaves", pipelined, 0, false},
        {"pipelines and resets", pipelined, 10, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<client> clients;
        for (int i = 0; i < 10; ++i) {
            clients.emplace_back(srv.port());
            clients.back().send(r.send);
        }
        for (auto& c : clients) {
            if (r.read) c.read_exactly(r.read);
            r.reset ? c.reset() : c.close();
        }
        EXPECT_TRUE(eventually([&] { return open_descriptors() <= baseline; }))
            << open_descriptors() << " open, " << baseline << " before";
        EXPECT_EQ(get(srv.port(), "/").body, "ok");
    }
}

// A client that asks for a large answer and never reads it holds one connection, nothing more.
TEST(Hostile, AClientThatNeverReadsStallsOnlyItself) {
    temp_dir dir;
    const auto sparse = dir.path() / "large.bin";
    {
        std::ofstream f(sparse, std::ios::binary);
    }
    fs::resize_file(sparse, 256 << 20);
    test_server srv(web::file_server(dir.path().string()), {.threads = 1});
    ASSERT_EQ(get(srv.port(), "/large.bin", "Range: bytes=0-0\r\n").status, 206);
    const std::size_t baseline = open_descriptors();

    std::vector<client> stalled;
    for (int i = 0; i < 4; ++i) {
        stalled.emplace_back(srv.port());
        stalled.back().send("GET /large.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    std::this_thread::sleep_for(300ms);
    // One thread serves everything, so an answer here proves the stalled sends do not block it.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(get(srv.port(), "/large.bin", "Range: bytes=-3\r\n").body.size(), 3u);
    for (auto& c : stalled) c.close();
    EXPECT_TRUE(eventually([&] { return open_descriptors() <= baseline; }))
        << open_descriptors() << " open, " << baseline << " before";
}

// A short range is read into storage the loop uses again; an answer still waiting for its
// client keeps its own bytes while the same loop answers other ranges.
TEST(Hostile, AStalledRangeAnswerKeepsItsBytesWhileOthersAreServed) {
    temp_dir dir;
    const std::string first = pattern('a', 16 << 10), second = pattern('A', 16 << 10);
    // Larger than a file read whole, so each range is read on its own.
    dir.write("f.bin", first + second + pattern('0', 64 << 10));
    test_server srv(web::file_server(dir.path().string()), {.threads = 1});

    // Far more answers than the socket buffers hold, so the server's send stalls mid-answer.
    constexpr int pipelined = 400;
    client stalled(srv.port(), 4096);
    std::string requests;
    for (int i = 0; i < pipelined; ++i) requests += "GET /f.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=0-16383\r\n\r\n";
    ASSERT_TRUE(stalled.send(requests));
    std::this_thread::sleep_for(300ms);

    for (int i = 0; i < 5; ++i) EXPECT_TRUE(get(srv.port(), "/f.bin", "Range: bytes=16384-32767\r\n").body == second);
    for (int i = 0; i < pipelined; ++i) {
        const std::string head = stalled.read_head();
        ASSERT_TRUE(head.starts_with("HTTP/1.1 206 ")) << i << ": " << head;
        ASSERT_TRUE(stalled.read_exactly(content_length(head)) == first) << "answer " << i;
    }
}

// With its descriptors used up by connections that are not idle (each has begun its next
// request) the server stops accepting, without spinning, and accepts the waiting connections
// once descriptors are free again.
TEST(Hostile, RunningOutOfDescriptorsPausesAccepting) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime opens descriptors of its own to check memory (UBSan's vptr check
    // does, on a type-cache miss), and fails where the server has none left to give.
    GTEST_SKIP() << "needs descriptors the sanitizer runtime would take";
#endif
    raise_own_file_limit(1024);
    const rlim_t limit = rlim_t(open_descriptors()) + 40;
    child_server srv(echo{}, {.threads = 1}, limit);
    ASSERT_NE(srv.port(), 0);

    auto answered = [](client& c) {
        pollfd p{c.fd(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    };
    std::vector<client> clients;
    for (int i = 0; i < 80; ++i) {
        clients.emplace_back(srv.port());  // the kernel completes the handshake; accepting is up to the server
        ASSERT_TRUE(clients.back().connected());
        clients.back().send("GET /held HTTP/1.1\r\nHost: x\r\n\r\nGET /next");
    }
    auto answered_count = [&] {
        return std::count_if(clients.begin(), clients.end(), [&](client& c) { return answered(c); });
    };
    ASSERT_TRUE(eventually([&] { return answered_count() > 0; }));
    std::this_thread::sleep_for(300ms);
    std::vector<std::size_t> served, waiting;
    for (std::size_t i = 0; i < clients.size(); ++i) (answered(clients[i]) ? served : waiting).push_back(i);
    ASSERT_FALSE(served.empty());
    ASSERT_FALSE(waiting.empty()) << "the limit did not bite";

    const long cpu_before = srv.cpu_ticks();
    std::this_thread::sleep_for(1s);
    const long cpu_used = srv.cpu_ticks() - cpu_before;
    std::printf("[ figures  ] out of descriptors: %zu served, %zu waiting, %ld of %ld CPU ticks in 1 s\n",
                served.size(), waiting.size(), cpu_used, ::sysconf(_SC_CLK_TCK));
    EXPECT_LT(cpu_used, ::sysconf(_SC_CLK_TCK) / 5);

    for (auto i : served) clients[i].close();
    for (auto i : waiting) {
        EXPECT_TRUE(clients[i].read_head().starts_with("HTTP/1.1 200 ")) << i;
        clients[i].close();
    }
    EXPECT_EQ(get(srv.port(), "/fresh").body, "GET /fresh");
}

// At the descriptor limit a new connection takes the place of the one idle longest after an
// answer; a connection with a request begun is never the one closed.
TEST(Hostile, AtTheDescriptorLimitTheLongestIdleMakeRoom) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs descriptors the sanitizer runtime would take";
#endif
    raise_own_file_limit(1024);
    const rlim_t limit = rlim_t(open_descriptors()) + 40;
    child_server srv(echo{}, {.threads = 1}, limit);
    ASSERT_NE(srv.port(), 0);

    // The oldest: answered, then a next head begun and not finished.
    client partial(srv.port());
    ASSERT_TRUE(partial.send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(partial.read_head().starts_with("HTTP/1.1 200 "));
    ASSERT_EQ(partial.read_exactly(10), "GET /first");
    ASSERT_TRUE(partial.send("GET /partial HTTP/1.1\r\nHost: x\r\n"));
    std::this_thread::sleep_for(100ms);

    // Three times as many idle clients as the limit allows, one after another, each answered.
    std::vector<client> idle;
    for (int i = 0; i < 120; ++i) {
        idle.emplace_back(srv.port());
        ASSERT_TRUE(idle.back().send("GET /idle HTTP/1.1\r\nHost: x\r\n\r\n"));
        const std::string head = idle.back().read_head();
        ASSERT_TRUE(head.starts_with("HTTP/1.1 200 ")) << i;
        ASSERT_EQ(idle.back().read_exactly(content_length(head)), "GET /idle") << i;
    }
    // A new client is answered at once; the oldest idle ones were closed, the latest not.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(get(srv.port(), "/new").body, "GET /new");
    std::printf("[ figures  ] a new client at the limit answered in %.1f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    EXPECT_TRUE(idle.front().sees_close());
    for (std::size_t i = idle.size() - 10; i < idle.size(); ++i) {
        ASSERT_TRUE(idle[i].send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_TRUE(idle[i].read_head().starts_with("HTTP/1.1 200 ")) << i;
    }
    ASSERT_TRUE(partial.send("\r\n"));
    EXPECT_TRUE(partial.read_head().starts_with("HTTP/1.1 200 "));
}

// A file truncated, removed, replaced or grown while it is sent: the answer is either the bytes
// that were promised or cut short by a close, never mixed with other content or mis-framed.
TEST(Hostile, FilesChangingWhileServed) {
    constexpr std::size_t size = 32 << 20;
    const std::string original = pattern('a', size);
    enum class change { truncate, remove, replace, grow };
    struct row {
        std::string name;
        change what;
        bool complete;  // whether the whole promised body still arrives
    };
    const std::vector<row> rows = {
        {"truncated", change::truncate, false},
        {"removed", change::remove, true},
        {"replaced", change::replace, true},
        {"grown", change::grow, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        temp_dir dir;
        const auto file = dir.write("f.bin", original);
        test_server srv(web::file_server(dir.path().string()), {.threads = 1});
        client c(srv.port());
        ASSERT_TRUE(c.send("GET /f.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
        const std::string head = c.read_head();
        ASSERT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
        ASSERT_EQ(content_length(head), size);
        std::string body = c.read_exactly(1 << 20);

        switch (r.what) {
            case change::truncate: fs::resize_file(file, 1000); break;
            case change::remove: fs::remove(file); break;
            case change::replace:
                dir.write("new.bin", pattern('A', 1000));
                fs::rename(dir.path() / "new.bin", file);
                break;
            case change::grow: std::ofstream(file, std::ios::binary | std::ios::app) << pattern('0', 1 << 20); break;
        }
        body += c.read_exactly(size - body.size());
        // sendfile queues the file's own pages, not a copy: a truncation zeroes those still in flight.
        bool only_file_bytes = true;
        for (std::size_t i = 0; i < body.size() && only_file_bytes; ++i)
            only_file_bytes = body[i] == original[i] || (r.what == change::truncate && body[i] == '\0');
        EXPECT_TRUE(only_file_bytes) << "the answer holds bytes that were never in the file";
        if (r.complete) {
            EXPECT_EQ(body.size(), size);
            // The connection is still framed right: the next answer on it describes the file now.
            ASSERT_TRUE(c.send("GET /f.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=0-0\r\n\r\n"));
            const std::string next = c.read_head();
            const char* want = r.what == change::remove ? "HTTP/1.1 404 " : "HTTP/1.1 206 ";
            EXPECT_TRUE(next.starts_with(want)) << next;
        } else {
            EXPECT_LT(body.size(), size);
            EXPECT_TRUE(c.sees_close());
        }
    }
}

}  // namespace
}  // namespace vitrine::test
