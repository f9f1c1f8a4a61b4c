// The media catalogue: scans ./static on every request and answers it as JSON.
#include "file_handlers.hpp"

#include <array>
#include <string_view>

#include "web/dir.hpp"
#include "web/errors.hpp"
#include "web/fold.hpp"
#include "web/json.hpp"

namespace vitrine {
namespace {

constexpr std::int64_t ascii_font_size = 12;

enum class folder_kind { images, spicy, ascii_art };

struct folder_name {
    std::string_view name;
    folder_kind kind;
};

// Tried in this order; the first match decides.
constexpr std::array<folder_name, 3> folder_names{{
    {"images", folder_kind::images},
    {"spicy", folder_kind::spicy},
    {"ascii_art", folder_kind::ascii_art},
}};

const folder_name* match_folder(std::string_view entry) {
    for (const auto& f : folder_names)
        if (web::equal_fold(entry, f.name)) return &f;
    return nullptr;
}

void add_entry(FileData& data, folder_kind kind, std::string path) {
    switch (kind) {
        case folder_kind::images:
            data.ImageNames.push_back(std::move(path));
            break;
        case folder_kind::spicy:
            data.SpicyImageNames.push_back(std::move(path));
            break;
        case folder_kind::ascii_art:
            data.AsciiFiles.push_back({std::move(path), ascii_font_size});
            break;
    }
}

void write_names(web::json_writer& json, std::string_view key, const std::vector<std::string>& names) {
    json.key(key).begin_array();
    for (const auto& n : names) json.string(n);
    json.end_array();
}

}  // namespace

std::string to_json(const FileData& data) {
    std::string out;
    web::json_writer json(out);
    json.begin_object();
    write_names(json, "ImageNames", data.ImageNames);
    write_names(json, "SpicyImageNames", data.SpicyImageNames);
    json.key("AsciiFiles").begin_array();
    for (const auto& a : data.AsciiFiles)
        json.begin_object().key("Name").string(a.Name).key("FontSize").integer(a.FontSize).end_object();
    json.end_array().end_object();
    out.push_back('\n');
    return out;
}

void file_handler(web::response& w, const web::request&) {
    FileData data;
    const web::dir_names top = web::read_dir_names("static");
    if (top.error) {
        web::error(w, 500, top.error_text);
        return;
    }
    for (const auto& folder : top.names) {
        const folder_name* match = match_folder(folder);
        if (!match) continue;
        const std::string dir = "static/" + folder;
        // A folder that cannot be read (or is no folder) gives what was read before the failure.
        for (const auto& entry : web::read_dir_names(dir).names) add_entry(data, match->kind, dir + "/" + entry);
    }
    w.set("Content-Type", "application/json");
    w.write(to_json(data));
}

}  // namespace vitrine
