// Folders scanned lately, by device and inode, with the times they had then and how many
// entries they held: a small folder that is unchanged since (its modification and change times
// the same) and was read moments ago has its blocks in memory still, nearly always, so its scan
// costs less on the loop than a hand-off to the pool and back. Shared by the loops and the
// pool's threads.
//
// Equal times mean unchanged only for a folder whose last change came well before the scan: a
// change made after the scan but stamped in the same step of the file system's clock (the
// kernel's tick; whole seconds on some) would leave both times as they were. Such a folder is
// noted once it has been still for longer than a step.
#pragma once

#include <sys/stat.h>

#include <cstddef>

namespace vitrine::web {

// Folders of at most this many entries are scanned on the loop when they are known.
inline constexpr std::size_t loop_scan_entries = 1000;

// Whether the folder, as fstat gave it now, was scanned lately with no more than
// loop_scan_entries entries and is unchanged since.
bool scanned_lately(const struct stat& folder);
// The clock file systems stamp changes with, coarse as theirs; read before a scan.
timespec change_clock();
// That the folder, as fstat gave it before its scan that began at `began` (change_clock()), held
// `entries`; not noted when it changed too shortly before.
void note_scan(const struct stat& folder, std::size_t entries, const timespec& began);

}  // namespace vitrine::web
