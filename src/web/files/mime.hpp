// Content types by file-name extension: a built-in table completed from the system's MIME files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vitrine::web {

// Extensions (with their dot, any case) and their types. Built-in entries come first and are
// never replaced; an extension keeps the first type it was given.
class mime_table {
public:
    // "" when ext is unknown.
    std::string_view lookup(std::string_view ext) const;

private:
    struct fold_hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const;
    };
    struct fold_equal {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const;
    };

    void add(std::string_view ext, std::string_view type);

    // Every extension of one to eight bytes is also here, its bytes lowered and packed into a
    // word: looking one up is a multiply and a compare or two, where hashing and comparing it
    // folded byte by byte cost more than the rest of finding a file's type.
    struct short_entry {
        std::uint64_t key = 0;
        std::size_t size = 0;  // 0: a free slot
        std::string type;
    };
    static bool pack(std::string_view ext, std::uint64_t& key);
    std::size_t slot_of(std::uint64_t key) const;
    void add_short(std::uint64_t key, std::size_t size, std::string_view type);

    std::unordered_map<std::string, std::string, fold_hash, fold_equal> types_;
    std::vector<short_entry> short_;  // open addressing, a power of two in size, at most half full
    std::size_t short_count_ = 0;

    friend mime_table load_mime_table(const std::vector<std::string>&, const std::vector<std::string>&);
};

// The built-in table, completed from the first readable freedesktop globs2 file of globs_files
// ("weight:type:*.ext" lines) or, when none is readable, from every readable mime.types file
// ("type ext ext ..." lines). A text/* type from a file without a charset gets "; charset=utf-8".
mime_table load_mime_table(const std::vector<std::string>& globs_files,
                           const std::vector<std::string>& mime_types_files);

// Reads the system's usual MIME files into the process-wide table, at start-up: before the
// event loops, so that none of them reads a file for it, or waits for another that does.
void load_system_mime_types();

// The type for ext (".png", any case) from the built-ins and the system's usual MIME files
// (loaded by load_system_mime_types, or else on first use); "" when unknown.
std::string_view type_by_extension(std::string_view ext);

// The extension of the last path element of file_name, from its last '.'; "" when it has none.
std::string_view extension_of(std::string_view file_name);

}  // namespace vitrine::web
