// Ownership of a file descriptor.
#pragma once

#include <unistd.h>

#include <utility>

// Owns one open file descriptor, or none (-1), and closes it when it goes.
// Moving hands it on: the one move-constructed from owns none, and the one
// move-assigned from gets this one's descriptor in exchange, to close.
class fd_owner {
 public:
  fd_owner() = default;
  explicit fd_owner(int fd) noexcept : fd_(fd) {}
  fd_owner(fd_owner&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  fd_owner& operator=(fd_owner&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~fd_owner() {
    if (fd_ >= 0) ::close(fd_);
  }
  fd_owner(const fd_owner&) = delete;
  fd_owner& operator=(const fd_owner&) = delete;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Closes the descriptor now. Result: close()'s, or 0 when there was none.
  int close() noexcept {
    const int fd = std::exchange(fd_, -1);
    return fd >= 0 ? ::close(fd) : 0;
  }

 private:
  int fd_ = -1;
};
