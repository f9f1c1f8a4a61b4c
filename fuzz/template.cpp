// The template parser and the page-text escaper. The input is up to three templates a.html,
// b.html, c.html (separated by a 0x01 byte) and, as a whole, one page of text. An escaped page
// must scan again to the end in the text context and come out unchanged: no comment of the
// page text survives, and no stray '<' is left to open one.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.hpp"
#include "web/text/html_template.hpp"
#include "web/text/page_text.hpp"

namespace {

using namespace vitrine::web;

void check_escaped(std::string_view page) {
    std::string error;
    const auto again = escape_page_text(page, error);
    if (!again) std::fprintf(stderr, "rescan failed: %s\n", error.c_str());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == page);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string error;

    if (const auto page = escape_page_text(input, error)) {
        FUZZ_CHECK(page->size() <= input.size() * 4);
        check_escaped(*page);
    }

    std::vector<std::pair<std::string, std::string>> sources;
    std::string_view rest = input;
    for (const char* name : {"a.html", "b.html", "c.html"}) {
        const auto cut = rest.find('\x01');
        sources.emplace_back(name, std::string(rest.substr(0, cut)));
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    const auto set = template_set::parse(std::move(sources), error);
    if (!set) return 0;
    for (const char* name : {"a.html", "b.html", "c.html"}) {
        if (!set->contains(name)) continue;
        const auto first = set->render(name, error);
        // Cached: the second answer is the very same page.
        FUZZ_CHECK(set->render(name, error) == first);
        if (first) check_escaped(*first);
    }
    return 0;
}
