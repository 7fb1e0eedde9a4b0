// Owning file descriptor: closed on destruction, movable; and the wait for a
// descriptor to become readable that every blocking read of the program uses.
#pragma once

#include <unistd.h>

#include <span>
#include <utility>

#include "core/context.hpp"
#include "core/error.hpp"

namespace kvor::core {

// Longest single wait of WaitReadable, so that a cancelled context is noticed.
inline constexpr int kWaitSliceMs = 100;

// Waits until fd has data to read, or has reached its end or an error (a read
// then tells which), in slices of at most kWaitSliceMs and never past ctx's
// deadline. Returns ctx's error once ctx is done, or poll's error.
Status WaitReadable(int fd, const Context& ctx);
// The same for several descriptors: returns once any of them is readable.
Status WaitReadable(std::span<const int> fds, const Context& ctx);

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
