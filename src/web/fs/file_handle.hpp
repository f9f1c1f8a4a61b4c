// An open file descriptor, owned.
#pragma once

namespace vitrine::web {

// An open file descriptor, closed when the last piece that uses it is gone.
class file_handle {
public:
    explicit file_handle(int fd) : fd_(fd) {}
    file_handle(const file_handle&) = delete;
    file_handle& operator=(const file_handle&) = delete;
    ~file_handle();
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace vitrine::web
