// Content types by file-name extension: the built-in table, the readers of the system's globs2 and
// mime.types files, and the process-wide table loaded on first use.
#include "web/files/mime.hpp"

#include <algorithm>
#include <fstream>
#include <istream>
#include <utility>

#include "web/text/case_fold.hpp"
#include "web/text/char_classes.hpp"

namespace vitrine::web {
namespace {

using namespace std::literals;

struct builtin_type {
    std::string_view ext;
    std::string_view type;
};

// The types the server must answer the same everywhere, whatever the system's files say. It
// publishes media: the system's files know some of these extensions as something else (".ts" as
// Qt Linguist, ".srt" as plain text) or not at all, so the types that browsers and players
// expect are fixed here, IANA's where one is registered, the common x- type where not.
constexpr builtin_type builtin_types[] = {
    {".3gp", "video/3gpp"},
    {".aac", "audio/aac"},
    {".arw", "image/x-sony-arw"},
    {".avi", "video/x-msvideo"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".cr2", "image/x-canon-cr2"},
    {".cr3", "image/x-canon-cr3"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".dng", "image/x-adobe-dng"},
    {".flac", "audio/flac"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".heic", "image/heic"},
    {".heif", "image/heif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/x-icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".jxl", "image/jxl"},
    {".m2ts", "video/mp2t"},
    {".m3u", "audio/x-mpegurl"},
    {".m3u8", "application/vnd.apple.mpegurl"},
    {".m4a", "audio/mp4"},
    {".m4s", "video/iso.segment"},
    {".m4v", "video/mp4"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mka", "audio/x-matroska"},
    {".mkv", "video/x-matroska"},
    {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".mpd", "application/dash+xml"},
    {".mpeg", "video/mpeg"},
    {".mpg", "video/mpeg"},
    {".mts", "video/mp2t"},
    {".nef", "image/x-nikon-nef"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".opus", "audio/ogg"},
    {".orf", "image/x-olympus-orf"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".raf", "image/x-fuji-raf"},
    {".rw2", "image/x-panasonic-rw2"},
    {".srt", "application/x-subrip"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".ts", "video/mp2t"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".vtt", "text/vtt; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".weba", "audio/webm"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_tchar(c)) return false;
    return true;
}

// A bare "type/subtype"; anything else in a system file would end up in a header as it is.
bool is_media_type(std::string_view s) {
    const auto slash = s.find('/');
    return slash != std::string_view::npos && is_token(s.substr(0, slash)) && is_token(s.substr(slash + 1));
}

// An extension name without its dot, as the files write it. One holding another dot
// ("tar.gz") is skipped: extension_of never yields it.
bool is_extension_name(std::string_view s) { return is_token(s) && s.find('.') == std::string_view::npos; }

bool has_upper(std::string_view s) {
    for (char c : s)
        if (c >= 'A' && c <= 'Z') return true;
    return false;
}

// Pages and scripts are written in UTF-8 here, so a text type says so.
std::string with_charset(std::string_view type) {
    std::string out(type);
    if (type.size() > 5 && ascii_iequals(type.substr(0, 5), "text/")) out += "; charset=utf-8";
    return out;
}

std::string_view trim(std::string_view s) {
    constexpr auto space = " \t\r\n"sv;
    const auto first = s.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// Splits off the text before the next `sep` (or all of it).
std::string_view next_field(std::string_view& rest, char sep) {
    const auto at = rest.find(sep);
    const auto field = rest.substr(0, at);
    rest = at == std::string_view::npos ? std::string_view{} : rest.substr(at + 1);
    return field;
}

// globs2 lines are "weight:type:glob[:flags]", heaviest first, so the first type given to an
// extension is the one to keep. Only plain "*.ext" globs name an extension. Lookups ignore case,
// so the globs written in lower case go first: "*.c" (C) must win over "*.C" (C++).
void read_globs2(std::istream& in, const auto& add) {
    std::vector<std::pair<std::string, std::string>> capitalised;
    for (std::string line; std::getline(in, line);) {
        std::string_view rest = trim(line);
        if (rest.empty() || rest.front() == '#') continue;
        next_field(rest, ':');
        const auto type = next_field(rest, ':');
        const auto glob = next_field(rest, ':');
        bool case_sensitive = false;
        while (!rest.empty()) case_sensitive |= next_field(rest, ',') == "cs";
        if (!glob.starts_with("*.") || !is_media_type(type)) continue;
        const auto name = glob.substr(2);
        if (!is_extension_name(name)) continue;
        if (!has_upper(name))
            add("." + std::string(name), with_charset(type));
        else if (!case_sensitive)
            capitalised.emplace_back("." + std::string(name), with_charset(type));
    }
    for (const auto& [ext, type] : capitalised) add(ext, type);
}

// mime.types lines are "type ext ext ...", with '#' starting a comment.
void read_mime_types(std::istream& in, const auto& add) {
    for (std::string line; std::getline(in, line);) {
        for (char& c : line)
            if (c == '\t' || c == '\r') c = ' ';
        std::string_view rest = line;
        rest = trim(rest.substr(0, rest.find('#')));
        const auto type = next_field(rest, ' ');
        if (!is_media_type(type)) continue;
        const auto full_type = with_charset(type);
        while (!(rest = trim(rest)).empty()) {
            const auto name = next_field(rest, ' ');
            if (is_extension_name(name)) add("." + std::string(name), full_type);
        }
    }
}

}  // namespace

std::size_t mime_table::fold_hash::operator()(std::string_view s) const {
    std::size_t h = 14695981039346656037ull;
    for (char c : s) h = (h ^ static_cast<unsigned char>(ascii_lower(c))) * 1099511628211ull;
    return h;
}

bool mime_table::fold_equal::operator()(std::string_view a, std::string_view b) const {
    return ascii_iequals(a, b);
}

bool mime_table::pack(std::string_view ext, std::uint64_t& key) {
    if (ext.empty() || ext.size() > 8) return false;
    std::uint64_t x = 0;
    for (std::size_t i = 0; i < ext.size(); ++i) x |= std::uint64_t(static_cast<unsigned char>(ext[i])) << (8 * i);
    // A to Z lowered in all eight bytes at once: adding to each byte's low seven bits sets its
    // top bit from 'A' on, and again from past 'Z'; bytes above 0x7f are left as they are.
    constexpr std::uint64_t ones = 0x0101010101010101ull, tops = 0x8080808080808080ull;
    const std::uint64_t low = x & ~tops;
    const std::uint64_t upper = ((low + (0x80 - 'A') * ones) ^ (low + (0x80 - 'Z' - 1) * ones)) & ~x & tops;
    key = x | (upper >> 2);
    return true;
}

std::size_t mime_table::slot_of(std::uint64_t key) const {
    return std::size_t((key * 0x9e3779b97f4a7c15ull) >> 32) & (short_.size() - 1);
}

std::string_view mime_table::lookup(std::string_view ext) const {
    if (std::uint64_t key; pack(ext, key)) {
        if (short_.empty()) return {};
        for (std::size_t i = slot_of(key);; i = (i + 1) & (short_.size() - 1)) {
            const auto& e = short_[i];
            if (e.size == 0) return {};
            if (e.key == key && e.size == ext.size()) return e.type;
        }
    }
    const auto it = types_.find(ext);
    return it == types_.end() ? std::string_view{} : std::string_view(it->second);
}

void mime_table::add_short(std::uint64_t key, std::size_t size, std::string_view type) {
    if (2 * (short_count_ + 1) > short_.size()) {
        std::vector<short_entry> old(std::max<std::size_t>(64, 2 * short_.size()));
        old.swap(short_);
        short_count_ = 0;
        for (auto& e : old)
            if (e.size != 0) add_short(e.key, e.size, e.type);
    }
    std::size_t i = slot_of(key);
    while (short_[i].size != 0) i = (i + 1) & (short_.size() - 1);
    short_[i] = {key, size, std::string(type)};
    ++short_count_;
}

void mime_table::add(std::string_view ext, std::string_view type) {
    if (types_.find(ext) != types_.end()) return;
    std::string key(ext);
    for (char& c : key) c = ascii_lower(c);
    if (std::uint64_t packed; pack(key, packed)) add_short(packed, key.size(), type);
    types_.emplace(std::move(key), type);
}

mime_table load_mime_table(const std::vector<std::string>& globs_files,
                           const std::vector<std::string>& mime_types_files) {
    mime_table table;
    const auto add = [&table](std::string_view ext, std::string_view type) { table.add(ext, type); };
    for (const auto& entry : builtin_types) add(entry.ext, entry.type);
    for (const auto& path : globs_files) {
        if (std::ifstream in(path); in) {
            read_globs2(in, add);
            return table;
        }
    }
    for (const auto& path : mime_types_files)
        if (std::ifstream in(path); in) read_mime_types(in, add);
    return table;
}

namespace {

[[gnu::noinline, gnu::cold]] mime_table load_system_table() {
    return load_mime_table(
        {"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"},
        {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types", "/etc/httpd/conf/mime.types"});
}

// The file lists are built apart, so that every later call is the guard's test alone.
const mime_table& system_table() {
    static const mime_table table = load_system_table();
    return table;
}

}  // namespace

void load_system_mime_types() { system_table(); }

std::string_view type_by_extension(std::string_view ext) { return system_table().lookup(ext); }

// From the end: the first dot before any slash is the last dot of the base name.
std::string_view extension_of(std::string_view file_name) {
    for (std::size_t i = file_name.size(); i-- > 0;) {
        if (file_name[i] == '.') return file_name.substr(i);
        if (file_name[i] == '/') break;
    }
    return {};
}

}  // namespace vitrine::web
