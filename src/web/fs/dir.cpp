// Folder listing with getdents64 into one growing buffer: the names stay where the system put
// them and only small views of them are sorted.
#include "web/fs/dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "web/fs/file_handle.hpp"
#include "web/text/case_fold.hpp"

namespace vitrine::web {
namespace {

// A folder of about a thousand short names fits in one chunk; larger ones take several.
constexpr std::size_t chunk_size = 64 * 1024;
// Below this much room a new chunk is started, so that every call can return many entries.
constexpr std::size_t least_room = 4 * 1024;
// The comparison loads eight bytes at a time and may read up to seven past the last name.
constexpr std::size_t load_slack = 8;

constexpr std::size_t name_offset = offsetof(dirent64, d_name);

constexpr std::size_t spare_chunks = 16;
constexpr std::size_t spare_entry_lists = 6;
constexpr std::size_t spare_list_capacity = 16 * 1024;

std::unique_ptr<char[]> take_chunk(dir_memory* spare) {
    if (!spare || spare->chunks.empty()) return std::unique_ptr<char[]>(new char[chunk_size + load_slack]);
    auto chunk = std::move(spare->chunks.back());
    spare->chunks.pop_back();
    return chunk;
}

// A spare list for `capacity` entries: the smallest that is large enough, or else the largest.
std::vector<dir_entry> take_list(dir_memory* spare, std::size_t capacity) {
    std::vector<dir_entry> list;
    if (!spare) {
        list.reserve(capacity);
        return list;
    }
    auto& lists = spare->entry_lists;
    const auto better = [capacity](const std::vector<dir_entry>& a, const std::vector<dir_entry>& b) {
        const bool a_fits = a.capacity() >= capacity, b_fits = b.capacity() >= capacity;
        if (a_fits != b_fits) return a_fits;
        return a_fits ? a.capacity() < b.capacity() : a.capacity() > b.capacity();
    };
    if (const auto best = std::min_element(lists.begin(), lists.end(), better); best != lists.end()) {
        list = std::move(*best);
        lists.erase(best);
    }
    list.reserve(capacity);
    return list;
}

void give_list(dir_memory& spare, std::vector<dir_entry> list) {
    if (list.capacity() > 0 && list.capacity() <= spare_list_capacity && spare.entry_lists.size() < spare_entry_lists) {
        list.clear();
        spare.entry_lists.push_back(std::move(list));
    }
}

// Below this many entries a comparison sort is as quick as the passes of a radix sort.
constexpr std::size_t radix_least = 256;

bool is_dot_or_dotdot(std::string_view name) { return name == "." || name == ".."; }

std::uint64_t load_word(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    return w;
}

bool has_zero_byte(std::uint64_t w) { return ((w - 0x0101010101010101) & ~w & 0x8080808080808080) != 0; }

}  // namespace

// Byte order of two different names, each followed by a NUL and zeros, that share their first
// `common` bytes: compared eight bytes at a time as big-endian numbers, the first differing byte
// decides, and it lies at or before the shorter name's NUL, so a shorter name sorts before every
// longer one it starts. The eight bytes after the shared prefix are kept in the entry, so that
// most comparisons do not reach the names, even where they all start alike (IMG_0001.jpg, ...).
struct dir_entry_order {
    std::size_t common;
    bool operator()(const dir_entry& a, const dir_entry& b) const {
        if (a.head_ != b.head_) return a.head_ < b.head_;
        if (has_zero_byte(a.head_)) return false;
        for (const char *x = a.name_ + common + 8, *y = b.name_ + common + 8;; x += 8, y += 8) {
            const std::uint64_t u = load_word(x), v = load_word(y);
            if (u != v) return u < v;
            if (has_zero_byte(u)) return false;
        }
    }
};

dir_entry::dir_entry(const char* name, std::size_t length, unsigned char type)
    : head_(0), name_(name), length_(static_cast<std::uint32_t>(length)), type_(type) {}

dir_listing::~dir_listing() {
    if (!spare_) return;
    for (auto& c : chunks_)
        if (spare_->chunks.size() < spare_chunks) spare_->chunks.push_back(std::move(c));
    give_list(*spare_, std::move(entries_));
}

void dir_listing::sort_entries() {
    if (entries_.empty()) return;
    const std::string_view first = entries_.front().name();
    std::size_t common = first.size();
    for (const auto& e : entries_) {
        std::size_t i = 0;
        while (i < common && i < e.length_ && e.name_[i] == first[i]) ++i;
        common = i;
        if (common == 0) break;
    }
    for (auto& e : entries_) e.head_ = load_word(e.name_ + common);
    const dir_entry_order order{common};
    if (entries_.size() < radix_least) return std::sort(entries_.begin(), entries_.end(), order);

    // By the eight-byte heads, one byte at a time from the last, stable, with no comparison to
    // mispredict; a byte that all heads share is passed over.
    std::vector<dir_entry> other = take_list(spare_, entries_.size());
    other.resize(entries_.size(), entries_.front());
    std::array<std::array<std::size_t, 256>, 8> counts{};
    for (const auto& e : entries_)
        for (int b = 0; b < 8; ++b) ++counts[b][(e.head_ >> (8 * b)) & 0xFF];
    for (int b = 0; b < 8; ++b) {
        auto& count = counts[b];
        if (count[(entries_.front().head_ >> (8 * b)) & 0xFF] == entries_.size()) continue;
        std::size_t at = 0;
        for (auto& c : count) at += std::exchange(c, at);
        for (const auto& e : entries_) other[count[(e.head_ >> (8 * b)) & 0xFF]++] = e;
        entries_.swap(other);
    }
    if (spare_) give_list(*spare_, std::move(other));
    // Names alike in their first eight bytes after the shared start are few; those runs are
    // ordered by the rest of the names.
    for (auto run = entries_.begin(); run != entries_.end();) {
        auto end = std::find_if(run + 1, entries_.end(), [&](const dir_entry& e) { return e.head_ != run->head_; });
        if (end - run > 1) std::sort(run, end, order);
        run = end;
    }
}

void dir_listing::add_entries(char* records, std::size_t size) {
    for (std::size_t at = 0; at < size;) {
        auto* e = reinterpret_cast<dirent64*>(records + at);
        at += e->d_reclen;
        const std::size_t room = e->d_reclen - name_offset;
        const std::size_t length = ::strnlen(e->d_name, room);
        // The system leaves the padding after the NUL as it was; zeroed, the word-wise comparison
        // reads only bytes that are set.
        std::memset(e->d_name + length, 0, room - length);
        // An inode number of 0 marks a deleted entry, which readdir passes over too.
        if (e->d_ino == 0 || is_dot_or_dotdot({e->d_name, length})) continue;
        entries_.push_back({e->d_name, length, e->d_type});
        name_bytes_ += length;
    }
}

std::unique_ptr<dir_memory> dir_memory_shelf::take() {
    {
        std::lock_guard g(lock_);
        if (!free_.empty()) {
            auto memory = std::move(free_.back());
            free_.pop_back();
            return memory;
        }
    }
    return std::make_unique<dir_memory>();
}

void dir_memory_shelf::give(std::unique_ptr<dir_memory> memory) {
    if (!memory) return;
    std::lock_guard g(lock_);
    if (free_.size() < keep_) free_.push_back(std::move(memory));
}

std::string path_error_text(std::string_view op, std::string_view path, std::error_code ec) {
    std::string reason = ec.message();
    if (!reason.empty()) reason[0] = ascii_lower(reason[0]);
    std::string text;
    text.reserve(op.size() + path.size() + reason.size() + 3);
    text.append(op).append(" ").append(path).append(": ").append(reason);
    return text;
}

dir_listing read_dir(int fd, dir_memory* spare) {
    dir_listing out;
    out.spare_ = spare;
    std::vector<std::size_t> filled;  // bytes the system wrote into each chunk
    std::size_t room = 0;
    for (;;) {
        if (room < least_room) {
            out.chunks_.push_back(take_chunk(spare));
            filled.push_back(0);
            room = chunk_size;
        }
        const ssize_t n = ::getdents64(fd, out.chunks_.back().get() + filled.back(), room);
        if (n <= 0) {
            // A folder removed while open just ends, as readdir has it.
            if (n < 0 && errno != ENOENT) {
                out.error = std::error_code(errno, std::generic_category());
                out.failed_op = "readdirent";
            }
            break;
        }
        filled.back() += static_cast<std::size_t>(n);
        room -= static_cast<std::size_t>(n);
    }
    std::size_t records = 0;
    for (std::size_t i = 0; i < filled.size(); ++i)
        for (std::size_t at = 0; at < filled[i]; ++records)
            at += reinterpret_cast<const dirent64*>(out.chunks_[i].get() + at)->d_reclen;
    out.entries_ = take_list(spare, records);
    for (std::size_t i = 0; i < filled.size(); ++i) {
        char* chunk = out.chunks_[i].get();
        std::memset(chunk + filled[i], 0, load_slack);
        out.add_entries(chunk, filled[i]);
    }
    out.sort_entries();
    return out;
}

dir_listing read_dir(const std::string& path, dir_memory* spare) {
    // Opening and reading are separate steps, so that a path that exists but is no folder
    // fails at reading. O_NONBLOCK keeps a FIFO of that name from stalling the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int err = errno;
        dir_listing out;
        out.error = std::error_code(err, std::generic_category());
        out.failed_op = "open";
        return out;
    }
    // Closed however the read ends, a throw (memory running out) too.
    const file_handle folder(fd);
    return read_dir(fd, spare);
}

}  // namespace vitrine::web
