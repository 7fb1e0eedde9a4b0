#include "capture/udp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include "rtp/header.hpp"
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "core/fd.hpp"
#include "log/logger.hpp"
#include "support/log_capture.hpp"
#include "support/rtp_builder.hpp"
#include "support/testing.hpp"

namespace kvor::capture {
namespace {

using testing::Bytes;
using testing::LogCapture;

// A sending socket bound to an ephemeral port of the given local address.
struct Sender {
  core::FD fd;
  core::UDPAddr local;

  explicit Sender(const core::UDPAddr& bindAddr) {
    int family = bindAddr.IsV4() ? AF_INET : AF_INET6;
    fd = core::FD(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_storage ss;
    socklen_t len = bindAddr.ToSockaddr(ss);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) ADD_FAILURE() << "bind sender";
    len = sizeof ss;
    ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&ss), &len);
    local = core::UDPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss));
  }
  void Send(const core::UDPAddr& to, const Bytes& data) {
    sockaddr_storage ss;
    socklen_t len = to.ToSockaddr(ss);
    ASSERT_EQ(::sendto(fd.Get(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ss), len),
              static_cast<ssize_t>(data.size()));
  }
};

core::UDPAddr mustResolve(const std::string& s) {
  auto a = core::ResolveUDPAddr(s);
  EXPECT_TRUE(a) << s;
  return a.value_or(core::UDPAddr{});
}

std::unique_ptr<UDPCapture> startCapture(const std::string& address, const std::string& iface = "",
                                         int64_t bufferSize = 0) {
  auto c = NewUDPCapture(address, iface, bufferSize);
  if (!c) {
    ADD_FAILURE() << address << ": " << c.error().message();
    return nullptr;
  }
  core::Context ctx;
  if (auto st = (*c)->Start(ctx); !st) {
    ADD_FAILURE() << address << ": " << st.error().message();
    return nullptr;
  }
  return std::move(*c);
}

// A read bounded to a few seconds, so a lost datagram fails the test instead of hanging it.
core::Result<Packet> readWithin(UDPCapture& c, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  core::Context ctx(core::SteadyNow() + limit);
  return c.ReadPacket(ctx);
}

bool haveIPv6Loopback() {
  core::FD fd(::socket(AF_INET6, SOCK_DGRAM, 0));
  if (!fd.Valid()) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  return ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Sends the three kinds of datagram and checks what arrives: bytes, sender, class.
void checkClassifiedDelivery(UDPCapture& cap, Sender& tx, const core::UDPAddr& to) {
  struct Case {
    const char* name;
    Bytes data;
    std::string_view want;
  };
  std::vector<Case> cases = {
      {"7 bytes", {1, 2, 3, 4, 5, 6, 7}, "unknown"},
      {"12 bytes 0x80 0x60", {0x80, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9}, "rtp"},
      {"8 bytes 0x80 0xC8", {0x80, 0xC8, 0, 1, 0, 0, 0, 9}, "rtcp"},
      {"full RTP packet", testing::RtpBuilder().seq(42).payloadSize(1400).Build(), "rtp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = core::Now();
    tx.Send(to, c.data);
    auto p = readWithin(cap);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(Bytes(p->Data.begin(), p->Data.end()), c.data);
    EXPECT_EQ(rtp::PacketKindName(p->Kind), c.want);
    EXPECT_EQ(p->SourceAddr, tx.local);
    EXPECT_GE(p->ReceivedAt, before - std::chrono::seconds(1));
    EXPECT_LE(p->ReceivedAt, core::Now() + std::chrono::seconds(1));
    ASSERT_TRUE(p->Owner);
    EXPECT_EQ(p->Data.data(), p->Owner.get());
  }
}

TEST(UDPCapture, UnicastIPv4) {
  LogCapture logs;
  auto cap = startCapture("udp://127.0.0.1:0");
  ASSERT_TRUE(cap);
  EXPECT_FALSE(cap->IsMulticast());
  auto local = cap->LocalAddr();
  ASSERT_TRUE(local);
  EXPECT_EQ(local->IPString(), "127.0.0.1");
  Sender tx(core::UDPAddr::V4(127, 0, 0, 1, 0));
  checkClassifiedDelivery(*cap, tx, *local);
  EXPECT_NE(logs.Text().find("INFO: Listening on UDP 127.0.0.1:0\n"), std::string::npos) << logs.Text();
  EXPECT_TRUE(cap->Close());
  EXPECT_TRUE(cap->Close());
}

// Datagrams waiting together are read in batches: each keeps its own bytes,
// sender and kernel receive time, and stays valid after later reads.
TEST(UDPCapture, QueuedDatagramsKeepTheirOwnBytesSendersAndTimes) {
  auto cap = startCapture("udp://127.0.0.1:0", "", 1 << 20);
  ASSERT_TRUE(cap);
  auto local = cap->LocalAddr();
  ASSERT_TRUE(local);
  Sender a(core::UDPAddr::V4(127, 0, 0, 1, 0));
  Sender b(core::UDPAddr::V4(127, 0, 0, 1, 0));
  // The kernel turns receive timestamps on in deferred work once a socket
  // asks for them; datagrams queued before that are stamped when read.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  constexpr int kCount = 100;  // more than one batch
  constexpr auto kPause = std::chrono::milliseconds(30);
  auto bytesOf = [](int i) { return Bytes(static_cast<size_t>(1 + i * 7 % 300), static_cast<uint8_t>(i)); };
  for (int i = 0; i < kCount; ++i) {
    if (i == kCount / 2) std::this_thread::sleep_for(kPause);
    (i % 2 ? b : a).Send(*local, bytesOf(i));
  }
  std::vector<Packet> got;
  for (int i = 0; i < kCount; ++i) {
    auto p = readWithin(*cap);
    ASSERT_TRUE(p) << i << ": " << p.error().message();
    got.push_back(std::move(*p));
  }
  for (int i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Bytes(got[i].Data.begin(), got[i].Data.end()), bytesOf(i));
    EXPECT_EQ(got[i].SourceAddr, (i % 2 ? b : a).local);
    if (i > 0) {
      EXPECT_GE(got[i].ReceivedAt, got[i - 1].ReceivedAt);
    }
  }
  // The pause between the halves shows in the receive times: they are the
  // kernel's, not the time a batch was read.
  EXPECT_GE(got[kCount / 2].ReceivedAt - got[kCount / 2 - 1].ReceivedAt, kPause - std::chrono::milliseconds(5));
}

TEST(UDPCapture, UnicastIPv6) {
  if (!haveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  auto cap = startCapture("udp://[::1]:0");
  ASSERT_TRUE(cap);
  auto local = cap->LocalAddr();
  ASSERT_TRUE(local);
  EXPECT_EQ(local->IPString(), "::1");
  Sender tx(mustResolve("[::1]:0"));
  EXPECT_EQ(tx.local.IPString(), "::1");
  checkClassifiedDelivery(*cap, tx, *local);
}

TEST(UDPCapture, EmptyHostListensOnAllAddressesOfBothFamilies) {
  auto cap = startCapture("udp://:0");
  ASSERT_TRUE(cap);
  EXPECT_EQ(cap->Address(), "udp://:0");
  auto local = cap->LocalAddr();
  ASSERT_TRUE(local);
  // An IPv4 sender shows as a plain 4-byte address even on a dual-stack socket.
  Sender tx4(core::UDPAddr::V4(127, 0, 0, 1, 0));
  tx4.Send(core::UDPAddr::V4(127, 0, 0, 1, local->Port), {0x80, 0xC8, 0, 1, 0, 0, 0, 1});
  auto p = readWithin(*cap);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->SourceAddr.IPLen, 4);
  EXPECT_EQ(p->SourceAddr, tx4.local);
  if (!haveIPv6Loopback()) return;
  Sender tx6(mustResolve("[::1]:0"));
  auto to6 = mustResolve("[::1]:0");
  to6.Port = local->Port;
  tx6.Send(to6, {1, 2, 3});
  p = readWithin(*cap);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->SourceAddr, tx6.local);
}

TEST(UDPCapture, AddressTexts) {
  struct Case {
    std::string in;
    std::string want;
    bool multicast;
  };
  std::vector<Case> cases = {
      {"udp://0.0.0.0:5004", "udp://0.0.0.0:5004", false},
      {"0.0.0.0:5004", "udp://0.0.0.0:5004", false},
      {"udp://:5004", "udp://:5004", false},
      {"udp://[::1]:5004", "udp://[::1]:5004", false},
      {"udp://[fe80::1%lo]:5004", "udp://[fe80::1%lo]:5004", false},
      {"udp://239.1.1.1:5004", "udp://239.1.1.1:5004 (multicast)", true},
      {"udp://224.0.0.1:1", "udp://224.0.0.1:1 (multicast)", true},
      {"udp://[ff02::1]:5004", "udp://[ff02::1]:5004 (multicast)", true},
      {"udp://[::ffff:239.1.1.1]:5004", "udp://239.1.1.1:5004 (multicast)", true},
      {"udp://localhost:5004", "udp://127.0.0.1:5004", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto cap = NewUDPCapture(c.in, "", 0);
    ASSERT_TRUE(cap) << cap.error().message();
    EXPECT_EQ((*cap)->Address(), c.want);
    EXPECT_EQ((*cap)->IsMulticast(), c.multicast);
    EXPECT_EQ((*cap)->NativeHandle(), -1);  // nothing opened before Start
    EXPECT_TRUE((*cap)->Close());
  }
}

TEST(UDPCapture, BadAddresses) {
  struct Case {
    std::string in;
    std::string want;
  };
  std::vector<Case> cases = {
      {"udp://nonsense", "invalid address nonsense: missing port in address"},
      {"udp://1.2.3.4:", "invalid address 1.2.3.4:: missing port in address"},
      {"udp://::1:5004", "invalid address ::1:5004: too many colons in address"},
      {"udp://1.2.3.4:99999", "invalid address 1.2.3.4:99999: unknown port 99999"},
      {"udp:/", "invalid address udp:/: unknown port /"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto cap = NewUDPCapture(c.in, "", 0);
    ASSERT_FALSE(cap);
    EXPECT_EQ(cap.error().message(), c.want);
  }
}

TEST(UDPCapture, PortInUse) {
  Sender holder(core::UDPAddr::V4(127, 0, 0, 1, 0));
  std::string where = holder.local.String();
  auto cap = NewUDPCapture("udp://" + where, "", 0);
  ASSERT_TRUE(cap);
  core::Context ctx;
  auto st = (*cap)->Start(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to listen on " + where + ": bind: address already in use");
  EXPECT_EQ((*cap)->NativeHandle(), -1);
  EXPECT_TRUE((*cap)->Close());
}

TEST(UDPCapture, InterfaceNames) {
  // A multicast source with an unknown interface fails before opening anything.
  auto mc = NewUDPCapture("udp://239.1.1.1:5004", "nosuch0", 0);
  ASSERT_TRUE(mc);
  core::Context ctx;
  auto st = (*mc)->Start(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "interface nosuch0 not found: no such network interface");
  EXPECT_EQ((*mc)->NativeHandle(), -1);
  EXPECT_TRUE((*mc)->Close());
  // A unicast source ignores the interface name.
  auto uc = startCapture("udp://127.0.0.1:0", "nosuch0");
  ASSERT_TRUE(uc);
  EXPECT_TRUE(uc->LocalAddr());
}

int rcvbuf(int fd) {
  int v = 0;
  socklen_t len = sizeof v;
  ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, &len);
  return v;
}

TEST(UDPCapture, ReceiveBufferSize) {
  core::FD fresh(::socket(AF_INET, SOCK_DGRAM, 0));
  const int systemDefault = rcvbuf(fresh.Get());
  auto untouched = startCapture("udp://127.0.0.1:0", "", 0);
  ASSERT_TRUE(untouched);
  EXPECT_EQ(rcvbuf(untouched->NativeHandle()), systemDefault);
  // Asked for a size that differs from the default, the socket gets at least
  // that (the kernel doubles it for its bookkeeping).
  const int64_t want = systemDefault == 65536 ? 32768 : 65536;
  auto sized = startCapture("udp://127.0.0.1:0", "", want);
  ASSERT_TRUE(sized);
  EXPECT_NE(rcvbuf(sized->NativeHandle()), systemDefault);
  EXPECT_GE(rcvbuf(sized->NativeHandle()), want);
  // A size beyond what the option holds is clamped, not wrapped into a negative number.
  auto huge = startCapture("udp://127.0.0.1:0", "", int64_t{1} << 40);
  ASSERT_TRUE(huge);
  EXPECT_GT(rcvbuf(huge->NativeHandle()), 0);
}

// net.core.rmem_max caps what SO_RCVBUF grants; a process with
// CAP_NET_ADMIN (root here) gets the size asked for beyond it.
TEST(UDPCapture, BufferBeyondTheSystemCapWhenAllowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (CAP_NET_ADMIN)";
  std::ifstream f("/proc/sys/net/core/rmem_max");
  int64_t cap = 0;
  ASSERT_TRUE(f >> cap);
  const int64_t want = 2 * cap;
  auto sized = startCapture("udp://127.0.0.1:0", "", want);
  ASSERT_TRUE(sized);
  EXPECT_GE(rcvbuf(sized->NativeHandle()), want);
}

TEST(UDPCapture, CancellationFromAnotherThread) {
  auto cap = startCapture("udp://127.0.0.1:0");
  ASSERT_TRUE(cap);
  core::Context ctx;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ctx.Cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = cap->ReadPacket(ctx);
  double took = secondsSince(t0);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(core::ErrCanceled)) << r.error().message();
  EXPECT_GE(took, 0.1);
  EXPECT_LT(took, 1.0);
}

TEST(UDPCapture, ContextDeadline) {
  auto cap = startCapture("udp://127.0.0.1:0");
  ASSERT_TRUE(cap);
  auto t0 = std::chrono::steady_clock::now();
  auto r = readWithin(*cap, std::chrono::milliseconds(250));
  double took = secondsSince(t0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(core::ErrDeadlineExceeded)) << r.error().message();
  EXPECT_GE(took, 0.2);
  EXPECT_LT(took, 1.0);
  // A datagram already waiting is delivered even when the context is near its end.
  Sender tx(core::UDPAddr::V4(127, 0, 0, 1, 0));
  tx.Send(*cap->LocalAddr(), {1, 2, 3});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto p = readWithin(*cap, std::chrono::milliseconds(100));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Data.size(), 3u);
}

TEST(UDPCapture, ReadBeforeStartIsAnErrorNotACrash) {
  auto cap = NewUDPCapture("udp://127.0.0.1:0", "", 0);
  ASSERT_TRUE(cap);
  core::Context ctx;
  auto r = (*cap)->ReadPacket(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "udp source is not open");
}

// --- Multicast, inside a private network namespace ---------------------------
//
// The test re-executes this binary under `unshare -n` with only itself
// selected; the child brings up lo with multicast and routes, then checks
// joins and delivery. Nothing leaves the namespace.

void sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

TEST(UDPCaptureMulticast, IPv4GroupOnNamedAndDefaultInterface) {
  if (!testing::InNetworkNamespace()) return testing::RerunInNetworkNamespace();
  sh("ip link set lo up && ip link set lo multicast on");

  // Without a route for the group the system finds no interface: the join
  // fails, and the socket is closed again.
  {
    auto cap = NewUDPCapture("udp://239.9.9.9:5004", "", 0);
    ASSERT_TRUE(cap);
    core::Context ctx;
    auto st = (*cap)->Start(ctx);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "failed to join multicast group 239.9.9.9: no such device");
    EXPECT_EQ((*cap)->NativeHandle(), -1);
  }

  sh("ip route add 224.0.0.0/4 dev lo");
  LogCapture logs;
  auto named = startCapture("udp://239.1.2.3:5004", "lo");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->Address(), "udp://239.1.2.3:5004 (multicast)");
  // The group itself is not bound: the socket listens on 0.0.0.0 at the group's port.
  EXPECT_EQ(named->LocalAddr()->String(), "0.0.0.0:5004");
  std::string text = logs.Text();
  EXPECT_NE(text.find("DEBUG: Multicast group join requested for 239.1.2.3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("INFO: Joined multicast group 239.1.2.3 on port 5004\n"), std::string::npos) << text;

  // A second listener on the same group and port, on the default interface.
  auto second = startCapture("udp://239.1.2.3:5004");
  ASSERT_TRUE(second);
  // A listener on another group at the same port must not see this group's traffic.
  auto other = startCapture("udp://239.1.2.4:5004", "lo");
  ASSERT_TRUE(other);

  Sender tx(core::UDPAddr::V4(127, 0, 0, 1, 0));
  in_addr lo{};
  lo.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::setsockopt(tx.fd.Get(), IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo), 0);
  Bytes rtp = testing::RtpBuilder().seq(1).payloadSize(100).Build();
  tx.Send(core::UDPAddr::V4(239, 1, 2, 3, 5004), rtp);
  for (auto* cap : {named.get(), second.get()}) {
    auto p = readWithin(*cap);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(Bytes(p->Data.begin(), p->Data.end()), rtp);
    EXPECT_EQ(rtp::PacketKindName(p->Kind), "rtp");
    EXPECT_EQ(p->SourceAddr, tx.local);
  }
  auto none = readWithin(*other, std::chrono::milliseconds(300));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(core::ErrDeadlineExceeded));
}

TEST(UDPCaptureMulticast, IPv6Group) {
  if (!testing::InNetworkNamespace()) return testing::RerunInNetworkNamespace();
  // IPv6 multicast is not looped back on lo, so the group travels over a veth
  // pair inside the namespace: sent out of v0, received on v1.
  sh("ip link set lo up && ip link add v0 type veth peer name v1 && ip link set v0 up && ip link set v1 up");
  sh("ip addr add fd00::1/64 dev v0 nodad && ip addr add fd00::2/64 dev v1 nodad");

  LogCapture logs;
  auto cap = startCapture("udp://[ff15::1234]:5006", "v1");
  ASSERT_TRUE(cap);
  EXPECT_EQ(cap->Address(), "udp://[ff15::1234]:5006 (multicast)");
  EXPECT_EQ(cap->LocalAddr()->String(), "[::]:5006");
  std::string text = logs.Text();
  EXPECT_NE(text.find("DEBUG: IPv6 multicast group join requested for ff15::1234\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("INFO: Joined multicast group ff15::1234 on port 5006\n"), std::string::npos) << text;
  auto fallback = startCapture("udp://[ff15::1234]:5006");  // default interface, same group and port
  ASSERT_TRUE(fallback);

  Sender tx(mustResolve("[fd00::1]:0"));
  unsigned idx = ::if_nametoindex("v0");
  ASSERT_EQ(::setsockopt(tx.fd.Get(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &idx, sizeof idx), 0);
  Bytes sr = testing::RtcpSenderReport(0xBEEF);
  // The link may need a moment to carry traffic: resend, a bounded number of times.
  core::Result<Packet> p = core::Fail("nothing sent");
  for (int attempt = 0; attempt < 25 && !p; ++attempt) {
    tx.Send(mustResolve("[ff15::1234]:5006"), sr);
    p = readWithin(*cap, std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(Bytes(p->Data.begin(), p->Data.end()), sr);
  EXPECT_EQ(rtp::PacketKindName(p->Kind), "rtcp");
  EXPECT_EQ(p->SourceAddr, tx.local);
  auto q = readWithin(*fallback);
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(Bytes(q->Data.begin(), q->Data.end()), sr);
  EXPECT_EQ(q->SourceAddr, tx.local);
}

}  // namespace
}  // namespace kvor::capture
