// replay as users meet it: the built binary sends capture files of every kind
// to a test receiver on loopback. Timing is checked with wide margins (the
// machines running the tests are loaded); the tight figures are in
// bench/replay_bench.sh.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "capture/rtp_clock.hpp"
#include "rtp/header.hpp"
#include "support/capture_writer.hpp"
#include "support/process.hpp"
#include "support/rtp_builder.hpp"
#include "support/rtpdump_writer.hpp"
#include "support/testing.hpp"
#include "support/udp_peer.hpp"

namespace kvor::cli {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::RtpBuilder;
using testing::RunBinary;
using testing::TempDir;

constexpr int64_t kT0 = 1'700'000'000'000'000'000;
constexpr int64_t kMs = 1'000'000;

using testing::contains;

Bytes Rtp(uint16_t seq, uint32_t ts = 0, uint8_t pt = 0) {
  return RtpBuilder().pt(pt).ssrc(0x1234).seq(seq).ts(ts).payloadSize(40).Build();
}
const Bytes kSR = testing::RtcpSenderReport(0x1234, 1000, 5, 500);
const Bytes kNotRTP = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};

struct Datagram {
  Bytes bytes;
  int64_t atMs;
};

// The same datagrams as classic PCAP (with a frame that carries no UDP, which
// replay skips), PCAPNG and rtpdump.
std::vector<std::string> SaveAllKinds(const TempDir& dir, const std::vector<Datagram>& dgs) {
  testing::PcapWriter pcap;
  testing::PcapngWriter pcapng;
  pcapng.Interface(1);
  testing::RTPDumpWriter rd;
  for (size_t i = 0; i < dgs.size(); ++i) {
    const int64_t t = kT0 + dgs[i].atMs * kMs;
    pcap.Add(t, testing::EthernetUdp(dgs[i].bytes));
    if (i == 0) pcap.Add(t + kMs, testing::ArpFrame());
    pcapng.Packet(static_cast<uint64_t>(t / 1000), testing::EthernetUdp(dgs[i].bytes));
    rd.Own(static_cast<uint32_t>(dgs[i].atMs), dgs[i].bytes);
  }
  const std::vector<std::string> paths = {dir.File("in.pcap"), dir.File("in.pcapng"), dir.File("in.rtpdump")};
  pcap.Save(paths[0]);
  pcapng.Save(paths[1]);
  rd.Write(paths[2]);
  return paths;
}

std::string Dest(const testing::UDPReceiver& rx) { return "127.0.0.1:" + std::to_string(rx.Port()); }

// Runs the binary while rx receives: arrival times are only right for
// datagrams read while they come.
struct Replayed {
  testing::RunResult run;
  std::vector<testing::Received> got;
};
Replayed ReplayTo(testing::UDPReceiver& rx, const std::vector<std::string>& args, size_t count) {
  auto run = std::async(std::launch::async, [&args] { return RunBinary(args, "", 30); });
  Replayed r;
  r.got = rx.Receive(count, 20s);
  r.run = run.get();
  const auto more = rx.Receive(1, 200ms);
  r.got.insert(r.got.end(), more.begin(), more.end());
  return r;
}

double MsBetween(core::TimePoint a, core::TimePoint b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

TEST(Replay, EveryDatagramInFileOrderWithTheRecordedSpacingOverSpeed) {
  TempDir dir;
  const std::vector<Datagram> dgs = {{Rtp(1), 0}, {kSR, 100}, {kNotRTP, 200}, {Rtp(2), 300}};
  struct Speed {
    std::string flag;
    double divisor;
  };
  for (const std::string& file : SaveAllKinds(dir, dgs)) {
    for (const Speed& sp : {Speed{"2", 2.0}, Speed{"0", 1.0}}) {
      SCOPED_TRACE(file + " --speed " + sp.flag);
      testing::UDPReceiver rx;
      const auto [r, got] =
          ReplayTo(rx, {"replay", file, "--dest", Dest(rx), "--speed", sp.flag, "--no-ansi"}, dgs.size());
      EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
      EXPECT_TRUE(contains(r.Stderr, "INFO: Replaying " + file + " to " + Dest(rx))) << r.Stderr;
      EXPECT_TRUE(contains(r.Stderr, "INFO: Replayed 4 packets")) << r.Stderr;
      ASSERT_EQ(got.size(), dgs.size());
      for (size_t i = 0; i < dgs.size(); ++i) {
        EXPECT_EQ(got[i].Bytes, dgs[i].bytes) << "datagram " << i;
        // Never early; late by no more than a loaded machine can explain.
        const double want = static_cast<double>(dgs[i].atMs) / sp.divisor;
        const double at = MsBetween(got[0].At, got[i].At);
        EXPECT_GE(at, want - 2) << "datagram " << i;
        EXPECT_LE(at, want + 250) << "datagram " << i;
      }
    }
  }
}

TEST(Replay, LoopsUntilSignalledAndCountsEachPass) {
  TempDir dir;
  const std::string file = SaveAllKinds(dir, {{Rtp(1), 0}, {Rtp(2), 20}})[0];
  testing::UDPReceiver rx;
  testing::ChildProcess child(dir, {"replay", file, "--dest", Dest(rx), "--loop", "--no-ansi"});
  const auto got = rx.Receive(6, 10s);  // three passes
  ASSERT_EQ(got.size(), 6u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].Bytes, Rtp(static_cast<uint16_t>(1 + i % 2)));
  // The next pass starts at once, not after the last gap again.
  EXPECT_LT(MsBetween(got[1].At, got[2].At), 250);
  ASSERT_TRUE(child.WaitSignalsTaken(5s));
  child.Signal(SIGINT);
  EXPECT_EQ(child.Wait(10s), 0) << child.Stderr();
  const std::string err = child.Stderr();
  EXPECT_TRUE(contains(err, "INFO: Replayed 2 packets\n")) << err;
  EXPECT_TRUE(contains(err, "INFO: Looping...\n")) << err;
  // The interrupted pass reports its count and no loop follows it.
  EXPECT_FALSE(err.ends_with("Looping...\n")) << err;
}

// A live source is accepted: its datagrams are forwarded as they come, until
// the replay is stopped.
TEST(Replay, FromUDPForwardsAsTheyComeUntilStopped) {
  TempDir dir;
  testing::UDPReceiver rx;
  const uint16_t port = testing::FreeUDPPort();
  testing::ChildProcess child(
      dir, {"replay", "udp://127.0.0.1:" + std::to_string(port), "--dest", Dest(rx), "--loop", "--no-ansi"});
  ASSERT_TRUE(child.WaitSignalsTaken(10s));
  ASSERT_TRUE(testing::WaitUDPListening(port, 10s));
  testing::UDPSenderPeer tx;
  for (int seq : {7, 5, 6}) tx.Send(port, Rtp(static_cast<uint16_t>(seq)));
  const auto got = rx.Receive(3, 5s);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Bytes, Rtp(7));
  EXPECT_EQ(got[2].Bytes, Rtp(6));
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(10s), 0) << child.Stderr();
  EXPECT_TRUE(contains(child.Stderr(), "INFO: Replayed 3 packets\n")) << child.Stderr();
  EXPECT_FALSE(contains(child.Stderr(), "Looping")) << child.Stderr();
}

TEST(Replay, RefusedDestinationIsCountedInOneWarningAndTheReplayGoesOn) {
  TempDir dir;
  std::vector<Datagram> dgs;
  for (uint16_t i = 0; i < 10; ++i) dgs.push_back({Rtp(i), i});
  const std::string file = SaveAllKinds(dir, dgs)[0];
  const std::string dest = "127.0.0.1:" + std::to_string(testing::FreeUDPPort());  // nobody listens
  auto r = RunBinary({"replay", file, "--dest", dest, "--speed", "-1", "--no-ansi"}, "", 30);
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_TRUE(contains(r.Stderr, "INFO: Replayed 10 packets")) << r.Stderr;
  const std::string warn = "WARN: Send error: send to " + dest + ": connection refused (";
  ASSERT_TRUE(contains(r.Stderr, warn)) << r.Stderr;
  EXPECT_TRUE(contains(r.Stderr, " of 10 datagrams not sent)\n")) << r.Stderr;
  EXPECT_EQ(r.Stderr.find("Send error"), r.Stderr.rfind("Send error")) << "one line, not one per datagram";
}

// Six receivers on consecutive ports from a base, or none when a port is taken.
std::vector<std::unique_ptr<testing::UDPReceiver>> ConsecutiveReceivers(size_t n) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const uint16_t base = testing::FreeUDPPort();
    if (base == 0 || base > 65000) continue;
    std::vector<std::unique_ptr<testing::UDPReceiver>> rx;
    for (size_t i = 0; i < n; ++i) {
      auto r = std::make_unique<testing::UDPReceiver>(static_cast<uint16_t>(base + i));
      if (r->Port() == 0) break;
      rx.push_back(std::move(r));
    }
    if (rx.size() == n) return rx;
  }
  return {};
}

// A capture of three streams, each with its RTCP on the next port (5004/5005,
// 5006/5007, 5008/5009), replayed: each datagram arrives on the port it had,
// moved by as much as the first is moved to --dest (given as a udp:// URL,
// like a source), or by the ports --port-map lists.
TEST(Replay, ThreeStreamsWithTheirRTCPArriveOnThreePortPairs) {
  TempDir dir;
  testing::PcapWriter pcap;
  const uint32_t ssrcs[] = {0xA1, 0xB2, 0xC3};
  for (uint16_t seq = 0; seq < 4; ++seq) {
    for (uint16_t s = 0; s < 3; ++s) {
      testing::UdpEndpoints to;
      to.DstPort = static_cast<uint16_t>(5004 + 2 * s);
      const int64_t t = kT0 + (seq * 3 + s) * kMs;
      pcap.Add(t,
               testing::EthernetUdp(RtpBuilder().pt(0).ssrc(ssrcs[s]).seq(seq).payloadSize(20).Build(), to));
      if (seq == 3) {
        to.DstPort = static_cast<uint16_t>(to.DstPort + 1);
        pcap.Add(t, testing::EthernetUdp(testing::RtcpSenderReport(ssrcs[s], 1000, 4, 80), to));
      }
    }
  }
  const std::string file = dir.File("three.pcap");
  pcap.Save(file);

  auto rx = ConsecutiveReceivers(6);
  if (rx.empty()) GTEST_SKIP() << "no six consecutive free UDP ports";
  std::vector<std::string> portMap;
  for (size_t i = 0; i < 6; ++i)
    portMap.push_back(std::to_string(5004 + i) + "=" + std::to_string(rx[i]->Port()));
  const std::string joined = portMap[0] + "," + portMap[1] + "," + portMap[2] + "," + portMap[3];
  const std::vector<std::vector<std::string>> runs = {
      {"--dest", "udp://127.0.0.1:" + std::to_string(rx[0]->Port())},
      // The list names four ports; the other two move as the first does.
      {"--dest", "127.0.0.1:9", "--port-map", joined, "--port-map", portMap[5]},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run[1] + (run.size() > 2 ? " " + run[3] : ""));
    std::vector<std::string> args = {"replay", file, "--speed", "-1", "--no-ansi"};
    args.insert(args.end(), run.begin(), run.end());
    const auto r = RunBinary(args, "", 30);
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
    EXPECT_TRUE(contains(r.Stderr, "INFO: Replayed 15 packets\n")) << r.Stderr;
    for (size_t i = 0; i < 6; ++i) {
      SCOPED_TRACE(5004 + i);
      const auto got = rx[i]->Receive(i % 2 == 0 ? 4 : 1, 5s);
      ASSERT_EQ(got.size(), i % 2 == 0 ? 4u : 1u);
      for (const auto& d : got) {
        ASSERT_GE(d.Bytes.size(), 8u);
        const uint32_t ssrc = (uint32_t{d.Bytes[i % 2 == 0 ? 8u : 4u]} << 24) |
                              (uint32_t{d.Bytes[i % 2 == 0 ? 9u : 5u]} << 16) |
                              (uint32_t{d.Bytes[i % 2 == 0 ? 10u : 6u]} << 8) |
                              d.Bytes[i % 2 == 0 ? 11u : 7u];
        EXPECT_EQ(ssrc, ssrcs[i / 2]);
        EXPECT_EQ(d.Bytes[1], i % 2 == 0 ? 0u : 200u);  // RTP payload type 0; RTCP sender report
      }
      EXPECT_TRUE(rx[i]->Receive(1, 100ms).empty());
    }
  }
}

// A sender that reports before its first media packet: the capture opens
// with the sender report on 5005, beside the media on 5004. The media still
// goes to --dest and the report to the port after it.
TEST(Replay, SenderReportBeforeTheMediaKeepsTheMediaOnTheDestination) {
  TempDir dir;
  testing::PcapWriter pcap;
  testing::UdpEndpoints rtcp;
  rtcp.DstPort = 5005;
  pcap.Add(kT0, testing::EthernetUdp(testing::RtcpSenderReport(0xA1, 1000, 0, 0), rtcp));
  testing::UdpEndpoints media;
  media.DstPort = 5004;
  for (uint16_t seq = 0; seq < 3; ++seq)
    pcap.Add(kT0 + (seq + 1) * kMs,
             testing::EthernetUdp(RtpBuilder().pt(0).ssrc(0xA1).seq(seq).payloadSize(20).Build(), media));
  const std::string file = dir.File("report-first.pcap");
  pcap.Save(file);

  auto rx = ConsecutiveReceivers(2);
  if (rx.empty()) GTEST_SKIP() << "no two consecutive free UDP ports";
  const auto r = RunBinary({"replay", file, "--speed", "-1", "--no-ansi", "--dest",
                            "127.0.0.1:" + std::to_string(rx[0]->Port())},
                           "", 30);
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  const auto got = rx[0]->Receive(3, 5s);
  ASSERT_EQ(got.size(), 3u);
  for (const auto& d : got) EXPECT_EQ(d.Bytes[1], 0u);  // RTP payload type 0
  const auto reports = rx[1]->Receive(1, 5s);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Bytes[1], 200u);  // the sender report
}

// Every send refused (rtpdump records of 65,520 bytes, more than a UDP
// datagram over IPv4 holds): the replay failed, whatever the file held.
TEST(Replay, ReplayWhoseEverySendFailedExitsOne) {
  TempDir dir;
  testing::RTPDumpWriter rd;
  for (uint16_t i = 0; i < 3; ++i) rd.Own(i, RtpBuilder().seq(i).payloadSize(65520 - 12).Build());
  const std::string file = dir.File("huge.rtpdump");
  rd.Write(file);
  testing::UDPReceiver rx;
  auto r = RunBinary({"replay", file, "--dest", Dest(rx), "--speed", "-1", "--no-ansi"}, "", 30);
  EXPECT_EQ(r.ExitCode, 1) << r.Stderr;
  EXPECT_TRUE(
      contains(r.Stderr, "Error: no datagram could be sent: send to " + Dest(rx) + ": message too long\n"))
      << r.Stderr;
  EXPECT_FALSE(contains(r.Stderr, "Usage:")) << r.Stderr;
}

TEST(Replay, CommandLineErrors) {
  TempDir dir;
  const std::string file = SaveAllKinds(dir, {{Rtp(1), 0}})[0];
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"replay", file}, "Error: destination required (--dest)"},
      {{"replay", file, "--dest", "127.0.0.1:5004", "--pacing", "fast"},
       "Error: invalid value \"fast\" for --pacing: must be original, wallclock or rtp-timestamp"},
      {{"replay", file, "--dest", "127.0.0.1"}, "Error: invalid destination: missing port in address"},
      {{"replay", file, "--dest", "127.0.0.1:0"}, "Error: invalid destination: port 0 is not allowed"},
      {{"replay", file, "--dest", "udp://127.0.0.1"}, "Error: invalid destination: missing port in address"},
      {{"replay", file, "--dest", "127.0.0.1:5004", "--port-map", "5004=6004,5005"},
       "Error: invalid argument \"5005\" for \"--port-map\" flag: want FROM=TO, two ports 1..65535"},
      {{"replay", file, "--dest", "127.0.0.1:5004", "--port-map", "5004=70000"},
       "Error: invalid argument \"5004=70000\" for \"--port-map\" flag: want FROM=TO, two ports 1..65535"},
      {{"replay", file, "--dest", "127.0.0.1:5004", "--port-map", "5004=6004", "--port-map", "5004=6006"},
       "Error: invalid argument \"5004=6006\" for \"--port-map\" flag: port 5004 already goes to 6004"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = RunBinary(c.args, "", 20);
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_TRUE(contains(r.Stderr, c.message + "\n")) << r.Stderr;
    EXPECT_TRUE(contains(r.Stderr, "Usage:")) << r.Stderr;
  }
}

// The capture's arrival times are uneven (10 ms, then 390 ms) while the RTP
// timestamps step 200 ms each (PCMU, 8000 Hz): original pacing follows the
// capture, rtp-timestamp the media clock. The RTCP report keeps its capture
// time either way.
TEST(Replay, RTPTimestampPacingFollowsTheMediaClock) {
  TempDir dir;
  const std::vector<Datagram> dgs = {{Rtp(1, 0), 0}, {Rtp(2, 1600), 10}, {kSR, 300}, {Rtp(3, 3200), 400}};
  const std::string file = SaveAllKinds(dir, dgs)[0];
  struct Case {
    std::string pacing;
    double second;  // when the second datagram is due, ms
  };
  for (const Case& c : {Case{"original", 10}, Case{"wallclock", 10}, Case{"rtp-timestamp", 200}}) {
    SCOPED_TRACE(c.pacing);
    testing::UDPReceiver rx;
    const auto [r, got] =
        ReplayTo(rx, {"replay", file, "--dest", Dest(rx), "--pacing", c.pacing}, dgs.size());
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    ASSERT_EQ(got.size(), 4u);
    for (size_t i = 0; i < dgs.size(); ++i) EXPECT_EQ(got[i].Bytes, dgs[i].bytes);
    const double second = MsBetween(got[0].At, got[1].At);
    EXPECT_GE(second, c.second - 2);
    EXPECT_LT(second, c.second + 140);
    EXPECT_GE(MsBetween(got[0].At, got[2].At), 298);
    EXPECT_GE(MsBetween(got[0].At, got[3].At), 398);
  }
}

// ---- the RTP clock of rtp-timestamp pacing ----

class ListSource : public capture::Source {
 public:
  std::deque<core::Packet> packets;
  std::string Address() const override { return "list"; }
  core::Status Close() override { return {}; }
  core::Status Start(core::Context&) override { return {}; }
  core::Result<core::Packet> ReadPacket(core::Context&) override {
    if (packets.empty()) return core::Fail(core::ErrEOF);
    core::Packet p = std::move(packets.front());
    packets.pop_front();
    return p;
  }
};

TEST(RTPClockSource, RestampsRTPByItsStreamClock) {
  struct In {
    Bytes bytes;
    int64_t capturedMs;
    int64_t wantMs;
  };
  auto rtp = [](uint32_t ssrc, uint32_t ts) {
    return RtpBuilder().ssrc(ssrc).ts(ts).payloadSize(10).Build();
  };
  const uint32_t kWrap = 0xFFFFFF60;  // 160 steps before the 32-bit wrap
  const std::vector<In> in = {
      {rtp(1, kWrap), 0, 0},                  // the stream's anchor
      {rtp(1, kWrap + 160), 25, 20},          // 20 ms of media, captured late
      {rtp(1, kWrap + 320), 35, 40},          // across the wrap
      {kSR, 37, 37},                          // RTCP keeps its capture time
      {rtp(2, 5000), 38, 38},                 // a stream without a known rate too
      {rtp(1, kWrap + 160), 50, 20},          // a step back (a B-frame)
      {rtp(1, kWrap + 320 + 80000), 60, 60},  // 10 s ahead: anchored again
      {rtp(1, kWrap + 320 + 80160), 90, 80},
  };
  auto inner = std::make_unique<ListSource>();
  const core::TimePoint t0 = core::FromUnix(1700000000, 0);
  for (const In& i : in) {
    core::Packet p;
    p.Owner = core::CopyBuffer(i.bytes);
    p.Data = std::span<const uint8_t>(p.Owner.get(), i.bytes.size());
    p.ReceivedAt = t0 + std::chrono::milliseconds(i.capturedMs);
    p.Kind = rtp::ClassifyPacket(p.Data);
    inner->packets.push_back(std::move(p));
  }
  capture::RTPClockSource src(std::move(inner), {{1, 8000}});
  core::Context ctx;
  for (size_t k = 0; k < in.size(); ++k) {
    auto p = src.ReadPacket(ctx);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->ReceivedAt - t0, std::chrono::milliseconds(in[k].wantMs)) << "packet " << k;
  }
  EXPECT_TRUE(src.ReadPacket(ctx).error().is(core::ErrEOF));
}

}  // namespace
}  // namespace kvor::cli
