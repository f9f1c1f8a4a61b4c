// Micro-benchmarks of the request path's hot spots: routing, path decoding, Range parsing,
// sniffing, the catalogue and folder listings, and whole pipelined conversations through serve_bytes.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "app.hpp"
#include "file_handlers.hpp"
#include "support/stepped_loop.hpp"
#include "web/files/file_server.hpp"
#include "web/handler/mux.hpp"
#include "web/files/ranges.hpp"
#include "web/server.hpp"
#include "web/text/sniff.hpp"
#include "web/text/url.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vitrine;

web::request make_request(std::string path) {
    web::request req;
    req.method = "GET";
    req.target = path;
    req.raw_path = path;
    req.path = std::move(path);
    req.headers = {{"Host", "localhost"}, {"User-Agent", "bench"}, {"Accept", "*/*"}};
    return req;
}

// The program's route shapes with handlers that do nothing, so only the dispatch is timed.
void BM_mux_dispatch(benchmark::State& state) {
    web::mux m;
    auto nothing = [](web::response&, const web::request&) {};
    m.handle("/", nothing);
    m.handle("/files", nothing);
    m.handle("/ascii", nothing);
    m.handle("/static/", nothing);
    const auto req = make_request("/static/images/a.png");
    for (auto _ : state) {
        web::response res;
        m(res, req);
        benchmark::DoNotOptimize(res);
    }
}
BENCHMARK(BM_mux_dispatch);

void BM_unescape_and_clean(benchmark::State& state) {
    const std::string raw = "/static/images/./summer%202024/../summer%202024/beach%20day%20%231.png";
    for (auto _ : state) {
        auto decoded = web::unescape(raw);
        auto cleaned = web::clean_path(*decoded);
        benchmark::DoNotOptimize(cleaned);
    }
}
BENCHMARK(BM_unescape_and_clean);

void BM_parse_ranges(benchmark::State& state) {
    const std::vector<std::string> headers = {"bytes=0-1023", "bytes=-500", "bytes=100-199, 400-499, 9000-"};
    for (auto _ : state)
        for (const auto& h : headers) benchmark::DoNotOptimize(web::parse_ranges(h, 1 << 20));
    state.SetItemsProcessed(state.iterations() * std::int64_t(headers.size()));
}
BENCHMARK(BM_parse_ranges);

void BM_sniff_512(benchmark::State& state) {
    // Plain text runs every signature before it settles, the slowest ordinary case.
    std::string text;
    while (text.size() < web::sniff_length) text += "The quick brown fox jumps over the lazy dog. ";
    text.resize(web::sniff_length);
    for (auto _ : state) benchmark::DoNotOptimize(web::detect_content_type(text));
    state.SetBytesProcessed(state.iterations() * std::int64_t(text.size()));
}
BENCHMARK(BM_sniff_512);

void BM_catalogue_json_1000(benchmark::State& state) {
    FileData data;
    for (int i = 0; i < 1000; ++i) data.ImageNames.push_back("static/images/photo-" + std::to_string(i) + ".png");
    for (auto _ : state) benchmark::DoNotOptimize(to_json(data));
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_catalogue_json_1000);

// A site in a temp folder, the working directory while it lives, as the program expects.
class site {
public:
    site() {
        std::string tmpl = (fs::temp_directory_path() / "vitrine-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        root_ = tmpl;
        fs::create_directories(root_ / "static" / "images");
        fs::create_directories(root_ / "templates");
        std::ofstream(root_ / "static" / "images" / "a.png", std::ios::binary) << std::string(4096, 'x');
        std::ofstream(root_ / "templates" / "images.html") << "<!doctype html><title>images</title>\n";
        std::ofstream(root_ / "templates" / "ascii.html") << "<!doctype html><title>ascii</title>\n";
        old_ = fs::current_path();
        fs::current_path(root_);
        load_templates();
    }
    ~site() {
        std::error_code ec;
        fs::current_path(old_, ec);
        fs::remove_all(root_, ec);
    }

private:
    fs::path root_, old_;
};

std::string pipelined(std::string_view target, int count) {
    std::string one = "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\nUser-Agent: bench\r\n\r\n";
    std::string all;
    for (int i = 0; i < count; ++i) all += one;
    return all;
}

// Parsing, routing, the handler and writing, for 100 requests on one in-memory connection.
void BM_serve_bytes_100(benchmark::State& state, std::string_view target) {
    site s;
    const web::handler h = routes();
    const std::string input = pipelined(target, 100);
    std::size_t out = 0;
    for (auto _ : state) out += test::serve_bytes(h, input).size();
    benchmark::DoNotOptimize(out);
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK_CAPTURE(BM_serve_bytes_100, static_4k, "/static/images/a.png");
BENCHMARK_CAPTURE(BM_serve_bytes_100, page, "/");

// Folders of many entries in a temp folder, made once per shape and kept for the whole run:
// static/images, static/spicy and static/ascii_art with the given counts, plus static/list.
class media_site {
public:
    media_site(int images, int spicy, int ascii) {
        std::string tmpl = (fs::temp_directory_path() / "vitrine-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        root_ = tmpl;
        fill("images", "photo-", ".jpg", images);
        fill("spicy", "hot ", ".png", spicy);
        fill("ascii_art", "art_", ".txt", ascii);
    }
    ~media_site() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const fs::path& root() const { return root_; }

private:
    void fill(const std::string& folder, const std::string& prefix, const std::string& suffix, int count) {
        const fs::path dir = root_ / "static" / folder;
        fs::create_directories(dir);
        for (int i = 0; i < count; ++i) {
            const std::string name = (dir / (prefix + std::to_string(i) + suffix)).string();
            const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0) std::abort();
            ::close(fd);
        }
    }

    fs::path root_;
};

// One per shape for the whole run: making 100,000 files is slow.
const media_site& site_of(int images, int spicy, int ascii) {
    static std::map<std::tuple<int, int, int>, std::unique_ptr<media_site>> sites;
    auto& s = sites[{images, spicy, ascii}];
    if (!s) s = std::make_unique<media_site>(images, spicy, ascii);
    return *s;
}

long minor_faults() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

struct cwd_in {
    explicit cwd_in(const fs::path& p) : old(fs::current_path()) { fs::current_path(p); }
    ~cwd_in() { fs::current_path(old); }
    fs::path old;
};

// The floor under the catalogue and the listings: open, getdents64 into one large buffer until
// the end, close, for each folder of the site, with nothing done with the entries.
void BM_getdents_floor(benchmark::State& state) {
    const int images = int(state.range(0)), spicy = int(state.range(1)), ascii = int(state.range(2));
    const auto& s = site_of(images, spicy, ascii);
    cwd_in in(s.root());
    static std::vector<char> buf(1 << 20);
    std::int64_t entries = 0;
    for (auto _ : state) {
        for (const char* dir : {"static/images", "static/spicy", "static/ascii_art"}) {
            const int fd = ::open(dir, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_DIRECTORY);
            for (;;) {
                const ssize_t n = ::getdents64(fd, buf.data(), buf.size());
                if (n <= 0) break;
                for (ssize_t at = 0; at < n; at += reinterpret_cast<const dirent64*>(buf.data() + at)->d_reclen)
                    ++entries;
            }
            ::close(fd);
        }
    }
    benchmark::DoNotOptimize(entries);
    state.SetItemsProcessed(state.iterations() * (images + spicy + ascii));
}
BENCHMARK(BM_getdents_floor)
    ->Args({10000, 1000, 100})
    ->Args({1000, 0, 0})
    ->Args({10000, 0, 0})
    ->Args({100000, 0, 0})
    ->Unit(benchmark::kMicrosecond);

// Calls the handler as a request would, counting the body's bytes and the page faults it costs.
void time_handler(benchmark::State& state, const web::handler& h, const web::request& req, std::int64_t entries) {
    std::uint64_t bytes = 0;
    const long faults = minor_faults();
    for (auto _ : state) {
        web::response res;
        h(res, req);
        bytes += res.body_size();
    }
    state.SetItemsProcessed(state.iterations() * entries);
    state.counters["body_bytes"] = double(bytes) / double(state.iterations());
    state.counters["page_faults"] = double(minor_faults() - faults) / double(state.iterations());
}

// The "/files" handler, scanning afresh on every call as it does per request.
void BM_catalogue(benchmark::State& state) {
    const int images = int(state.range(0)), spicy = int(state.range(1)), ascii = int(state.range(2));
    const auto& s = site_of(images, spicy, ascii);
    cwd_in in(s.root());
    time_handler(state, file_handler, make_request("/files"), images + spicy + ascii);
}
BENCHMARK(BM_catalogue)
    ->Args({10000, 1000, 100})
    ->Args({1000, 0, 0})
    ->Args({10000, 0, 0})
    ->Args({100000, 0, 0})
    ->Unit(benchmark::kMicrosecond);

// A folder's HTML listing through the file server, as the static route answers it.
void BM_listing(benchmark::State& state) {
    const int count = int(state.range(0));
    const auto& s = site_of(count, 0, 0);
    time_handler(state, web::file_server((s.root() / "static").string()), make_request("/images/"), count);
}
BENCHMARK(BM_listing)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
