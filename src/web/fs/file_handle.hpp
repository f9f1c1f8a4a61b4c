// An open file descriptor, owned.
#pragma once

namespace vitrine::web {

// Takes the last close of a file whose close may wait (a FUSE flush, an NFS commit) off the
// event loop whose answer let the file go.
class file_closer {
public:
    virtual void close(int fd) const = 0;

protected:
    ~file_closer() = default;
};

// An open file descriptor, closed when the last piece that uses it is gone.
class file_handle {
public:
    // told: whether mincore tells this process the truth about the file's pages (pages_ready).
    // closer: where the last close goes, when it is not made on a pool thread (none: here).
    explicit file_handle(int fd, bool told = false, const file_closer* closer = nullptr)
        : fd_(fd), told_(told), closer_(closer) {}
    file_handle(const file_handle&) = delete;
    file_handle& operator=(const file_handle&) = delete;
    ~file_handle();
    int fd() const { return fd_; }
    // The kernel reports every page of a file as in memory to a process that neither owns it
    // nor may write it (so that the page cache is no side channel): for such a file, only a
    // read can tell.
    bool residency_told() const { return told_; }

private:
    int fd_;
    bool told_;
    const file_closer* closer_;
};

}  // namespace vitrine::web
