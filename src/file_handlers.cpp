// The media catalogue: scans ./static on every request and answers it as JSON; a folder of it
// that cannot be listed is also said on standard error.
#include "file_handlers.hpp"

#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include "web/fs/dir.hpp"
#include "web/fs/file_context.hpp"
#include "web/fs/site_faults.hpp"
#include "web/handler/errors.hpp"
#include "web/text/case_fold.hpp"
#include "web/text/json.hpp"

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

// The document's shape, shared by the records and the handler: each callable writes the
// elements of one list.
template <class Images, class Spicy, class Ascii>
void write_catalogue(web::json_writer& json, const Images& images, const Spicy& spicy, const Ascii& ascii) {
    json.begin_object().key("ImageNames").begin_array();
    images(json);
    json.end_array().key("SpicyImageNames").begin_array();
    spicy(json);
    json.end_array().key("AsciiFiles").begin_array();
    ascii(json);
    json.end_array().end_object();
}

// One element of AsciiFiles; name writes the value of its Name member.
template <class Name>
void write_ascii_entry(web::json_writer& json, const Name& name, std::int64_t font_size) {
    json.begin_object().key("Name");
    name(json);
    json.key("FontSize").integer(font_size).end_object();
}

// A matched folder, read in full before anything is written, so that the document is sized once.
struct scanned_folder {
    folder_kind kind;
    web::dir_listing listing;
    // "static/<folder>/", JSON-escaped once for all its entries.
    std::string prefix;
};

// Bytes a document element adds to its path: quotes and a comma, and for ASCII art the object
// around the name.
constexpr std::size_t element_overhead(folder_kind kind) {
    return kind == folder_kind::ascii_art ? sizeof(R"({"Name":"","FontSize":12},)") - 1 : 3;
}

// Sorted, the names lie scattered over the listing's buffer: fetching a few ahead hides the wait.
constexpr std::size_t prefetch_ahead = 8;

void write_paths(web::json_writer& json, const std::vector<scanned_folder>& folders, folder_kind kind) {
    for (const auto& f : folders) {
        if (f.kind != kind) continue;
        const auto entries = f.listing.entries();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (i + prefetch_ahead < entries.size()) __builtin_prefetch(entries[i + prefetch_ahead].name().data());
            json.string(f.prefix, entries[i].name());
        }
    }
}

void write_ascii_paths(web::json_writer& json, const std::vector<scanned_folder>& folders) {
    for (const auto& f : folders)
        if (f.kind == folder_kind::ascii_art)
            for (const auto& e : f.listing.entries())
                write_ascii_entry(json, [&](web::json_writer& j) { j.string(f.prefix, e.name()); }, ascii_font_size);
}

}  // namespace

std::string to_json(const FileData& data) {
    std::string out;
    web::json_writer json(out);
    const auto strings = [](const std::vector<std::string>& list) {
        return [&list](web::json_writer& j) {
            for (const auto& s : list) j.string(s);
        };
    };
    write_catalogue(json, strings(data.ImageNames), strings(data.SpicyImageNames), [&](web::json_writer& j) {
        for (const auto& a : data.AsciiFiles)
            write_ascii_entry(j, [&](web::json_writer& n) { n.string(a.Name); }, a.FontSize);
    });
    out.push_back('\n');
    return out;
}

// The document is written straight from the listings, without a FileData of copied paths in
// between; it is byte for byte what to_json gives for the record those listings make.
void file_handler(web::response& res, const web::request& req) {
    // Folders' scans, which cannot tell beforehand whether they will wait for the disk: the
    // first leaves the loop, and the others are made where it is made.
    const auto scanned = req.files->scan("static");
    if (!scanned) return;
    const web::dir_listing& top = *scanned;
    if (web::is_descriptor_shortage(top.error)) return web::error_out_of_descriptors(res);
    if (top.error) {
        web::report_site_fault(top.failed_op, "static", top.error);
        web::error(res, 500, web::path_error_text(top.failed_op, "static", top.error));
        return;
    }
    std::vector<scanned_folder> folders;
    std::size_t size = sizeof(R"({"ImageNames":[],"SpicyImageNames":[],"AsciiFiles":[]})");
    for (const auto& entry : top.entries()) {
        const folder_name* match = match_folder(entry.name());
        if (!match) continue;
        std::string dir = "static/";
        dir += entry.name();
        // A folder that cannot be read (or is no folder) gives what was read before the failure.
        scanned_folder f{match->kind, std::move(*req.files->scan(dir)), {}};
        // A catalogue short of a folder for want of a descriptor would pass for the whole one.
        if (web::is_descriptor_shortage(f.listing.error)) return web::error_out_of_descriptors(res);
        // The folder's name came from the site, not the client: any failure is the site's.
        if (f.listing.error) web::report_site_fault(f.listing.failed_op, dir, f.listing.error);
        web::append_json_escaped(f.prefix, dir);
        f.prefix.push_back('/');
        size += f.listing.name_bytes() + f.listing.entries().size() * (f.prefix.size() + element_overhead(f.kind));
        folders.push_back(std::move(f));
    }
    auto body = std::make_shared<std::string>();
    body->reserve(size);
    web::json_writer json(*body);
    write_catalogue(
        json, [&](web::json_writer& j) { write_paths(j, folders, folder_kind::images); },
        [&](web::json_writer& j) { write_paths(j, folders, folder_kind::spicy); },
        [&](web::json_writer& j) { write_ascii_paths(j, folders); });
    body->push_back('\n');
    res.set("Content-Type", "application/json");
    res.write_shared(std::move(body));
}

}  // namespace vitrine
