#include "export/udp_sender.hpp"

#include <netinet/in.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "log/logger.hpp"

namespace kvor::exporter {

core::Result<core::UDPAddr> ResolveDestination(const std::string& destination) {
  // "udp://host:port", as sources are written, or plain "host:port".
  constexpr std::string_view kScheme = "udp://";
  const std::string hostport =
      destination.starts_with(kScheme) ? destination.substr(kScheme.size()) : destination;
  auto addr = core::ResolveUDPAddr(hostport);
  if (!addr) return addr;
  if (addr->Port == 0) return core::Fail("port 0 is not allowed");
  return addr;
}

core::Result<UDPSender> UDPSender::Open(const core::UDPAddr& dest) {
  sockaddr_storage ss;
  const socklen_t len = dest.ToSockaddr(ss);
  const int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return core::Fail(core::SystemError("socket", errno));
  core::FD owned(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0)
    return core::Fail(core::SystemError("connect", dest.String(), errno));
  return UDPSender(std::move(owned), dest);
}

core::Status UDPSender::Send(std::span<const uint8_t> data) {
  for (;;) {
    if (::send(fd_.Get(), data.data(), data.size(), 0) >= 0) return {};
    if (errno == EINTR) continue;
    core::Error e = core::SystemError("send to", dest_.String(), errno);
    if (failed_++ == 0) firstFailure_ = e.message();
    return core::Fail(std::move(e));
  }
}

void WarnSendFailures(const UDPSender& sender, uint64_t attempted) {
  if (sender.Failed() == 0) return;
  log::Warn("Send error: %s (%llu of %llu datagrams not sent)", sender.FirstFailure().c_str(),
            static_cast<unsigned long long>(sender.Failed()), static_cast<unsigned long long>(attempted));
}

void PreferPromptWakeups() {
  (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  // The kernel's struct sched_attr (first version, 48 bytes): the C library
  // declares none, and the kernel's header clashes with <sched.h>.
  struct {
    uint32_t size;
    uint32_t sched_policy;
    uint64_t sched_flags;
    int32_t sched_nice;
    uint32_t sched_priority;
    uint64_t sched_runtime;  // for SCHED_OTHER: the slice asked for, in ns
    uint64_t sched_deadline;
    uint64_t sched_period;
  } attr{};
  // Only the slice changes: a process that runs under another policy, or
  // was started with a nice value, keeps it.
  if (::sched_getscheduler(0) != SCHED_OTHER) return;
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, 0);
  if (errno != 0) return;
  attr.size = sizeof attr;
  attr.sched_policy = SCHED_OTHER;
  attr.sched_nice = nice;
  attr.sched_runtime = 100'000;
  (void)::syscall(SYS_sched_setattr, 0, &attr, 0U);
}

}  // namespace kvor::exporter
