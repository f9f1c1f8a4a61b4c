// Micro-benchmarks of the request path's hot spots: routing, path decoding, Range parsing,
// sniffing, the catalogue's JSON, and whole pipelined conversations through serve_bytes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app.hpp"
#include "file_handlers.hpp"
#include "web/mux.hpp"
#include "web/ranges.hpp"
#include "web/server.hpp"
#include "web/sniff.hpp"
#include "web/url.hpp"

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
    for (auto _ : state) out += web::serve_bytes(h, input).size();
    benchmark::DoNotOptimize(out);
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK_CAPTURE(BM_serve_bytes_100, static_4k, "/static/images/a.png");
BENCHMARK_CAPTURE(BM_serve_bytes_100, page, "/");

}  // namespace

BENCHMARK_MAIN();
