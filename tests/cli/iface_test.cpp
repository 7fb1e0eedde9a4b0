// inspect on a network interface (iface://), as a user runs it: inside a
// private network namespace (the test re-executes itself under `unshare -n`),
// a loopback sender's datagrams counted one for one and as tcpdump captures
// them, a capture filter compiled into the kernel, RTP through a real kernel
// VXLAN device, and the error of a capture without privileges.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "capture/pcap.hpp"
#include "core/fd.hpp"
#include "support/live.hpp"
#include "support/rtp_builder.hpp"
#include "support/testing.hpp"

namespace kvor::cli {
namespace {

using testing::Bytes;
using namespace std::chrono_literals;

void sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

bool Have(const std::string& program) {
  return testing::RunCommand({"sh", "-c", "command -v " + program + " >/dev/null"}) == 0;
}

// Sends count RTP packets of ssrc from one socket to host:port, in bursts of
// 100 with a pause between them (about 20,000 a second), so a busy machine
// keeps up; returns how many the kernel took.
int SendRtp(const std::string& host, uint16_t port, uint32_t ssrc, int count) {
  core::FD fd(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &to.sin_addr);
  int sent = 0;
  for (int i = 0; i < count; ++i) {
    const Bytes p = testing::RtpBuilder()
                        .pt(0)
                        .ssrc(ssrc)
                        .seq(static_cast<uint16_t>(i))
                        .ts(static_cast<uint32_t>(160 * i))
                        .payloadSize(160)
                        .Build();
    if (::sendto(fd.Get(), p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
        static_cast<ssize_t>(p.size()))
      ++sent;
    if (i % 100 == 99) std::this_thread::sleep_for(5ms);
  }
  return sent;
}

// A socket bound to a loopback port that never reads: the datagrams sent
// there have a receiver, so no ICMP error joins them on the interface.
struct Sink {
  uint16_t port = 0;
  core::FD fd{testing::OpenLoopbackUDP(&port)};
};

// inspect capturing iface, in the background, with its JSON report at the end.
std::vector<std::string> InspectArgs(const std::string& iface, const std::string& filter) {
  return {"inspect", iface,      "--output", "json",       "--log-level",
          "info",    "--filter", filter,     "--duration", "60s"};
}

nlohmann::json StopAndReport(testing::Child& c) {
  EXPECT_TRUE(c.WaitSignalsTaken(30s));
  c.Signal(SIGINT);
  EXPECT_EQ(c.Wait(30s), 0) << c.Stderr();
  return nlohmann::json::parse(c.Stdout(), nullptr, false);
}

// The datagrams of a capture file, read with the program's own reader.
size_t DatagramsIn(const std::string& path) {
  auto c = capture::NewPCAPCapture(path);
  if (!c) {
    ADD_FAILURE() << c.error().message();
    return 0;
  }
  core::Context ctx;
  size_t n = 0;
  for (size_t i = 0; i < 1000000; ++i) {
    auto r = (*c)->ReadPacket(ctx);
    if (!r && r.error().is(core::ErrEOF)) break;
    if (r) ++n;
  }
  return n;
}

TEST(IfaceCapture, EveryLoopbackDatagramCountedAsTcpdumpCapturesIt) {
  if (!testing::InNetworkNamespace()) return testing::RerunInNetworkNamespace();
  if (!Have("tcpdump")) GTEST_SKIP() << "tcpdump is not installed: nothing to compare with";
  sh("ip link set lo up");
  Sink wanted, other;
  const std::string filter = "udp dst port " + std::to_string(wanted.port);
  testing::TempDir dir;
  const std::string pcap = dir.File("tcpdump.pcap");
  testing::ChildOptions tcpdumpOptions;
  tcpdumpOptions.Program = "tcpdump";
  tcpdumpOptions.Name = "tcpdump-";
  // -Z root: tcpdump run as root would write its file as its own user.
  testing::Child tcpdump(dir, {"-i", "lo", "-n", "-U", "-Z", "root", "-w", pcap, filter}, tcpdumpOptions);
  testing::ChildOptions inspectOptions;
  inspectOptions.Name = "inspect-";
  testing::Child inspect(dir, InspectArgs("iface://lo", filter), inspectOptions);
  ASSERT_TRUE(
      testing::WaitFor([&] { return testing::contains(tcpdump.Stderr(), "listening on lo"); }, 20000ms))
      << tcpdump.Stderr();
  ASSERT_TRUE(testing::WaitFor([&] { return testing::contains(inspect.Stderr(), "Capturing on iface://lo"); },
                               20000ms))
      << inspect.Stderr();

  constexpr int kCount = 20000;
  const int sent = SendRtp("127.0.0.1", wanted.port, 0xCAFE0001, kCount);
  // Another stream the filter leaves out, in the kernel already.
  SendRtp("127.0.0.1", other.port, 0xCAFE0002, 500);
  ASSERT_EQ(sent, kCount);
  std::this_thread::sleep_for(500ms);

  const nlohmann::json report = StopAndReport(inspect);
  // tcpdump writes what it has taken from its buffer; on a busy machine it
  // may still be writing: stop it once its file stops growing.
  std::uintmax_t written = 0;
  for (int i = 0; i < 80; ++i) {
    std::this_thread::sleep_for(250ms);
    std::error_code ec;
    const std::uintmax_t now = std::filesystem::file_size(pcap, ec);
    if (!ec && now == written) break;
    written = ec ? 0 : now;
  }
  tcpdump.Signal(SIGINT);
  tcpdump.Wait(30s);
  ASSERT_FALSE(report.is_discarded()) << inspect.Stdout();
  const auto& summary = report["summary"];
  // Every datagram is either counted or among the drops the kernel reports,
  // for us and for tcpdump alike: a busy machine may drop some on both.
  const int64_t drops = summary["capture_drops"].get<int64_t>();
  EXPECT_EQ(summary["rtp_packets"].get<int64_t>() + drops, kCount);
  EXPECT_EQ(summary["total_packets"].get<int64_t>() + drops, kCount);
  EXPECT_EQ(report["type"], "iface");
  ASSERT_EQ(report["sessions"].size(), 1u);
  EXPECT_EQ(report["sessions"][0]["ssrc"], "0xCAFE0001");
  EXPECT_EQ(report["sessions"][0]["destination"], "127.0.0.1:" + std::to_string(wanted.port));
  size_t tcpdumpDrops = 0;
  const std::string err = tcpdump.Stderr();
  if (const size_t at = err.find(" packets dropped by kernel"); at != std::string::npos) {
    const size_t start = err.find_last_not_of("0123456789", at - 1) + 1;
    tcpdumpDrops = std::stoul(err.substr(start, at - start));
  }
  EXPECT_EQ(DatagramsIn(pcap) + tcpdumpDrops, size_t{kCount}) << err;
}

// SIP over a real TCP connection on lo: the capture hands its segments to
// the call tracker as a capture file does, a message split over two
// segments included; the bare SYN and ACK segments carry nothing.
TEST(IfaceCapture, SipOverTcpReachesTheCallTracker) {
  if (!testing::InNetworkNamespace()) return testing::RerunInNetworkNamespace();
  sh("ip link set lo up");
  const uint16_t port = testing::FreeTCPPort();
  testing::TempDir dir;
  testing::Child inspect(dir, InspectArgs("iface://lo", "tcp port " + std::to_string(port)));
  ASSERT_TRUE(testing::WaitFor([&] { return testing::contains(inspect.Stderr(), "Capturing on iface://lo"); },
                               20000ms))
      << inspect.Stderr();

  core::FD listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int on = 1;
  ::setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener.Get(), 1), 0);
  core::FD client(::socket(AF_INET, SOCK_STREAM, 0));
  ::setsockopt(client.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ASSERT_EQ(::connect(client.Get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  core::FD server(::accept(listener.Get(), nullptr, nullptr));
  ASSERT_GE(server.Get(), 0);
  const std::string options =
      "OPTIONS sip:b@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1;branch=z9hG4bK1\r\n"
      "From: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:b@127.0.0.1>\r\nCall-ID: tcp-1\r\n"
      "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
  const std::string reply =
      "SIP/2.0 200 OK\r\nVia: SIP/2.0/TCP 127.0.0.1;branch=z9hG4bK1\r\n"
      "From: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:b@127.0.0.1>;tag=2\r\nCall-ID: tcp-1\r\n"
      "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
  auto sendAll = [](int fd, const std::string& text) {
    return ::send(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
  };
  ASSERT_TRUE(sendAll(client.Get(), options.substr(0, 40)));
  std::this_thread::sleep_for(100ms);  // its own segment
  ASSERT_TRUE(sendAll(client.Get(), options.substr(40)));
  ASSERT_TRUE(sendAll(server.Get(), reply));
  std::this_thread::sleep_for(500ms);

  ASSERT_TRUE(inspect.WaitSignalsTaken(30s));
  inspect.Signal(SIGINT);
  inspect.Wait(30s);  // no RTP: the exit code says so
  const nlohmann::json report = nlohmann::json::parse(inspect.Stdout(), nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << inspect.Stdout() << inspect.Stderr();
  ASSERT_TRUE(report.contains("signalling")) << report.dump();
  EXPECT_EQ(report["signalling"]["sip_messages"], 2);
  EXPECT_EQ(report["signalling"]["malformed_sip"], 0);
}

// A kernel VXLAN device (VNI 42) whose tunnel runs over one end of a veth
// pair: RTP sent into it leaves that end as VXLAN in UDP to port 4789, and
// the capture of that end finds the stream inside. (The kernel carries a
// tunnel to a local address without encapsulating it, so lo will not do.)
TEST(IfaceCapture, DatagramsOfEverySizeAreRecordedWhole) {
  // Bursts that mix small datagrams with ones of tens of kilobytes: a batch
  // of frames larger than the ones before it must come through whole.
  if (!testing::InNetworkNamespace()) return testing::RerunInNetworkNamespace();
  sh("ip link set lo up");
  Sink sink;
  testing::TempDir dir;
  const std::string out = (dir.Path() / "sizes.pcapng").string();
  testing::Child record(dir, {"record", "iface://lo", "--filter", "udp dst port " + std::to_string(sink.port),
                              "--output-pcap", out, "--duration", "60s"});
  ASSERT_TRUE(testing::WaitFor([&] { return testing::contains(record.Stderr(), "Capturing on iface://lo"); },
                               20000ms))
      << record.Stderr();

  core::FD fd(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(sink.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<Bytes> sent;
  for (int i = 0; i < 400; ++i) {
    const size_t size = i % 40 == 39 ? 40000 : i % 7 == 3 ? 8900 : 20 + (i * 131) % 1400;
    Bytes payload(size);
    for (size_t k = 0; k < size; ++k) payload[k] = static_cast<uint8_t>(k * 7 + i);
    const Bytes p = testing::RtpBuilder()
                        .pt(96)
                        .ssrc(0x5A5A0001)
                        .seq(static_cast<uint16_t>(i))
                        .ts(static_cast<uint32_t>(3000 * i))
                        .payload(payload)
                        .Build();
    ASSERT_EQ(::sendto(fd.Get(), p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(p.size()));
    sent.push_back(p);
    if (i % 50 == 49) std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(record.WaitSignalsTaken(30s));
  record.Signal(SIGINT);
  ASSERT_EQ(record.Wait(30s), 0) << record.Stderr();

  auto c = capture::NewPCAPCapture(out);
  ASSERT_TRUE(c) << c.error().message();
  core::Context ctx;
  size_t n = 0;
  for (; n < sent.size() + 10; ++n) {
    auto r = (*c)->ReadPacket(ctx);
    if (!r && r.error().is(core::ErrEOF)) break;
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_LT(n, sent.size());
    ASSERT_EQ(Bytes(r->Data.begin(), r->Data.end()), sent[n]) << "datagram " << n;
  }
  EXPECT_EQ(n, sent.size());
}

TEST(IfaceCapture, RtpThroughAKernelVxlanDevice) {
  if (!testing::InNetworkNamespace()) return testing::RerunInNetworkNamespace();
  sh("ip link set lo up");
  if (std::system("ip link add kvu0 type veth peer name kvu1 2>/dev/null && "
                  "ip link add kvx0 type vxlan id 42 dstport 4789 local 10.99.0.1 remote 10.99.0.2 dev kvu0 "
                  "2>/dev/null") != 0)
    GTEST_SKIP() << "no veth pair or VXLAN device can be made here";
  sh("ip addr add 10.99.0.1/24 dev kvu0 && ip link set kvu0 up && ip link set kvu1 up && "
     "ip neigh replace 10.99.0.2 lladdr 02:00:00:00:00:99 dev kvu0 && "
     "ip addr add 192.168.77.1/24 dev kvx0 && ip link set kvx0 up && "
     "ip neigh replace 192.168.77.2 lladdr 02:00:00:00:00:02 dev kvx0");
  testing::TempDir dir;
  testing::Child inspect(dir, InspectArgs("iface://kvu0", "udp port 4789"));
  ASSERT_TRUE(testing::WaitFor(
      [&] { return testing::contains(inspect.Stderr(), "Capturing on iface://kvu0"); }, 20000ms))
      << inspect.Stderr();
  constexpr int kCount = 300;
  ASSERT_EQ(SendRtp("192.168.77.2", 5004, 0xBEEF0042, kCount), kCount);
  std::this_thread::sleep_for(500ms);
  const nlohmann::json report = StopAndReport(inspect);
  ASSERT_FALSE(report.is_discarded()) << inspect.Stdout();
  ASSERT_EQ(report["sessions"].size(), 1u);
  const auto& s = report["sessions"][0];
  EXPECT_EQ(s["ssrc"], "0xBEEF0042");
  EXPECT_EQ(s["tunnel"], "vxlan vni 42");
  EXPECT_EQ(s["destination"], "192.168.77.2:5004");
  EXPECT_EQ(s["packets_received"].get<int>(), kCount);  // every packet, the validating ones too
}

TEST(IfaceCapture, SetUpErrorsNameWhatIsMissing) {
  // Without CAP_NET_RAW: as root, the run drops to an unprivileged user.
  std::vector<std::string> unprivileged;
  if (::geteuid() == 0) {
    if (!Have("setpriv")) GTEST_SKIP() << "setpriv is not installed: cannot run without privileges as root";
    unprivileged = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all"};
  }
  std::vector<std::string> args = unprivileged;
  args.insert(args.end(), {KVOR_BINARY, "inspect", "iface://lo", "--quiet", "--duration", "1s"});
  std::string out;
  const int rc = testing::RunCommand(args, "", &out);
  EXPECT_EQ(rc, 7) << out;
  EXPECT_TRUE(testing::contains(out, "capturing on iface://lo needs the CAP_NET_RAW capability (or root): "))
      << out;

  // With privileges, a name no interface has (without them, the missing
  // privilege is what the capture finds first).
  if (::geteuid() == 0) {
    const auto missing = testing::RunBinary({"pipe", "iface://nosuch0"});
    EXPECT_EQ(missing.ExitCode, 1);
    EXPECT_TRUE(
        testing::contains(missing.Stderr, "Error: interface nosuch0 not found: no such network interface"))
        << missing.Stderr;
  }
  const auto unnamed = testing::RunBinary({"record", "iface://", "--output-jsonl", "/dev/null"});
  EXPECT_EQ(unnamed.ExitCode, 1);
  EXPECT_TRUE(
      testing::contains(unnamed.Stderr, "Error: invalid interface source iface://: no interface name"))
      << unnamed.Stderr;
}

}  // namespace
}  // namespace kvor::cli
