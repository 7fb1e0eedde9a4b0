// The relay engine with real loopback sockets: capture files and live UDP in,
// a test receiver out.
#include "relay/relay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/capture_writer.hpp"
#include "support/rtp_builder.hpp"
#include "support/testing.hpp"
#include "support/udp_peer.hpp"

namespace kvor::relay {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::RtpBuilder;

// Base capture time, in nanoseconds since the Unix epoch; frame offsets are added to it.
constexpr int64_t kT0 = 1'700'000'000'000'000'000;
// Nanoseconds in a millisecond, turning Frame::atMs into capture time.
constexpr int64_t kMs = 1'000'000;
constexpr uint32_t kSSRC = 0x11223344;

// Each sequence number gets a timestamp 160 ticks per step and a 20-byte payload, so datagrams
// differ only by sequence and can be told apart at the receiver.
Bytes Rtp(uint16_t seq) { return RtpBuilder().ssrc(kSSRC).seq(seq).ts(seq * 160u).payloadSize(20).Build(); }
// An RTCP sender report of the same stream, used to check that RTCP is counted and forwarded on
// its own and not held behind RTP.
const Bytes kSR = testing::RtcpSenderReport(kSSRC, 1000, 5, 500);
// A UDP payload that the relay must count as unknown and still forward unchanged.
const Bytes kNotRTP = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};

// The sequence number of an RTP datagram, or -1 for anything else.
int SeqOf(const std::vector<uint8_t>& b) {
  // The sender report kSR has 200 in its second byte, and anything shorter than an RTP header
  // counts as not RTP.
  if (b.size() < 12 || b[1] == 200) return -1;
  return (b[2] << 8) | b[3];
}

// Turns what the receiver got into the sequence list that the cases compare, keeping arrival
// order.
std::vector<int> SeqsOf(const std::vector<testing::Received>& got) {
  std::vector<int> s;
  for (const auto& r : got) s.push_back(SeqOf(r.Bytes));
  return s;
}

// One captured frame, placed atMs milliseconds after kT0 in capture time.
struct Frame {
  Bytes bytes;  // a UDP payload, or a whole non-UDP frame when notUDP
  int64_t atMs = 0;
  bool notUDP = false;
};

std::string SaveCapture(const testing::TempDir& dir, const std::vector<Frame>& frames) {
  testing::PcapWriter w;
  // Non-UDP frames are written raw so the relay's reader has to skip them; every other payload is
  // wrapped in Ethernet and UDP headers.
  for (const Frame& f : frames) w.Add(kT0 + f.atMs * kMs, f.notUDP ? f.bytes : testing::EthernetUdp(f.bytes));
  const std::string path = dir.File("in.pcap");
  w.Save(path);
  return path;
}

// A 100 ms reorder buffer with late drops is the default; tests override the fields they are
// about.
RelayConfig ConfigFor(const std::string& source, uint16_t port) {
  RelayConfig c;
  c.SourceSpec = source;
  c.DestSpec = "127.0.0.1:" + std::to_string(port);
  c.ReorderLatencyMs = 100;
  c.ReorderWindow = 64;
  c.DropLate = true;
  return c;
}

// Relays the capture file through a relay made from config; returns its stats.
RelayStats RelayFile(const RelayConfig& config) {
  auto r = NewRelay(config);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  core::Context ctx;
  // A zero duration puts no time limit on the run, so only end of input may stop it, which the
  // next check insists on.
  auto ran = (*r)->Run(ctx, core::Duration::zero());
  EXPECT_TRUE(ran.has_value()) << ran.error().message();
  if (ran) { EXPECT_EQ(ran->Reason, pipeline::StopReason::EndOfInput); }
  // Stats are read after Run returns, so they hold the whole run's counters.
  return (*r)->Stats();
}

TEST(Relay, FileWithoutBufferForwardsEveryDatagramOnceInFileOrder) {
  testing::TempDir dir;
  // The ARP frame is not UDP and must not be forwarded or counted; Rtp(2) arriving after Rtp(3) is
  // the one reordering.
  const std::string file = SaveCapture(
      dir, {{Rtp(1), 0}, {kSR, 5}, {testing::ArpFrame(), 6, true}, {kNotRTP, 7}, {Rtp(3), 20}, {Rtp(2), 40}});
  testing::UDPReceiver rx;
  RelayConfig c = ConfigFor(file, rx.Port());
  // With no buffer each datagram is forwarded the moment it is read.
  c.ReorderLatencyMs = 0;
  const RelayStats s = RelayFile(c);
  // One more datagram than expected is asked for, so an extra or repeated datagram fails the size
  // check.
  const auto got = rx.Receive(6, 3s);
  ASSERT_EQ(got.size(), 5u);
  const std::vector<Bytes> want = {Rtp(1), kSR, kNotRTP, Rtp(3), Rtp(2)};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i].Bytes, want[i]) << "datagram " << i;
  EXPECT_EQ(s.PacketsIn, 5u);
  EXPECT_EQ(s.PacketsOut, 5u);
  EXPECT_EQ(s.RTPPackets, 3u);
  EXPECT_EQ(s.RTCPPackets, 1u);
  EXPECT_EQ(s.UnknownPackets, 1u);
  // The reordering passes through unfixed with no buffer, so it counts once on input and once on
  // output, and ReorderingFixed stays zero.
  EXPECT_EQ(s.InputOutOfOrder, 1u);
  EXPECT_EQ(s.OutputOutOfOrder, 1u);
  EXPECT_EQ(s.ReorderingFixed, 0u);
  EXPECT_EQ(s.SendErrors, 0u);
}

// Each case relays a capture to a fresh receiver and compares the sequence numbers it gets in
// order, -1 standing for RTCP.
TEST(Relay, ModesAndBufferSettingsDecideWhatTheDestinationGets) {
  struct Case {
    std::string name;
    int64_t bufferMs;
    bool mirror;
    bool dropLate;
    std::vector<Frame> in;
    std::vector<int> want;  // sequence numbers, -1 for RTCP
  };
  const std::vector<Frame> reordered = {{Rtp(1), 0}, {Rtp(3), 20}, {Rtp(2), 40}};
  // 2 comes after its place was given up: 3 waited 50 ms by the arrival of 4.
  const std::vector<Frame> late = {{Rtp(1), 0}, {Rtp(3), 10}, {Rtp(4), 70}, {Rtp(2), 80}};
  // In mirror mode with a buffer each datagram goes out twice, once on arrival and once in order,
  // interleaved as the buffer releases them; without a buffer it goes out only once. In the late
  // cases 3 arrives at 10 ms and its 50 ms hold is over when 4 arrives at 70, so 3 and 4 leave and
  // 2, at 80, comes after its place; DropLate decides whether it is discarded or sent out of
  // order. The SR arrives at 20 ms and is sent before 2 and 3, which still wait.
  const std::vector<Case> cases = {
      {"buffer puts the stream in order", 100, false, true, reordered, {1, 2, 3}},
      {"mirror sends the arrival order and the ordered stream",
       100,
       true,
       true,
       reordered,
       {1, 1, 3, 2, 2, 3}},
      {"mirror without a buffer sends each datagram once", 0, true, true, reordered, {1, 3, 2}},
      {"no buffer forwards in arrival order", 0, false, true, reordered, {1, 3, 2}},
      {"late packet dropped", 50, false, true, late, {1, 3, 4}},
      {"late packet kept and forwarded late", 50, false, false, late, {1, 3, 4, 2}},
      {"RTCP is not held behind RTP",
       100,
       false,
       true,
       {{Rtp(1), 0}, {Rtp(3), 10}, {kSR, 20}, {Rtp(2), 30}},
       {1, -1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::UDPReceiver rx;
    RelayConfig config = ConfigFor(SaveCapture(dir, c.in), rx.Port());
    config.ReorderLatencyMs = c.bufferMs;
    config.Mirror = c.mirror;
    config.DropLate = c.dropLate;
    const RelayStats s = RelayFile(config);
    // The receiver reads until 200 ms pass with no datagram, so the whole output is collected
    // however many the case expects.
    EXPECT_EQ(SeqsOf(rx.ReceiveUntilQuiet(200ms, 3s)), c.want);
    // PacketsOut counts mirror copies as well, so it equals every datagram received.
    EXPECT_EQ(s.PacketsOut, c.want.size());
  }
}

TEST(Relay, FiguresOfARun) {
  // 4 arrives before 3: held 10 ms of capture time, then both leave in order.
  testing::TempDir dir;
  testing::UDPReceiver rx;
  // Packet 4 at 20 ms waits for 3 at 30 ms; every other packet leaves as it arrives.
  RelayConfig c = ConfigFor(
      SaveCapture(dir, {{Rtp(1), 0}, {Rtp(2), 10}, {Rtp(4), 20}, {Rtp(3), 30}, {Rtp(5), 40}}), rx.Port());
  auto r = NewRelay(c);
  ASSERT_TRUE(r.has_value());
  core::Context ctx;
  ASSERT_TRUE((*r)->Run(ctx, core::Duration::zero()).has_value());
  EXPECT_EQ(SeqsOf(rx.Receive(5, 3s)), (std::vector<int>{1, 2, 3, 4, 5}));

  const output::RelayStats f = (*r)->Figures();
  // One of five input packets came after a higher sequence, giving 20%; the output is fully
  // ordered, so the one reordering counts as fixed.
  EXPECT_DOUBLE_EQ(f.InputOOOPercent, 20.0);
  EXPECT_DOUBLE_EQ(f.OutputOOOPercent, 0.0);
  EXPECT_DOUBLE_EQ(f.ReorderingFixRate, 100.0);
  EXPECT_EQ(f.LateDrops, 0u);
  // The queue depth is sampled once per arriving packet; it reaches 2 only when 3 arrives and 4 is
  // still held, so (1+1+1+2+1)/5 = 1.2.
  EXPECT_DOUBLE_EQ(f.QueueDepthAvg, 1.2);  // 1, 1, 1, 2, 1
  EXPECT_EQ(f.QueueDepthMax, 2);
  // Four of five packets leave with no added wait, so the median is zero and only the 95th
  // percentile reaches packet 4's 10 ms hold.
  EXPECT_DOUBLE_EQ(f.AddedLatencyP50Ms, 0.0);
  EXPECT_NEAR(f.AddedLatencyP95Ms, 10.0, 0.2);  // packet 4's wait

  // The report carries the counters and the figures; with the analysis it
  // also has the input's streams.
  const output::RTPStats report = (*r)->Report();
  EXPECT_EQ(report.TotalPackets, 5u);
  EXPECT_EQ(report.RTPPackets, 5u);
  EXPECT_EQ(report.InputType, "pcap");
  ASSERT_TRUE(report.Relay.has_value());
  // Without AnalyzeInput the relay keeps no per-stream analysis, so Sessions stays empty while the
  // counters and relay figures are filled.
  EXPECT_TRUE(report.Sessions.empty());

  testing::UDPReceiver rx2;
  // A second receiver keeps the second run's datagrams apart from the first run's.
  c.DestSpec = "127.0.0.1:" + std::to_string(rx2.Port());
  // The same capture relayed again with analysis on now yields exactly one session, for kSSRC.
  c.AnalyzeInput = true;
  auto analysed = NewRelay(c);
  ASSERT_TRUE(analysed.has_value());
  ASSERT_TRUE((*analysed)->Run(ctx, core::Duration::zero()).has_value());
  const output::RTPStats full = (*analysed)->Report();
  ASSERT_EQ(full.Sessions.size(), 1u);
  EXPECT_EQ(full.Sessions[0].SSRC, kSSRC);
  EXPECT_EQ(full.RTPPackets, 5u);
  ASSERT_TRUE(full.Relay.has_value());
  EXPECT_DOUBLE_EQ(full.Relay->ReorderingFixRate, 100.0);
}

// Nothing listens on the free port, so some sends fail, yet the run goes on to end of input.
TEST(Relay, RefusedDestinationIsCountedAndTheRunGoesOn) {
  testing::TempDir dir;
  std::vector<Frame> frames;
  for (uint16_t i = 0; i < 20; ++i) frames.push_back({Rtp(i), i * 10});
  // Nothing listens there: the system answers with port unreachable.
  RelayConfig c = ConfigFor(SaveCapture(dir, frames), testing::FreeUDPPort());
  const RelayStats s = RelayFile(c);
  EXPECT_EQ(s.PacketsIn, 20u);
  EXPECT_GT(s.SendErrors, 0u);
  // Each datagram read counts as either sent or failed, never both and never neither.
  EXPECT_EQ(s.PacketsOut + s.SendErrors, 20u);
}

// A live relay on a thread of the test, fed by a test sender.
class LiveRelay {
 public:
  // The relay listens on a free loopback port and runs on its own thread; the constructor returns
  // only once the port answers, so datagrams sent after it reach the relay.
  explicit LiveRelay(RelayConfig config) : port_(testing::FreeUDPPort()) {
    config.SourceSpec = "udp://127.0.0.1:" + std::to_string(port_);
    auto r = NewRelay(config);
    EXPECT_TRUE(r.has_value());
    relay_ = std::move(*r);
    thread_ = std::thread([this] { ran_ = relay_->Run(ctx_, core::Duration::zero()); });
    EXPECT_TRUE(testing::WaitUDPListening(port_, 5s)) << "the relay never listened";
  }
  // Stopping in the destructor joins the thread even when a test ends early on a failed assertion.
  ~LiveRelay() { Stop(); }
  void Send(const Bytes& b) { tx_.Send(port_, b); }
  // Ends the run as a time limit or a signal would, and waits for it.
  void Stop() {
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
  }
  const core::Result<pipeline::RunInfo>& Ran() const { return ran_; }
  Relay& Engine() { return *relay_; }

 private:
  uint16_t port_;
  core::Context ctx_;
  std::unique_ptr<Relay> relay_;
  // Starts as a failure so that a run that never happened does not look successful.
  core::Result<pipeline::RunInfo> ran_ = core::Fail("not run");
  std::thread thread_;
  testing::UDPSenderPeer tx_;
};

// A held packet must leave once its latency runs out, driven by time alone and with no later
// datagram to trigger it.
TEST(Relay, LiveHeldPacketLeavesAtItsLatencyWithoutFurtherTraffic) {
  testing::UDPReceiver rx;
  RelayConfig c = ConfigFor("", rx.Port());
  c.ReorderLatencyMs = 50;
  LiveRelay live(c);
  live.Send(Rtp(1));
  // The relay holds 3 from its own arrival, which is after this moment; 1 may
  // leave late on a loaded machine, so the hold is measured from here.
  const core::TimePoint sent3 = core::Now();
  live.Send(Rtp(3));  // 2 never comes
  const auto got = rx.Receive(2, 5s);
  ASSERT_EQ(SeqsOf(got), (std::vector<int>{1, 3})) << "3 must leave while the relay still runs";
  // The hold is measured from just before 3 was sent, which is earlier than the relay's own
  // arrival time for it, so the relay can never pass this check by sending early.
  EXPECT_GE(got[1].At - sent3, 50ms) << "3 left before its latency ran out";
  live.Stop();
  ASSERT_TRUE(live.Ran().has_value()) << live.Ran().error().message();
  EXPECT_EQ(live.Ran()->Reason, pipeline::StopReason::Cancelled);
}

TEST(Relay, LiveRunEndingSendsThePacketsStillHeld) {
  testing::UDPReceiver rx;
  RelayConfig c = ConfigFor("", rx.Port());
  // A one-minute hold keeps 3 and 4 waiting for the whole test, so only the stop can release them.
  c.ReorderLatencyMs = 60000;
  LiveRelay live(c);
  live.Send(Rtp(1));
  live.Send(Rtp(4));
  live.Send(Rtp(3));
  EXPECT_EQ(SeqsOf(rx.Receive(1, 5s)), std::vector<int>{1});
  // A short wait shows that nothing else leaves while the relay still runs.
  EXPECT_TRUE(rx.Receive(1, 300ms).empty()) << "3 and 4 wait for 2";
  live.Stop();
  // The stop sends the held packets in sequence order before the run returns.
  EXPECT_EQ(SeqsOf(rx.Receive(2, 5s)), (std::vector<int>{3, 4}));
  const RelayStats s = live.Engine().Stats();
  EXPECT_EQ(s.PacketsOut, 3u);
  // 3 arriving after 4 was one input reordering, and the relay put it right.
  EXPECT_EQ(s.ReorderingFixed, 1u);
}

// Bad destinations are refused when the relay is made; a missing file or a busy port shows up only
// when Run starts the source, with a prefix that names the failing step.
TEST(Relay, SetUpErrorsNameWhatFailed) {
  EXPECT_EQ(NewRelay(ConfigFor("x.pcap", 0)).error().message(),
            "invalid destination address: port 0 is not allowed");
  RelayConfig bad = ConfigFor("x.pcap", 5004);
  bad.DestSpec = "127.0.0.1:port";
  EXPECT_EQ(NewRelay(bad).error().message(), "invalid destination address: unknown port port");

  testing::TempDir dir;
  const std::string missing = dir.File("missing.pcap");
  auto r = NewRelay(ConfigFor(missing, 5004));
  ASSERT_TRUE(r.has_value());
  core::Context ctx;
  EXPECT_EQ((*r)->Run(ctx, core::Duration::zero()).error().message(),
            "failed to create source: source not found: " + missing);

  // A port another socket holds cannot be listened on.
  testing::UDPReceiver holder;
  auto busy = NewRelay(ConfigFor("udp://127.0.0.1:" + std::to_string(holder.Port()), 5004));
  ASSERT_TRUE(busy.has_value());
  const std::string msg = (*busy)->Run(ctx, core::Duration::zero()).error().message();
  // Only the message's prefix is compared, with rfind anchored at position 0; the rest follows the
  // holder's port.
  EXPECT_EQ(msg.rfind("failed to start source: failed to listen on 127.0.0.1:", 0), 0u) << msg;
}

// Quantile of an empty histogram is zero; among small values it picks the exact sample at each
// rank, with 0.0 giving the minimum and 1.0 the maximum.
TEST(LatencyHistogram, QuantilesWithinTheBucketPrecision) {
  LatencyHistogram empty;
  EXPECT_EQ(empty.Quantile(0.5), core::Duration::zero());

  LatencyHistogram small;  // exact below 64 ns
  for (int v : {3, 1, 2, 5, 4}) small.Add(core::Duration(v));
  EXPECT_EQ(small.Quantile(0.5).count(), 3);
  EXPECT_EQ(small.Quantile(1.0).count(), 5);
  EXPECT_EQ(small.Quantile(0.0).count(), 1);

  LatencyHistogram h;
  for (int64_t i = 1; i <= 1000; ++i) h.Add(std::chrono::microseconds(i * 10));  // 10 µs .. 10 ms
  // A negative duration is stored as zero and still counted, so the total is 1001.
  h.Add(core::Duration(-5));  // a clock step back counts as zero
  EXPECT_EQ(h.Count(), 1001u);
  struct Case {
    double q;
    double wantUs;
  };
  // Large values land in buckets, so each quantile is allowed a 2% error around the exact sample.
  for (const Case& c : {Case{0.5, 4990}, Case{0.95, 9500}, Case{0.99, 9900}, Case{1.0, 10000}}) {
    SCOPED_TRACE(c.q);
    const double got = static_cast<double>(h.Quantile(c.q).count()) / 1e3;
    EXPECT_NEAR(got, c.wantUs, c.wantUs * 0.02);
  }
  // INT64_MAX nanoseconds, about 292 years, must come back as a huge duration and not wrap to a
  // small or negative one.
  LatencyHistogram huge;
  huge.Add(core::Duration(INT64_MAX));
  EXPECT_GT(huge.Quantile(0.5), std::chrono::hours(24 * 365));
}

}  // namespace
}  // namespace kvor::relay
