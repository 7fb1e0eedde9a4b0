#include "core/fd.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace kvor::core {

namespace {

FileID identityFrom(const struct stat& st) { return FileID{st.st_dev, st.st_ino, S_ISCHR(st.st_mode)}; }

}  // namespace

std::optional<FileID> IdentityOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return identityFrom(st);
}

std::optional<FileID> IdentityOfPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identityFrom(st);
}

Status WaitReadable(int fd, const Context& ctx) {
  for (;;) {
    if (ctx.Done()) return Fail(ctx.Err());
    // To the nanosecond (ppoll, not poll's milliseconds): a deadline a few
    // microseconds away is kept, not rounded up to a millisecond.
    Duration wait = std::chrono::milliseconds(kWaitSliceMs);
    if (auto dl = ctx.Deadline()) wait = std::clamp<Duration>(*dl - Now(), Duration::zero(), wait);
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait);
    const timespec ts{static_cast<time_t>(secs.count()), static_cast<long>((wait - secs).count())};
    pollfd pfd{fd, POLLIN, 0};
    const int n = ::ppoll(&pfd, 1, &ts, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("poll", errno));
    }
    if (n > 0) return {};
  }
}

bool WriteAll(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace kvor::core
