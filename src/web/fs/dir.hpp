// Reading a folder's entries: one large getdents64 buffer, names sorted in place, failures as
// an error code and the operation that failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vitrine::web {

class dir_entry {
public:
    std::string_view name() const { return {name_, length_}; }
    // As the system reports it (DT_DIR, DT_LNK, ...); DT_UNKNOWN where the file system does not say.
    unsigned char type() const { return type_; }

private:
    friend struct dir_entry_order;
    friend class dir_listing;
    dir_entry(const char* name, std::size_t length, unsigned char type);

    std::uint64_t head_;  // eight bytes of the name as a big-endian number, for sorting
    const char* name_;    // followed by a NUL, then zeros to a multiple of eight bytes
    std::uint32_t length_;
    unsigned char type_;
};

// The memory of finished listings, kept by an event loop for its next ones: a big folder read on
// every request then lands in pages already mapped, instead of fresh ones that the system must
// fault in and clear each time. Only memory is kept, never what was read: a listing writes over
// it before reading it, and the bytes the comparison reads past a chunk's last name are zeroed.
// At most about 3 MiB.
struct dir_memory {
    std::vector<std::unique_ptr<char[]>> chunks;
    std::vector<std::vector<dir_entry>> entry_lists;
};

// The memory of listings made on the disk pool, shared by its jobs: a job takes one for its
// listings and gives it back, so that scans there reuse mapped pages as a loop's do. As many are
// kept as scans may run at once; what a burst takes beyond that is freed.
class dir_memory_shelf {
public:
    explicit dir_memory_shelf(std::size_t keep) : keep_(keep) {}
    std::unique_ptr<dir_memory> take();
    void give(std::unique_ptr<dir_memory> memory);

private:
    std::mutex lock_;
    std::size_t keep_;
    std::vector<std::unique_ptr<dir_memory>> free_;
};

// Every entry but "." and "..", sorted in ascending byte order of the names. On a failure while
// reading, the entries read before it. The names point into the listing's own buffers, so they
// live as long as the listing.
class dir_listing {
public:
    dir_listing() = default;
    dir_listing(dir_listing&&) noexcept = default;
    dir_listing& operator=(dir_listing&&) noexcept = default;
    // Gives its memory back to the loop's for its next listings.
    ~dir_listing();

    std::span<const dir_entry> entries() const { return entries_; }
    // The sum of the names' lengths, to size what is written from them.
    std::size_t name_bytes() const { return name_bytes_; }

    std::error_code error;
    // Which step failed: "open", or "readdirent" when the path opened but could not be read
    // as a folder (a plain file, an I/O error). Empty without a failure.
    std::string_view failed_op;

private:
    friend dir_listing read_dir(int fd, dir_memory* spare);
    void add_entries(char* records, std::size_t size);
    void sort_entries();

    // What the system wrote, in chunks that never move, so that the names can stay in them.
    std::vector<std::unique_ptr<char[]>> chunks_;
    std::vector<dir_entry> entries_;
    std::size_t name_bytes_ = 0;
    dir_memory* spare_ = nullptr;  // where the memory goes back to, if anywhere
};

// Lists path (a relative path is taken from the working directory). Entries are only named,
// never examined, so links and special files count like any other; the handle is closed
// before returning. With spare, memory of earlier listings is used and given back.
dir_listing read_dir(const std::string& path, dir_memory* spare = nullptr);

// Lists the folder open on fd from where its position is; the caller keeps and closes fd.
dir_listing read_dir(int fd, dir_memory* spare = nullptr);

// "op path: reason", the reason being the system's text for ec with a lower-case first letter.
std::string path_error_text(std::string_view op, std::string_view path, std::error_code ec);

}  // namespace vitrine::web
