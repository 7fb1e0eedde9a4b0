// Owning file descriptor: closed on destruction, movable; the wait for a
// descriptor to become readable that every blocking read of the program uses;
// and the writes that a stop signal can give up.
//
// Blocked writes. A write to a pipe or FIFO waits for as long as its reader
// does not read (a paused player behind `pipe ... |`). Every write of
// WriteAll and FileWriter holds a WriteScope, which marks its thread as
// writing while it is in write(2). InterruptWriters sends a signal (one with a
// handler installed without SA_RESTART) to every thread marked so, and its
// write returns: with EINTR, or with the bytes it got out. Until
// AbandonBlockedWrites is called an interrupted write is simply retried; from
// then on it fails, and WriteError names it ErrWriteAbandoned.
#pragma once

#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <utility>

#include "core/context.hpp"
#include "core/error.hpp"

namespace kvor::core {

// A write given up after a stop signal because its reader stopped reading.
inline constexpr ErrorKind ErrWriteAbandoned{"output blocked after the stop signal: given up"};

// The errno of a write given up (see above): WriteAll fails with it.
inline constexpr int kErrnoWriteAbandoned = ECANCELED;

// Writes all of data to fd, retrying on short writes and, until writes are
// abandoned, on EINTR. Returns false on failure, with errno set
// (kErrnoWriteAbandoned for a write given up).
bool WriteAll(int fd, const void* data, size_t len);

// The error of a failed write to subject ("stdout", a path): "write <subject>:
// <reason>", of kind ErrWriteAbandoned for kErrnoWriteAbandoned.
Error WriteError(std::string_view subject, int err);

// Marks the calling thread as writing while it lives; see above.
class WriteScope {
 public:
  WriteScope();
  ~WriteScope();
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;

 private:
  std::atomic<bool>& writing_;
};

// Whether an interrupted write (EINTR) is to be given up rather than retried.
bool WritesAbandoned();
// From now on interrupted writes fail. There is no way back: the process is
// ending.
void AbandonBlockedWrites();
// Sends sig to every thread inside a WriteScope.
void InterruptWriters(int sig);

// Longest single wait of WaitReadable, so that a cancelled context is noticed.
inline constexpr int kWaitSliceMs = 100;

// Waits until fd has data to read, or has reached its end or an error (a read
// then tells which), in slices of at most kWaitSliceMs and never past ctx's
// deadline. Returns ctx's error once ctx is done, or poll's error.
Status WaitReadable(int fd, const Context& ctx);
// The same for several descriptors: returns once any of them is readable.
Status WaitReadable(std::span<const int> fds, const Context& ctx);

// The identity of a file: its device and inode number. Every name of one file
// (the same path, "./x", a symbolic link, a hard link, standard input
// redirected from it) has the same identity, so comparing identities, not
// paths, tells whether an output would overwrite an input.
struct FileID {
  dev_t Dev = 0;
  ino_t Ino = 0;
  bool CharDevice = false;  // /dev/null, a terminal: nothing there to destroy
  bool operator==(const FileID& o) const { return Dev == o.Dev && Ino == o.Ino; }
};

// The identity of an open descriptor; none when fstat fails.
std::optional<FileID> IdentityOf(int fd);
// The identity of the file path names (symbolic links followed); none when
// there is no such file (yet).
std::optional<FileID> IdentityOfPath(const std::string& path);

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
