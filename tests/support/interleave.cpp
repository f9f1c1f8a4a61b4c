// The interleaving check: scenarios drawn from choices, run on one stepped loop with the
// program's own route table, and compared client by client with each client run alone.
#include "support/interleave.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "app.hpp"
#include "support/stepped_loop.hpp"
#include "web/server.hpp"

namespace vitrine::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t choices::below(std::size_t n) {
    if (n <= 1) return 0;
    if (seeded_) return std::size_t(gen_() % n);
    std::uint64_t v = 0;
    for (std::size_t span = n - 1; span > 0; span >>= 8) {
        v = v << 8 | (bytes_.empty() ? 0 : bytes_.front());
        if (!bytes_.empty()) bytes_ = bytes_.subspan(1);
    }
    return std::size_t(v % n);
}

namespace {

void put(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(content.data(), std::streamsize(content.size()));
}

// Bytes that differ from offset to offset, so that a range cut in the wrong place shows.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + i / 26) % 26);
    return s;
}

fs::path site;

}  // namespace

void make_interleaving_site() {
    if (!site.empty()) return;
    std::string tmpl = (fs::temp_directory_path() / "vitrine-interleave-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    site = tmpl;
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(site, ec);
    });
    put(site / "templates/images.html", "<!doctype html><title>images</title><p>gallery</p>\n");
    put(site / "templates/ascii.html", "<!doctype html><title>ascii</title><pre>art</pre>\n");
    put(site / "static/small.txt", pattern(300));
    put(site / "static/mid.bin", pattern(40000));   // above the size read whole: sent from the file
    put(site / "static/big.bin", pattern(300000));  // stalls a client that does not read
    put(site / "static/sub/a.txt", "a\n");
    put(site / "static/sub/b c.png", std::string("\x89PNG\r\n\x1A\n", 8) + "png");
    put(site / "static/idx/index.html", "<p>index</p>\n");
    put(site / "static/images/a.png", std::string("\x89PNG\r\n\x1A\n", 8) + "image");
    put(site / "static/spicy/s.jpg", "\xFF\xD8\xFF jpeg");
    put(site / "static/ascii_art/cat.txt", "=^.^=\n");
    // A fault of the site (a link loop: 500, and a line on standard error at most once a
    // minute): what the server keeps to limit those lines must never change an answer.
    fs::create_symlink("loop", site / "static/loop");
    // A fixed date, so that conditionals can name it.
    const utimbuf when{1577836800, 1577836800};  // 2020-01-01 00:00:00 UTC
    for (const auto& e : fs::recursive_directory_iterator(site)) ::utime(e.path().c_str(), &when);
    fs::current_path(site);
    load_templates();
}

namespace {

std::string token(choices& c) {
    static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string t = "t";
    for (std::size_t n = 1 + c.below(12); n > 0; --n) t += alphabet[c.below(alphabet.size())];
    return t;
}

std::string maybe_query(choices& c) { return c.chance(2) ? "?token=" + token(c) : ""; }

struct request_text {
    std::string line;     // method, target and version
    std::string headers;  // lines after Host
    std::string body;
};

request_text pick_request(choices& c) {
    const auto get = [](std::string target, std::string headers = "") {
        return request_text{"GET " + target + " HTTP/1.1", std::move(headers), ""};
    };
    switch (c.below(18)) {
        case 0: return get("/static/small.txt" + maybe_query(c));
        case 1: return get("/static/sub" + maybe_query(c));  // a folder without its slash
        case 2: return get("/static" + maybe_query(c));      // the subtree's own redirect
        case 3: return get("/static/sub/" + maybe_query(c));
        case 4: return get("/files" + maybe_query(c));
        case 5: return get(std::string(c.chance(2) ? "/" : "/ascii") + maybe_query(c));
        case 6: return {"HEAD /static/" + std::string(c.chance(2) ? "mid.bin" : "sub/") + " HTTP/1.1", "", ""};
        case 7: {
            const std::size_t from = c.below(40000);
            const std::size_t to = from + c.below(c.chance(2) ? 100 : 39000);
            return get("/static/mid.bin", "Range: bytes=" + std::to_string(from) + "-" + std::to_string(to) + "\r\n");
        }
        case 8: return get("/static/small.txt", "Range: bytes=0-3,10-" + std::to_string(10 + c.below(400)) + "\r\n");
        case 9: {
            static constexpr std::string_view conditions[] = {
                "If-Modified-Since: Wed, 01 Jan 2020 00:00:00 GMT\r\n",
                "If-Modified-Since: Tue, 31 Dec 2019 00:00:00 GMT\r\n",
                "If-None-Match: *\r\n",
                "If-Unmodified-Since: Tue, 31 Dec 2019 00:00:00 GMT\r\n",
                "If-Range: Wed, 01 Jan 2020 00:00:00 GMT\r\nRange: bytes=5-9\r\n",
            };
            return get(c.chance(2) ? "/static/small.txt" : "/static/mid.bin", std::string(conditions[c.below(5)]));
        }
        case 10: {
            std::string body(c.below(300), 'b');
            std::string headers = "Content-Length: " + std::to_string(body.size()) + "\r\n";
            if (c.chance(3)) headers += "Expect: 100-continue\r\n";
            return {"POST /static/small.txt" + maybe_query(c) + " HTTP/1.1", headers, body};
        }
        case 11: {
            std::string body;
            for (std::size_t n = c.below(3); n > 0; --n) body += "5\r\nhello\r\n";
            return {"POST /files HTTP/1.1", "Transfer-Encoding: chunked\r\n", body + "0\r\n\r\n"};
        }
        case 12: return get("/static/big.bin");
        case 13: {
            static constexpr std::string_view broken[] = {"Bad header line\r\n", "X: a\rb\r\n", "Content-Length: x\r\n"};
            return get("/static/small.txt", std::string(broken[c.below(3)]));
        }
        case 14: {
            // A name that does not exist, or (with a query, so that no choice is drawn more) a link loop.
            const std::string q = maybe_query(c);
            return get(std::string(q.empty() ? "/static/nothing-here.txt" : "/static/loop") + q);
        }
        case 15: return {"OPTIONS * HTTP/1.1", "", ""};
        case 16: return get("/static/sub/../small.txt" + maybe_query(c));  // the clean-path redirect
        default: return get(c.chance(2) ? "/static/idx/" : "/static/idx/index.html" + maybe_query(c));
    }
}

// The request's bytes; with pad_to, a padding field makes them exactly that long.
std::string render(const request_text& r, bool close, std::size_t pad_to = 0) {
    std::string head = r.line + "\r\nHost: x\r\n" + r.headers;
    if (close) head += "Connection: close\r\n";
    constexpr std::string_view pad_name = "X-Pad: ";
    const std::size_t bare = head.size() + 2 + r.body.size();
    if (pad_to > bare + pad_name.size() + 3)
        head += std::string(pad_name) + std::string(pad_to - bare - pad_name.size() - 2, 'p') + "\r\n";
    return head + "\r\n" + r.body;
}

struct client_spec {
    std::vector<std::string> requests;
    bool pipelined = false;
    bool slow_reader = false;
    int send_buffer = 0;
};

client_spec pick_client(choices& c) {
    client_spec s;
    s.pipelined = c.chance(2);
    s.slow_reader = c.chance(3);
    if (c.chance(3)) s.send_buffer = 4096;
    if (c.chance(6)) {
        // Requests that fill the server's 64 KiB read buffer exactly, pipelined after a first
        // request that has been answered (so that the connection has waited once).
        s.pipelined = false;
        s.requests.push_back(render(pick_request(c), false));
        std::string batch;
        if (c.chance(2)) {
            for (std::size_t n = 17 + c.below(8); n > 0; --n) {
                std::string r = render(pick_request(c), false, 4096);
                if (r.size() != 4096) r = render({"GET /files HTTP/1.1", "", ""}, false, 4096);
                batch += r;
            }
        } else {
            const std::string body(1000, 'b');
            batch = render({"POST /static/small.txt HTTP/1.1", "Content-Length: 1000\r\n", body}, false, 65536);
            batch += render(pick_request(c), false);
        }
        s.requests.push_back(std::move(batch));
        return s;
    }
    const std::size_t n = 1 + c.below(6);
    for (std::size_t i = 0; i < n; ++i) {
        if (c.chance(12)) {
            s.requests.push_back("GET /static/small.txt" + maybe_query(c) + " HTTP/1.0\r\n\r\n");
            continue;
        }
        s.requests.push_back(render(pick_request(c), i + 1 == n && c.chance(2)));
    }
    return s;
}

// A client's end of one connection.
struct client {
    const client_spec* spec = nullptr;
    int fd = -1;
    std::string out;                  // every request's bytes, in order
    std::vector<std::size_t> ends;    // where each request ends in out
    std::vector<std::size_t> answered;  // alone, how much had arrived once each request was answered
    std::size_t sent = 0;
    std::size_t before_shut = 0;  // alone, how much had arrived before the client shut its end
    std::string got;
    bool shut = false, eof = false, reading = true;

    client(const client_spec& s, int f) : spec(&s), fd(f) {
        for (const auto& r : s.requests) {
            out += r;
            ends.push_back(out.size());
        }
        reading = !s.slow_reader;
    }
    ~client() {
        if (fd >= 0) ::close(fd);
    }
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    // How far the client may send: all of it when pipelining, else up to the end of the first
    // request whose answer has not fully arrived.
    std::size_t may_send() const {
        if (spec->pipelined || answered.empty()) return out.size();
        std::size_t k = 0;
        while (k + 1 < ends.size() && got.size() >= answered[k]) ++k;
        return ends[k];
    }

    bool send_some(std::size_t n) {
        n = std::min(n, out.size() - sent);
        if (n == 0) return false;
        const ssize_t w = ::send(fd, out.data() + sent, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            sent += std::size_t(w);
            return true;
        }
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            sent = out.size();  // the server has gone: the rest is never read
            return true;
        }
        return false;
    }

    // Bytes sent that the server has not read yet.
    int unread_by_server() const {
        int n = 0;
        return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : 0;
    }

    bool shut_if_done(bool force = false) {
        if (shut || sent < out.size() || (!force && got.size() < before_shut)) return false;
        ::shutdown(fd, SHUT_WR);
        shut = true;
        return true;
    }

    bool read_some(std::size_t limit = std::size_t(-1)) {
        bool any = false;
        char buf[16384];
        while (!eof && limit > 0) {
            const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, limit), MSG_DONTWAIT);
            if (r > 0) {
                got.append(buf, std::size_t(r));
                limit -= std::size_t(r);
                any = true;
                continue;
            }
            if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                eof = true;
                any = true;
            }
            break;
        }
        return any;
    }
};

// pooled: every file's open, read, send and scan goes through the disk pool, as on a cold disk.
web::server_options options(bool pooled) {
    web::server_options o;
    o.connection.linger_time = 100ms;
    // Below the bodies' sizes, so that answers give way in mid-body as well.
    o.connection.send_per_turn = 16 << 10;
    o.disk_always_pooled = pooled;
    return o;
}

web::handler app() {
    static const web::mux m = routes();
    return [](web::response& res, const web::request& req) { m(res, req); };
}

// Runs the loop with every client sending what it may and reading what it can, until nothing
// moves any more.
bool pump(stepped_loop& loop, std::vector<std::unique_ptr<client>>& clients) {
    bool moved = false;
    for (bool progress = true; progress;) {
        progress = loop.settle() > 0;
        for (auto& cl : clients) {
            cl->reading = true;
            while (cl->send_some(cl->may_send() - cl->sent)) progress = true;
            progress = cl->read_some() || progress;
        }
        moved = moved || progress;
    }
    return moved;
}

struct run_end {
    bool ended = true;     // every client read to its end
    std::string stalled;   // which clients' bytes the server left unread while nothing moved
};

// Runs until every client has read to its end. A client shuts its end once it has sent all and
// has as much as it got alone before shutting; when nothing moves, bytes the server left unread
// are a stall, and the client shuts anyway so that the rest shows.
run_end run_to_end(stepped_loop& loop, std::vector<std::unique_ptr<client>>& clients) {
    run_end r;
    auto idle_since = std::chrono::steady_clock::now();
    for (;;) {
        bool progress = pump(loop, clients);
        bool all_ended = true;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            auto& cl = clients[i];
            // Nothing moves, and nothing keeps the server from reading.
            if (!cl->shut && !cl->eof && cl->unread_by_server() > 0 &&
                r.stalled.find(" " + std::to_string(i) + " ") == std::string::npos)
                r.stalled += " " + std::to_string(i) + " ";
            progress = cl->shut_if_done() || progress;
            all_ended = all_ended && cl->eof;
        }
        if (all_ended) return r;
        if (progress) {
            idle_since = std::chrono::steady_clock::now();
            continue;
        }
        for (auto& cl : clients) progress = cl->shut_if_done(true) || progress;
        if (progress || loop.wait(10ms)) continue;
        const auto idle = std::chrono::steady_clock::now() - idle_since;
        if (idle > 1s) {
            // A client still waiting for an answer that will not come sends the rest anyway, so
            // that the difference shows rather than a stall.
            for (auto& cl : clients)
                if (cl->may_send() < cl->out.size()) cl->answered.clear();
        }
        if (idle > 3s) {
            r.ended = false;
            return r;
        }
    }
}

struct alone_result {
    std::string got;
    std::vector<std::size_t> answered;
    std::size_t before_shut = 0;
    run_end end;
};

// The client on a loop of its own, sending each request once the one before is answered
// (or all at once when it pipelines), with nothing cut; it shuts its end once all is answered.
alone_result run_alone(const client_spec& spec, bool pooled) {
    stepped_loop loop(app(), options(pooled));
    std::vector<std::unique_ptr<client>> one;
    one.push_back(std::make_unique<client>(spec, loop.connect(spec.send_buffer)));
    client& cl = *one.front();
    alone_result r;
    if (!spec.pipelined) {
        for (std::size_t i = 0; i + 1 < cl.ends.size(); ++i) {
            cl.answered.assign(i + 1, 0);
            cl.answered.back() = std::size_t(-1);
            pump(loop, one);
            r.answered.push_back(cl.got.size());
        }
        r.answered.push_back(std::size_t(-1));
        cl.answered.clear();
    }
    pump(loop, one);
    r.before_shut = cl.before_shut = cl.got.size();
    r.end = run_to_end(loop, one);
    r.got = cl.got;
    return r;
}

// The answers with what may differ between two runs of the same request made equal: the Date
// and the boundary of a multipart answer.
std::string normalized(std::string s) {
    for (std::size_t at = s.find("\r\nDate: "); at != std::string::npos; at = s.find("\r\nDate: ", at + 1)) {
        const std::size_t end = s.find("\r\n", at + 2);
        if (end == std::string::npos) break;
        s.replace(at + 8, end - at - 8, "(date)");
    }
    for (std::size_t at = s.find("boundary="); at != std::string::npos; at = s.find("boundary=", at + 1)) {
        const std::size_t end = s.find("\r\n", at);
        if (end == std::string::npos) break;
        const std::string b = s.substr(at + 9, end - at - 9);
        if (b.empty() || b == "(boundary)") continue;
        for (std::size_t k = s.find(b); k != std::string::npos; k = s.find(b, k)) s.replace(k, b.size(), "(boundary)");
    }
    return s;
}

std::string printable(std::string_view s, std::size_t limit = 400) {
    std::string out;
    for (char ch : s.substr(0, limit)) {
        if (ch == '\r') out += "\\r";
        else if (ch == '\n') out += "\\n\n      ";
        else if (static_cast<unsigned char>(ch) < 32 || static_cast<unsigned char>(ch) > 126) out += '.';
        else out += ch;
    }
    if (s.size() > limit) out += "... (" + std::to_string(s.size()) + " bytes)";
    return out;
}

std::string describe(const std::vector<client_spec>& specs) {
    std::string out;
    for (std::size_t i = 0; i < specs.size(); ++i) {
        const auto& s = specs[i];
        out += "client " + std::to_string(i) + (s.pipelined ? " pipelined" : "") + (s.slow_reader ? " slow-reader" : "") +
               (s.send_buffer ? " small-send-buffer" : "") + ":\n";
        for (const auto& r : s.requests) out += "  > " + printable(r, 160) + "\n";
    }
    return out;
}

// How much of the next chunk a client sends: often a few bytes, sometimes all it may.
std::size_t cut(choices& c, std::size_t left) {
    if (left == 0) return 0;
    static constexpr std::size_t sizes[] = {1, 4, 24, 300, 5000, 70000};
    if (c.chance(4)) return left;
    return 1 + c.below(std::min(left, sizes[c.below(6)]));
}

}  // namespace

interleaving_outcome run_interleaving(choices& c, bool pooled) {
    make_interleaving_site();
    std::vector<client_spec> specs(2 + c.below(7));
    for (auto& s : specs) s = pick_client(c);

    std::vector<alone_result> alone;
    for (const auto& s : specs) alone.push_back(run_alone(s, pooled));

    stepped_loop loop(app(), options(pooled));
    std::vector<std::unique_ptr<client>> clients;
    for (std::size_t i = 0; i < specs.size(); ++i) {
        clients.push_back(std::make_unique<client>(specs[i], loop.connect(specs[i].send_buffer)));
        clients.back()->answered = alone[i].answered;
        clients.back()->before_shut = alone[i].before_shut;
    }
    // Steps in a chosen order: a client sends a cut of what it may, reads (unless it is a slow
    // reader that has not started reading), or finishes sending; the loop runs after most steps,
    // and between the others several clients' bytes arrive in one turn.
    for (std::size_t step = 0; step < 400; ++step) {
        client& cl = *clients[c.below(clients.size())];
        switch (c.below(5)) {
            case 0:
            case 1:
            case 2:
                if (!cl.send_some(cut(c, cl.may_send() - cl.sent))) cl.shut_if_done();
                break;
            case 3:
                if (cl.reading) cl.read_some(c.chance(2) ? 1 + c.below(20000) : std::size_t(-1));
                break;
            default:
                cl.reading = cl.reading || c.chance(3);
                break;
        }
        if (!c.chance(4)) loop.settle();
        const bool all_sent = std::all_of(clients.begin(), clients.end(), [](auto& x) { return x->shut; });
        if (all_sent) break;
    }
    const run_end end = run_to_end(loop, clients);

    interleaving_outcome outcome;
    for (std::size_t i = 0; i < specs.size(); ++i) {
        const std::string want = normalized(alone[i].got), got = normalized(clients[i]->got);
        std::string why;
        const auto stalled = [i](const run_end& e) { return e.stalled.find(" " + std::to_string(i) + " ") != std::string::npos; };
        if (!alone[i].end.ended) why = "alone, the connection never ended";
        else if (alone[i].end.stalled == " 0 ") why = "alone, the server left bytes it had been sent unread";
        else if (!end.ended && !clients[i]->eof) why = "interleaved, the connection never ended";
        else if (stalled(end)) why = "interleaved, the server left bytes it had been sent unread";
        else if (want != got) why = "interleaved answers differ from the answers alone";
        if (why.empty()) continue;
        std::size_t at = 0;
        while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
        const std::size_t from = at > 200 ? at - 200 : 0;
        outcome.same = false;
        outcome.report = describe(specs) + "client " + std::to_string(i) + ": " + why + " at byte " + std::to_string(at) +
                         "\n  alone:       " + printable(std::string_view(want).substr(from)) +
                         "\n  interleaved: " + printable(std::string_view(got).substr(from)) + "\n";
        return outcome;
    }
    return outcome;
}

}  // namespace vitrine::test
