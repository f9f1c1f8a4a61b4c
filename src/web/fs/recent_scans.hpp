// Folders scanned lately, by device and inode, with the times they had then and how many
// entries they held: a small folder that is unchanged since (its modification and change times
// the same) and was read moments ago has its blocks in memory still, nearly always, so its scan
// costs less on the loop than a hand-off to the pool and back. Shared by the loops and the
// pool's threads.
#pragma once

#include <sys/stat.h>

#include <cstddef>

namespace vitrine::web {

// Folders of at most this many entries are scanned on the loop when they are known.
inline constexpr std::size_t loop_scan_entries = 1000;

// Whether the folder, as fstat gave it now, was scanned lately with no more than
// loop_scan_entries entries and is unchanged since.
bool scanned_lately(const struct stat& folder);
// That the folder, as fstat gave it before its scan, held `entries`.
void note_scan(const struct stat& folder, std::size_t entries);

}  // namespace vitrine::web
