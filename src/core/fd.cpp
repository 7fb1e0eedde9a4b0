#include "core/fd.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace kvor::core {

Status WaitReadable(int fd, const Context& ctx) {
  for (;;) {
    if (ctx.Done()) return Fail(ctx.Err());
    int timeoutMs = kWaitSliceMs;
    if (auto dl = ctx.Deadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - SteadyNow()).count();
      timeoutMs = static_cast<int>(std::clamp<int64_t>(left, 0, kWaitSliceMs));
    }
    pollfd pfd{fd, POLLIN, 0};
    const int n = ::poll(&pfd, 1, timeoutMs);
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
