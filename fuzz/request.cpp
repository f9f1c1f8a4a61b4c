// Raw bytes of one or more pipelined requests through the connection code and the program's
// route table, against a fixture site: every answer must be well-framed HTTP/1.1, and nothing
// outside the fixture's static folder may ever be served.
#include <stdlib.h>
#include <unistd.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "app.hpp"
#include "check.hpp"
#include "support/stepped_loop.hpp"
#include "web/server.hpp"

namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace vitrine;

// Content of files beside the static folder; no answer may carry it, nor the system's
// /etc/passwd, whose first line starts "root:x:0:0:".
constexpr std::string_view secret = "SECRET-OUTSIDE-THE-ROOT-91c4";

void put(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(content.data(), std::streamsize(content.size()));
}

fs::path site_root;

// A small site in a fresh temporary folder, which becomes the working directory; removed at exit.
void make_site() {
    std::string tmpl = (fs::temp_directory_path() / "vitrine-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    const fs::path root = site_root = tmpl;
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(site_root, ec);
    });
    put(root / "secret.txt", secret);
    put(root / "static-private/key.txt", secret);
    put(root / "stat/x.txt", secret);
    put(root / "templates/images.html", "<!doctype html><title>images</title><!-- note --><p>gallery</p>\n");
    put(root / "templates/ascii.html", "<!doctype html><title>ascii</title><pre>&lt;art&gt;</pre>\n");
    put(root / "static/images/a.png", std::string("\x89PNG\r\n\x1A\n", 8) + std::string(300, 'p'));
    put(root / "static/images/b c#?.jpg", "\xFF\xD8\xFF jpeg");
    put(root / "static/Spicy/s.webp", std::string_view("RIFF\0\0\0\0WEBPVP8 ", 15));
    put(root / "static/ascii_art/cat.txt", " /\\_/\\\n( o.o )\n > ^ <\n");
    put(root / "static/sub/index.html", "<p>index of sub</p>\n");
    put(root / "static/sub/deeper/plain", "no extension, plain text\n");
    put(root / "static/.hidden", "dot file\n");
    put(root / "static/%41", "literal percent name\n");
    put(root / "static/big.bin", std::string(70000, '\x01'));
    fs::current_path(root);
}

// Reads one answer and keeps only what the checks need: Beast's own field container refuses
// values past 64 KiB, which a redirect to a long path legitimately carries.
class answer_reader : public http::basic_parser<false> {
public:
    int status = 0;
    std::size_t lengths = 0, codings = 0, dates = 0;
    bool allow = false, close = false, chunked = false;
    std::uint64_t declared = 0, body = 0;

private:
    void on_request_impl(http::verb, beast::string_view, beast::string_view, int, beast::error_code&) override {}
    void on_response_impl(int code, beast::string_view, int, beast::error_code&) override { status = code; }
    void on_field_impl(http::field name, beast::string_view, beast::string_view value, beast::error_code&) override {
        if (name == http::field::content_length) {
            ++lengths;
            declared = std::stoull(std::string(value));
        }
        codings += name == http::field::transfer_encoding;
        dates += name == http::field::date;
        allow = allow || name == http::field::allow;
        close = close || (name == http::field::connection && value == "close");
    }
    void on_header_impl(beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
    std::size_t on_body_impl(beast::string_view b, beast::error_code&) override {
        body += b.size();
        return b.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override { chunked = true; }
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view b, beast::error_code&) override {
        return b.size();
    }
    void on_finish_impl(beast::error_code&) override {}
};

// The answers a conversation produced, checked for framing one by one. heads: whether each
// request that reached the handler was a HEAD, in order.
void check_answers(std::string_view out, const std::vector<bool>& heads) {
    std::size_t handled = 0;
    bool closed = false;
    while (!out.empty()) {
        FUZZ_CHECK(!closed);  // nothing may follow an answer that announced the close
        FUZZ_CHECK(out.starts_with("HTTP/1.1 "));
        answer_reader p;
        p.header_limit(1 << 20);
        p.body_limit(boost::none);
        p.eager(true);
        const bool head = handled < heads.size() && heads[handled];
        p.skip(head);
        beast::error_code ec;
        std::size_t used = p.put(boost::asio::buffer(out.data(), out.size()), ec);
        // Every answer is complete and delimited by its own Content-Length, never by the close.
        FUZZ_CHECK(!ec);
        FUZZ_CHECK(p.is_done());
        FUZZ_CHECK(p.status >= 100 && p.status <= 599);
        FUZZ_CHECK(p.codings == 0 && !p.chunked);
        if (p.status >= 200) {
            const bool bodiless = p.status == 204 || p.status == 304;
            FUZZ_CHECK(p.lengths == (bodiless ? 0u : 1u));
            FUZZ_CHECK(p.dates == 1);
            if (!head && !bodiless) FUZZ_CHECK(p.body == p.declared);
            closed = p.close;
            // "OPTIONS *" is the server's own answer (empty, so read right either way).
            if (!(p.allow && p.declared == 0)) ++handled;
        }
        out.remove_prefix(used);
    }
    // One answer per request the handler saw, and at most one refusal after them.
    FUZZ_CHECK(handled == heads.size() || handled == heads.size() + 1);
}

// 0xFF 0xFE k in the input stands for k KiB of 'a', so that short inputs can reach the sizes
// where limits and containers change behaviour (long values, long targets, big bodies).
std::string expand(std::string_view input) {
    std::string out;
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '\xFF' && i + 2 < input.size() && input[i + 1] == '\xFE') {
            out.append(std::size_t(static_cast<unsigned char>(input[i + 2])) * 1024, 'a');
            i += 2;
        } else {
            out.push_back(input[i]);
        }
    }
    return out;
}

const web::handler* site = nullptr;
std::vector<bool>* heads = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    make_site();
    load_templates();
    if (!templ) std::abort();
    heads = new std::vector<bool>;
    site = new web::handler([mux = routes()](web::response& res, const web::request& req) {
        heads->push_back(req.is_head());
        mux(res, req);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input = expand({reinterpret_cast<const char*>(data), size});
    heads->clear();
    web::server_options options;
    options.connection.limits.max_drain_bytes = 64 << 10;
    const std::string out = test::serve_bytes(*site, input, options);
    check_answers(out, *heads);
    for (std::string_view marker : {secret, std::string_view("root:x:0:0:")})
        if (input.find(marker) == std::string::npos) FUZZ_CHECK(out.find(marker) == std::string::npos);
    return 0;
}
