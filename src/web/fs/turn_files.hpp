// The files opened during one turn of an event loop, shared by the requests of that turn: one
// open and fstat (and, for a small file, one read) serve every request of the turn for the
// same path. Nothing outlives the turn, so a file changed on disk is seen by the next one as it
// is. Owned by its loop's state; used on the loop's thread only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "web/fs/opened_file.hpp"

namespace vitrine::web {

class event_loop;

class turn_files {
public:
    explicit turn_files(event_loop& loop) : loop_(loop) {}
    turn_files(const turn_files&) = delete;
    turn_files& operator=(const turn_files&) = delete;

    // What this turn opened at path, if it did.
    const opened_file* find(std::string_view path) const {
        for (std::size_t i = 0; i < used_; ++i)
            if (entries_[i].path == path) return &entries_[i].file;
        return nullptr;
    }
    // Kept for the rest of the turn, room allowing (a turn keeps at most max_entries).
    void keep(std::string_view path, const opened_file& file);

    static constexpr std::size_t max_entries = 64;

private:
    void clear();

    struct entry {
        std::string path;
        opened_file file;
    };
    event_loop& loop_;
    // The first used entries are this turn's; the rest keep their path's storage for the next
    // turns, their files already let go.
    std::vector<entry> entries_;
    std::size_t used_ = 0;
    bool clearing_ = false;  // a clear is due at the end of this turn
};

}  // namespace vitrine::web
