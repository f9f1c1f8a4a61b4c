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
    put(root / "static/Spicy/s.webp", "RIFF\0\0\0\0WEBPVP8 ");
    put(root / "static/ascii_art/cat.txt", " /\\_/\\\n( o.o )\n > ^ <\n");
    put(root / "static/sub/index.html", "<p>index of sub</p>\n");
    put(root / "static/sub/deeper/plain", "no extension, plain text\n");
    put(root / "static/.hidden", "dot file\n");
    put(root / "static/%41", "literal percent name\n");
    put(root / "static/big.bin", std::string(70000, '\x01'));
    fs::current_path(root);
}

// The answers a conversation produced, checked for framing one by one. heads: whether each
// request that reached the handler was a HEAD, in order.
void check_answers(std::string_view out, const std::vector<bool>& heads) {
    std::size_t handled = 0;
    bool closed = false;
    while (!out.empty()) {
        FUZZ_CHECK(!closed);  // nothing may follow an answer that announced the close
        FUZZ_CHECK(out.starts_with("HTTP/1.1 "));
        http::response_parser<http::string_body> p;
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
        const auto& msg = p.get();
        const int status = int(msg.result_int());
        FUZZ_CHECK(status >= 100 && status <= 599);
        FUZZ_CHECK(msg.count(http::field::transfer_encoding) == 0);
        if (status >= 200) {
            const bool bodiless = status == 204 || status == 304;
            FUZZ_CHECK(msg.count(http::field::content_length) == (bodiless ? 0u : 1u));
            FUZZ_CHECK(msg.count(http::field::date) == 1);
            if (!head && !bodiless)
                FUZZ_CHECK(msg.body().size() == std::stoull(std::string(msg[http::field::content_length])));
            closed = !msg.keep_alive() || msg[http::field::connection] == "close";
            // "OPTIONS *" is the server's own answer (empty, so read right either way).
            if (!(msg.count(http::field::allow) && msg.body().empty())) ++handled;
        }
        out.remove_prefix(used);
    }
    // One answer per request the handler saw, and at most one refusal after them.
    FUZZ_CHECK(handled == heads.size() || handled == heads.size() + 1);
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
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    heads->clear();
    web::server_options options;
    options.max_header_bytes = 8192;
    options.max_drain_bytes = 4096;
    const std::string out = web::serve_bytes(*site, input, options);
    check_answers(out, *heads);
    for (std::string_view marker : {secret, std::string_view("root:x:0:0:")})
        if (input.find(marker) == std::string_view::npos) FUZZ_CHECK(out.find(marker) == std::string::npos);
    return 0;
}
