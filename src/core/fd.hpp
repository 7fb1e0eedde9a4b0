// Owning file descriptor: closed on destruction, movable.
#pragma once

#include <unistd.h>
#include <utility>

namespace kvor::core {

class FD {
 public:
  FD() = default;
  explicit FD(int fd) : fd_(fd) {}
  FD(FD&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FD& operator=(FD&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  ~FD() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Closes and returns close(2)'s result (0 when nothing was open).
  int Reset() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

}  // namespace kvor::core
