#include "core/fd.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace kvor::core {

Status WaitReadable(int fd, const Context& ctx) { return WaitReadable(std::span<const int>(&fd, 1), ctx); }

Status WaitReadable(std::span<const int> fds, const Context& ctx) {
  constexpr size_t kMaxFDs = 4;
  pollfd pfd[kMaxFDs];
  const size_t n = std::min(fds.size(), kMaxFDs);
  for (size_t i = 0; i < n; ++i) pfd[i] = pollfd{fds[i], POLLIN, 0};
  for (;;) {
    if (ctx.Done()) return Fail(ctx.Err());
    int timeoutMs = kWaitSliceMs;
    if (auto dl = ctx.Deadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - Now()).count();
      timeoutMs = static_cast<int>(std::clamp<int64_t>(left, 0, kWaitSliceMs));
    }
    const int ready = ::poll(pfd, n, timeoutMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("poll", errno));
    }
    if (ready > 0) return {};
  }
}

}  // namespace kvor::core
