/*
 * Fills entry slots in order and books one clear per turn, at the first keep, to empty them.
 */
#include "web/fs/turn_files.hpp"

#include "web/loop/event_loop.hpp"

namespace vitrine::web {

void turn_files::keep(std::string_view path, const opened_file& file) {
    if (used_ >= max_entries) return;
    if (!clearing_) {
        loop_.at_turn_end([this] { clear(); });
        clearing_ = true;
    }
    // After a turn that used three slots, the next turn's first three keeps add none.
    if (used_ == entries_.size()) entries_.emplace_back();
    entries_[used_].path.assign(path);
    entries_[used_].file = file;
    ++used_;
}

void turn_files::clear() {
    // Drops this turn's references to handles and contents, which may close descriptors here.
    for (std::size_t i = 0; i < used_; ++i) entries_[i].file = {};
    used_ = 0;
    clearing_ = false;
}

}  // namespace vitrine::web
