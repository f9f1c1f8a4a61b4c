// The JSON writer and the catalogue document: whatever the names, the output parses as JSON
// (checked by an independent parser), and every name comes back as it went in, with each byte
// that is not part of valid UTF-8 read back as U+FFFD.
#include <boost/json.hpp>
#include <boost/json/src.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "file_handlers.hpp"
#include "web/text/json.hpp"

namespace {

namespace json = boost::json;
using namespace vitrine;

// The length of the well-formed UTF-8 sequence at the start of s (Unicode table 3-7), or 0.
std::size_t sequence_length(std::string_view s) {
    auto b = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0x100u; };
    auto in = [](unsigned v, unsigned lo, unsigned hi) { return v >= lo && v <= hi; };
    const unsigned b0 = b(0);
    if (b0 < 0x80) return 1;
    if (in(b0, 0xC2, 0xDF)) return in(b(1), 0x80, 0xBF) ? 2 : 0;
    if (in(b0, 0xE0, 0xEF)) {
        const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
        return in(b(1), lo, hi) && in(b(2), 0x80, 0xBF) ? 3 : 0;
    }
    if (in(b0, 0xF0, 0xF4)) {
        const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
        return in(b(1), lo, hi) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

// What a reader of the JSON must get back for name.
std::string expected(std::string_view name) {
    std::string out;
    while (!name.empty()) {
        const std::size_t n = sequence_length(name);
        out += n ? name.substr(0, n) : std::string_view("\xEF\xBF\xBD");
        name.remove_prefix(n ? n : 1);
    }
    return out;
}

// Safe to place inside a script element or an HTML attribute as it is.
void check_bytes(std::string_view out) {
    for (char c : out) {
        FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);
        FUZZ_CHECK(c != '<' && c != '>' && c != '&');
    }
    FUZZ_CHECK(out.find("\xE2\x80\xA8") == std::string_view::npos);
    FUZZ_CHECK(out.find("\xE2\x80\xA9") == std::string_view::npos);
}

json::value parse(std::string_view text) {
    json::error_code ec;
    json::value v = json::parse(json::string_view(text.data(), text.size()), ec);
    if (ec) std::fprintf(stderr, "not JSON (%s): %.*s\n", ec.message().c_str(), int(text.size()), text.data());
    FUZZ_CHECK(!ec);
    return v;
}

bool same(const json::value& v, std::string_view want) {
    return v.is_string() && std::string_view(v.as_string()) == want;
}

}  // namespace

// Input: a separator byte, then names separated by it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const char separator = static_cast<char>(data[0]);
    std::vector<std::string> names;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    for (;;) {
        const auto cut = rest.find(separator);
        names.emplace_back(rest.substr(0, cut));
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }

    FileData catalogue;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i % 3 == 0) catalogue.ImageNames.push_back(names[i]);
        if (i % 3 == 1) catalogue.SpicyImageNames.push_back(names[i]);
        if (i % 3 == 2) catalogue.AsciiFiles.push_back({names[i], 12});
    }
    const std::string document = to_json(catalogue);
    FUZZ_CHECK(document.ends_with("}\n") && !document.ends_with("\n}\n"));
    check_bytes(std::string_view(document).substr(0, document.size() - 1));
    const json::value doc = parse(document);
    const json::object& top = doc.as_object();
    FUZZ_CHECK(top.size() == 3);
    auto member = top.begin();
    FUZZ_CHECK(member[0].key() == "ImageNames" && member[1].key() == "SpicyImageNames" &&
               member[2].key() == "AsciiFiles");
    const auto& images = member[0].value().as_array();
    const auto& spicy = member[1].value().as_array();
    const auto& ascii = member[2].value().as_array();
    FUZZ_CHECK(images.size() == catalogue.ImageNames.size() && spicy.size() == catalogue.SpicyImageNames.size() &&
               ascii.size() == catalogue.AsciiFiles.size());
    for (std::size_t i = 0; i < images.size(); ++i) FUZZ_CHECK(same(images[i], expected(catalogue.ImageNames[i])));
    for (std::size_t i = 0; i < spicy.size(); ++i) FUZZ_CHECK(same(spicy[i], expected(catalogue.SpicyImageNames[i])));
    for (std::size_t i = 0; i < ascii.size(); ++i) {
        const auto& entry = ascii[i].as_object();
        FUZZ_CHECK(entry.size() == 2 && entry.begin()[0].key() == "Name" && entry.begin()[1].key() == "FontSize");
        FUZZ_CHECK(same(entry.begin()[0].value(), expected(catalogue.AsciiFiles[i].Name)));
        FUZZ_CHECK(entry.begin()[1].value() == 12);
    }

    // The same names as member keys, through the writer itself.
    std::string keyed;
    web::json_writer w(keyed);
    w.begin_array();
    for (std::size_t i = 0; i < names.size(); ++i) w.begin_object().key(names[i]).integer(std::int64_t(i)).end_object();
    w.end_array();
    check_bytes(keyed);
    const json::value keys = parse(keyed);
    FUZZ_CHECK(keys.as_array().size() == names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto& object = keys.as_array()[i].as_object();
        FUZZ_CHECK(object.size() == 1 && object.begin()->key() == expected(names[i]) && object.begin()->value() == i);
    }
    return 0;
}
