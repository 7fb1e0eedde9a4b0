#include "capture/udp.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "core/format.hpp"
#include "log/logger.hpp"
#include "rtp/header.hpp"

namespace kvor::capture {

namespace {

constexpr char kUDPPrefix[] = "udp://";
// Largest UDP payload a datagram can carry.
constexpr size_t kMaxDatagram = 65535;

// setsockopt for an int option.
bool setIntOpt(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// A datagram socket of the given family, close-on-exec.
core::Result<core::FD> openSocket(int family) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return core::Fail(core::SystemError("socket", errno));
  return core::FD(fd);
}

core::Status bindTo(int fd, const sockaddr_storage& ss, socklen_t len) {
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0)
    return core::Fail(core::SystemError("bind", errno));
  return {};
}

// The first IPv4 address of the named interface, or 0.0.0.0 when it has none
// or its addresses cannot be listed.
in_addr firstIPv4Of(const std::string& name) {
  in_addr out{};
  out.s_addr = htonl(INADDR_ANY);
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || !ifa->ifa_name || name != ifa->ifa_name) continue;
    if (ifa->ifa_addr->sa_family != AF_INET) continue;
    sockaddr_in s4;
    std::memcpy(&s4, ifa->ifa_addr, sizeof s4);
    out = s4.sin_addr;
    break;
  }
  ::freeifaddrs(list);
  return out;
}

// The kernel's receive time of the datagram (SO_TIMESTAMPNS), if it sent one.
bool receiveTime(msghdr& msg, core::TimePoint& out) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
        c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
      timespec ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      out = core::FromUnix(ts.tv_sec, ts.tv_nsec);
      return true;
    }
  }
  return false;
}

}  // namespace

UDPCapture::UDPCapture(core::UDPAddr addr, std::string iface, int64_t bufferSize, int64_t rtcpPort)
    : addr_(std::move(addr)),
      iface_(std::move(iface)),
      bufferSize_(bufferSize),
      isMulticast_(addr_.IPLen != 0 && addr_.IsMulticast()),
      rtcpPortAsked_(rtcpPort) {}

core::Result<std::unique_ptr<UDPCapture>> NewUDPCapture(const std::string& address, const std::string& iface,
                                                        int64_t bufferSize, int64_t rtcpPort) {
  std::string hostport = address;
  if (hostport.size() > 5 && hostport.starts_with(kUDPPrefix)) hostport.erase(0, sizeof kUDPPrefix - 1);
  auto addr = core::ResolveUDPAddr(hostport);
  if (!addr) return core::Wrap(core::Format("invalid address %s", hostport.c_str()), addr.error());
  return std::make_unique<UDPCapture>(*addr, iface, bufferSize, rtcpPort);
}

std::string UDPCapture::Address() const {
  if (isMulticast_) return "udp://" + addr_.String() + " (multicast)";
  return "udp://" + addr_.String();
}

core::Status UDPCapture::Start(core::Context& /*ctx*/) {
  if (conn_.Valid()) return core::Fail("udp source already started");
  auto fd = listen(addr_);
  if (!fd) return core::Fail(fd.error());
  conn_ = std::move(*fd);
  if (isMulticast_) {
    log::Info("Joined multicast group %s on port %d", addr_.IPString().c_str(), addr_.Port);
  } else {
    log::Info("Listening on UDP %s", addr_.String().c_str());
  }
  scratch_.resize(kMaxDatagram * kBatch);
  pending_.reserve(2 * kBatch);
  // Where datagrams arrive: the group for multicast, else the bound address
  // (which tells the port chosen for port 0).
  destAddr_ = addr_;
  if (!isMulticast_) {
    if (auto local = LocalAddr()) destAddr_ = *local;
  }
  startRTCP();
  return {};
}

// Opens the RTCP port's socket where one is asked for; a port that cannot be
// had is a warning, not a failure: the RTP of the source is what was asked.
void UDPCapture::startRTCP() {
  int64_t port = rtcpPortAsked_;
  if (port == kRTCPPortAuto) port = addr_.Port % 2 == 0 && addr_.Port != 0 ? addr_.Port + 1 : 0;
  if (port <= 0 || port > 65535 || port == addr_.Port) return;
  core::UDPAddr at = addr_;
  at.Port = static_cast<int>(port);
  auto fd = listen(at);
  if (!fd) {
    log::Warn("RTCP on port %lld is not received: %s (--rtcp-port picks another port, 0 none)",
              static_cast<long long>(port), fd.error().what());
    return;
  }
  rtcpConn_ = std::move(*fd);
  rtcpPort_ = at.Port;
  rtcpDest_ = at;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (!isMulticast_ && ::getsockname(rtcpConn_.Get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0)
    rtcpDest_ = core::UDPAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss));
  log::Info("Receiving RTCP on UDP port %d", rtcpPort_);
}

core::Result<core::FD> UDPCapture::listen(const core::UDPAddr& at) {
  auto fd = isMulticast_ ? listenMulticast(at) : listenUnicast(at);
  if (!fd) return fd;
  // Kernel receive timestamps: the time the datagram reached the socket, not
  // the time this thread got round to reading it, so a busy consumer does not
  // add its own delay to the measured jitter. Without them, the read time is used.
  (void)setIntOpt(fd->Get(), SOL_SOCKET, SO_TIMESTAMPNS, 1);
  if (bufferSize_ > 0) {
    // SO_RCVBUF is capped by net.core.rmem_max; a process allowed to
    // (CAP_NET_ADMIN) gets the size asked for beyond it.
    int size = static_cast<int>(std::min<int64_t>(bufferSize_, INT_MAX));
    if (!setIntOpt(fd->Get(), SOL_SOCKET, SO_RCVBUFFORCE, size) &&
        !setIntOpt(fd->Get(), SOL_SOCKET, SO_RCVBUF, size))
      log::Warn("Failed to set UDP buffer size: %s", core::SystemError("setsockopt", errno).what());
  }
  return fd;
}

core::Result<core::FD> UDPCapture::listenUnicast(const core::UDPAddr& at) {
  // An address without a host listens on every local address: dual-stack IPv6
  // where the system has IPv6, otherwise IPv4 only.
  int family = (at.IPLen == 0 || at.IsV4()) ? AF_INET : AF_INET6;
  core::UDPAddr bindAddr = at;
  auto wrapErr = [&](const core::Error& e) {
    return core::Wrap(core::Format("failed to listen on %s", at.String().c_str()), e);
  };
  core::FD fd;
  if (at.IPLen == 0) {
    if (auto s6 = openSocket(AF_INET6); s6 && setIntOpt(s6->Get(), IPPROTO_IPV6, IPV6_V6ONLY, 0)) {
      fd = std::move(*s6);
      family = AF_INET6;
      bindAddr.IPLen = 16;  // [::]
    }
  }
  if (!fd.Valid()) {
    auto s = openSocket(family);
    if (!s) return wrapErr(s.error());
    fd = std::move(*s);
  }
  sockaddr_storage ss;
  socklen_t len = bindAddr.ToSockaddr(ss);
  if (auto st = bindTo(fd.Get(), ss, len); !st) return wrapErr(st.error());
  return fd;
}

core::Result<core::FD> UDPCapture::listenMulticast(const core::UDPAddr& at) {
  // The interface is looked up before anything is opened.
  unsigned ifIndex = 0;
  if (!iface_.empty()) {
    ifIndex = ::if_nametoindex(iface_.c_str());
    if (ifIndex == 0)
      return core::Fail(core::Format("interface %s not found: no such network interface", iface_.c_str()));
  } else if (!at.IsV4() && !at.Zone.empty()) {
    // A zoned IPv6 group (ff02::1%eth0) names its interface itself.
    ifIndex = ::if_nametoindex(at.Zone.c_str());
  }

  // Bound to the wildcard address at the group's port, not to the group.
  // SO_REUSEADDR lets several listeners share one group and port.
  const bool v4 = at.IsV4();
  auto s = openSocket(v4 ? AF_INET : AF_INET6);
  if (!s) return core::Wrap("failed to listen", s.error());
  core::FD fd = std::move(*s);
  (void)setIntOpt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, 1);
  core::UDPAddr wildcard;
  wildcard.Port = at.Port;
  if (!v4) {
    wildcard.IPLen = 16;
    (void)setIntOpt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, 1);
  }
  // Deliver only the groups this socket joined, not every group another
  // socket of the host joined on the same port.
#ifdef IP_MULTICAST_ALL
  if (v4) (void)setIntOpt(fd.Get(), IPPROTO_IP, IP_MULTICAST_ALL, 0);
#endif
#ifdef IPV6_MULTICAST_ALL
  if (!v4) (void)setIntOpt(fd.Get(), IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0);
#endif
  sockaddr_storage ss;
  socklen_t len = wildcard.ToSockaddr(ss);
  if (auto st = bindTo(fd.Get(), ss, len); !st) return core::Wrap("failed to listen", st.error());
  if (auto st = joinMulticastGroup(fd.Get(), iface_.empty() ? nullptr : &iface_, ifIndex); !st) {
    return core::Fail(st.error());
  }
  return fd;
}

core::Status UDPCapture::joinMulticastGroup(int fd, const std::string* ifaceName, unsigned ifIndex) {
  if (addr_.IsV4()) return joinMulticastIPv4(fd, ifaceName, ifIndex);
  return joinMulticastIPv6(fd, ifIndex);
}

core::Status UDPCapture::joinMulticastIPv4(int fd, const std::string* ifaceName, unsigned ifIndex) {
  // The membership names the group, the interface's first IPv4 address and
  // its index. The index makes the join land on the named interface even when
  // that interface has no IPv4 address; without a name both stay 0 and the
  // system picks the interface from its routes.
  ip_mreqn req{};
  auto g = addr_.V4Bytes();
  std::memcpy(&req.imr_multiaddr, g.data(), 4);
  req.imr_address.s_addr = htonl(INADDR_ANY);
  if (ifaceName) req.imr_address = firstIPv4Of(*ifaceName);
  req.imr_ifindex = static_cast<int>(ifIndex);
  if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0)
    return core::Fail(core::SystemError("failed to join multicast group", addr_.IPString(), errno));
  log::Debug("Multicast group join requested for %s", addr_.IPString().c_str());
  return {};
}

core::Status UDPCapture::joinMulticastIPv6(int fd, unsigned ifIndex) {
  ipv6_mreq req{};
  std::memcpy(&req.ipv6mr_multiaddr, addr_.IP.data(), 16);
  req.ipv6mr_interface = ifIndex;
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &req, sizeof req) != 0)
    return core::Fail(core::SystemError("failed to join multicast group", addr_.IPString(), errno));
  log::Debug("IPv6 multicast group join requested for %s", addr_.IPString().c_str());
  return {};
}

core::Result<Packet> UDPCapture::ReadPacket(core::Context& ctx) {
  if (!conn_.Valid()) return core::Fail("udp source is not open");
  // Queued datagrams are read first and waited for only when none is queued:
  // under load that is one system call per batch, not two. An ended context
  // stops the wait, not the reading of what has already arrived.
  for (bool wait = false;; wait = true) {
    if (next_ < pending_.size()) return std::move(pending_[next_++]);
    if (wait) {
      if (ctx.Done()) return core::Fail(ctx.Err());
      const int fds[2] = {conn_.Get(), rtcpConn_.Get()};
      const size_t n = rtcpConn_.Valid() ? 2 : 1;
      if (auto st = core::WaitReadable(std::span<const int>(fds, n), ctx); !st) return core::Fail(st.error());
    }
    if (auto st = receive(); !st) return core::Fail(st.error());
  }
}

// Reads what the sockets hold into pending_: the RTP socket's batch, and the
// RTCP socket's when the RTP socket had nothing or every few batches, so
// that RTCP costs a busy source one system call in several batches and is
// never starved by it.
core::Status UDPCapture::receive() {
  constexpr unsigned kBatchesPerRTCPRead = 8;
  pending_.clear();
  next_ = 0;
  auto got = receiveBatch(conn_.Get(), destAddr_, false);
  if (!got) return core::Fail(got.error());
  if (!rtcpConn_.Valid()) return {};
  if (*got != 0 && ++busyBatches_ < kBatchesPerRTCPRead) return {};
  busyBatches_ = 0;
  if (auto r = receiveBatch(rtcpConn_.Get(), rtcpDest_, true); !r) return core::Fail(r.error());
  return {};
}

// Reads what the socket holds, up to kBatch datagrams in one call, after
// what pending_ holds. Each packet keeps its own kernel receive time and
// sender.
core::Result<size_t> UDPCapture::receiveBatch(int fd, const core::UDPAddr& dest, bool rtcpOnly) {
  constexpr size_t kControl = CMSG_SPACE(sizeof(timespec)) + 64;
  alignas(cmsghdr) char control[kBatch][kControl];
  sockaddr_storage from[kBatch];
  iovec iov[kBatch];
  mmsghdr msgs[kBatch];
  for (size_t i = 0; i < kBatch; ++i) {
    iov[i] = iovec{scratch_.data() + i * kMaxDatagram, kMaxDatagram};
    msgs[i] = mmsghdr{};
    msghdr& m = msgs[i].msg_hdr;
    m.msg_name = &from[i];
    m.msg_namelen = sizeof from[i];
    m.msg_iov = &iov[i];
    m.msg_iovlen = 1;
    m.msg_control = control[i];
    m.msg_controllen = kControl;
  }
  int got = ::recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return size_t{0};
    return core::Fail(core::SystemError("read", errno));
  }
  // The two clocks read together once per batch: each kernel receive time
  // (wall clock) goes onto the steady timeline (core::SteadyNow), so a step
  // of the system clock changes no spacing between packets.
  const core::TimePoint wallNow = core::Now();
  const core::TimePoint steadyNow = core::SteadyNow();
  const auto count = static_cast<size_t>(got);
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += msgs[i].msg_len;
  std::shared_ptr<uint8_t[]> slab(new uint8_t[std::max<size_t>(total, 1)]);
  if (!pending_.empty()) pending_.back().MoreQueued = count > 0;
  size_t off = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t len = msgs[i].msg_len;
    std::memcpy(slab.get() + off, scratch_.data() + i * kMaxDatagram, len);
    Packet& p = pending_.emplace_back();
    core::TimePoint stamp;
    p.ReceivedAt =
        receiveTime(msgs[i].msg_hdr, stamp) ? core::SteadyStamp(stamp, wallNow, steadyNow) : steadyNow;
    p.Owner = slab;
    p.Data = std::span<const uint8_t>(slab.get() + off, len);
    p.SourceAddr = core::UDPAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(&from[i]));
    p.DestAddr = dest;
    p.Kind = rtp::ClassifyPacket(p.Data);
    if (rtcpOnly && p.Kind != core::PacketKind::RTCP) p.Kind = core::PacketKind::Other;
    p.MoreQueued = i + 1 < count;
    off += len;
  }
  // A full batch may have left datagrams in the socket; FIONREAD tells
  // whether one is there (its size, so an empty datagram reads as none and
  // only ends the batch early).
  if (count == kBatch) {
    int next = 0;
    if (::ioctl(fd, FIONREAD, &next) == 0 && next > 0) pending_.back().MoreQueued = true;
  }
  return count;
}

core::Status UDPCapture::Close() {
  pending_.clear();
  next_ = 0;
  rtcpConn_.Reset();
  if (!conn_.Valid()) return {};
  if (conn_.Reset() != 0) return core::Fail(core::SystemError("close", errno));
  return {};
}

core::Result<core::UDPAddr> UDPCapture::LocalAddr() const {
  if (!conn_.Valid()) return core::Fail("udp source is not open");
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(conn_.Get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return core::Fail(core::SystemError("getsockname", errno));
  return core::UDPAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss));
}

}  // namespace kvor::capture
