#include "analyze/tracker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

#include "rtp/header.hpp"
#include "support/rtp_builder.hpp"

namespace kvor::analyze {
namespace {

using namespace rtp;

using testing::RtpBuilder;

const core::TimePoint kStart = core::FromUnix(1'700'000'000, 0);
const core::UDPAddr kSenderA = core::UDPAddr::V4(10, 0, 0, 1, 5004);

core::TimePoint at(double ms) { return kStart + core::Duration(static_cast<int64_t>(ms * 1e6)); }

// The IPv4-mapped IPv6 form of an IPv4 address, as a dual-stack socket gives it.
core::UDPAddr v4Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d, int port) {
  core::UDPAddr m;
  m.IPLen = 16;
  m.IP = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
  m.Port = port;
  return m;
}

// Parses the builder's bytes as a source would and feeds the state.
void feed(SessionState& s, const RtpBuilder& b, core::TimePoint when, const core::UDPAddr& from = kSenderA) {
  auto bytes = b.Build();
  auto p = ParseRTPPacket(bytes, when, from);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  s.ProcessPacket(*p);
}

// Feeds sequence numbers 20 ms apart, timestamps 160 apart at payload type 0.
void feedSeqs(SessionState& s, const std::vector<uint16_t>& seqs) {
  double t = 0;
  for (uint16_t seq : seqs) {
    feed(s, RtpBuilder{}.pt(0).seq(seq).ts(static_cast<uint32_t>(t * 8)), at(t));
    t += 20;
  }
}

std::vector<uint16_t> range(uint16_t first, int n) {
  std::vector<uint16_t> v;
  for (int i = 0; i < n; ++i) v.push_back(static_cast<uint16_t>(first + i));
  return v;
}
std::vector<uint16_t> join(std::vector<uint16_t> a, const std::vector<uint16_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each row is worked out by hand from the sequence rules: two small steps in
// a row validate the stream, and then every packet of the run that validated
// it counts, from its first number on; before that every packet shows as
// received with nothing expected. Then gaps, late packets, repeats, wraps and
// out-of-range jumps move the counters.
TEST(SessionState, SequenceAccounting) {
  struct Case {
    const char* name;
    std::vector<uint16_t> seqs;
    uint64_t received;
    uint64_t expected;
    int64_t lost;
    uint64_t duplicates;
    uint64_t outOfOrder;
    uint32_t highestExt;
    uint16_t cycles;
  };
  const std::vector<Case> cases = {
      {"one packet: not validated, received, nothing expected", {100}, 1, 0, 0, 0, 0, 100, 0},
      {"two packets: not validated, both received", {100, 101}, 2, 0, 0, 0, 0, 101, 0},
      {"backward step before validation shows no loss (no wrap to 4 billion)",
       {100, 98},
       2,
       0,
       0,
       0,
       0,
       98,
       0},
      {"after an out-of-step packet validation needs two small steps again",
       {100, 98, 99},
       3,
       0,
       0,
       0,
       0,
       99,
       0},
      {"ten packets 100..109: all counted from 100", range(100, 10), 10, 10, 0, 0, 0, 109, 0},
      {"loss inside the validating run counts", {400, 423, 424, 425}, 4, 26, 22, 0, 0, 425, 0},
      {"a repeat during validation is a duplicate once valid", {0, 0, 1, 2, 3}, 5, 4, 0, 1, 0, 3, 0},
      {"gap 200 -> 205 after validation: 4 lost", {198, 199, 200, 205}, 4, 8, 4, 0, 0, 205, 0},
      {"299 missing, then late: out of order", {296, 297, 298, 300, 301, 299}, 6, 6, 0, 0, 1, 301, 0},
      {"maxSeq repeated: a duplicate", {296, 297, 298, 299, 299}, 5, 4, 0, 1, 0, 299, 0},
      {"late packet repeated: out of order once, then a duplicate",
       {296, 297, 298, 300, 299, 299},
       6,
       5,
       0,
       1,
       1,
       300,
       0},
      {"repeat of a number below maxSeq", {10, 11, 12, 13, 14, 13}, 6, 5, 0, 1, 0, 14, 0},
      {"last validation packet repeated later: a duplicate", {10, 11, 12, 13, 14, 12}, 6, 5, 0, 1, 0, 14, 0},
      {"middle validation packet repeated later: a duplicate", {10, 11, 12, 13, 11}, 5, 4, 0, 1, 0, 13, 0},
      {"wrap 65534, 65535, 0, 1", join({65532, 65533}, {65534, 65535, 0, 1}), 6, 6, 0, 0, 0, 65537, 1},
      {"wrap during validation", {65534, 65535, 0, 1}, 4, 4, 0, 0, 0, 65537, 1},
      {"late packet after maxSeq wrapped past it: out of order, not duplicate",
       {65528, 65529, 65530, 2, 65532},
       5,
       11,
       6,
       0,
       1,
       65538,
       1},
      {"late packet after wrap, then repeated", {65533, 65534, 65535, 1, 0, 0}, 6, 5, 0, 1, 1, 65537, 1},
      {"100 behind maxSeq is late; 101 behind is out of range", join(range(1000, 100), {1201, 1101, 1100}),
       103, 202, 99, 0, 1, 1201, 0},
      // The run before a restart stays in the totals: 998..1000 (3 of 3),
      // then 40000 and 40001 open the new run.
      {"restart 1000 -> 40000, 40001: out of range once, then a new run",
       {998, 999, 1000, 40000, 40001},
       5,
       5,
       0,
       0,
       0,
       40001,
       0},
      {"the new run keeps counting", {998, 999, 1000, 40000, 40001, 40002, 40003}, 7, 7, 0, 0, 0, 40003, 0},
      {"loss before a restart is kept", {998, 999, 1000, 1005, 40000, 40001}, 6, 10, 4, 0, 0, 40001, 0},
      {"restart across the wrap", {30000, 30001, 30002, 65534, 65535, 0, 1}, 7, 7, 0, 0, 0, 65537, 1},
      // Validation takes small steps, not only steps of 1.
      {"every other packet lost: validated and measured",
       {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20},
       11,
       21,
       10,
       0,
       0,
       20,
       0},
      {"steps of 100 validate", {1000, 1100, 1200, 1201}, 4, 202, 198, 0, 0, 1201, 0},
      {"a step of 101 does not", {1000, 1101, 1202, 1203}, 4, 0, 0, 0, 0, 1203, 0},
      {"random numbers never validate", {100, 30000, 5000, 60000, 12345, 777}, 6, 0, 0, 0, 0, 777, 0},
      {"one small step after each out-of-step packet never validates",
       {100, 101, 30000, 30001, 5000, 5001, 60000, 60001},
       8,
       0,
       0,
       0,
       0,
       60001,
       0},
      {"single stray out-of-range packet does not re-synchronise",
       {998, 999, 1000, 20000, 1001, 1002},
       6,
       5,
       1,
       0,
       0,
       1002,
       0},
      {"window moves with maxSeq: the validation packet 47 behind is a duplicate",
       {1, 2, 3, 50, 40, 3},
       6,
       50,
       44,
       1,
       1,
       50,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionState s(0x1234);
    feedSeqs(s, c.seqs);
    output::SSRCStats st = s.GetStats();
    EXPECT_EQ(st.PacketsReceived, c.received);
    EXPECT_EQ(st.ExpectedPackets, c.expected);
    EXPECT_EQ(st.LostPackets, c.lost);
    EXPECT_EQ(st.DuplicatePackets, c.duplicates);
    EXPECT_EQ(st.OutOfOrderPackets, c.outOfOrder);
    EXPECT_EQ(st.HighestSeqExt, c.highestExt);
    EXPECT_EQ(st.SeqCycles, c.cycles);
    const double wantLoss =
        c.expected ? static_cast<double>(c.lost) * 100 / static_cast<double>(c.expected) : 0;
    EXPECT_DOUBLE_EQ(st.LossRate, wantLoss);
  }
}

TEST(SessionState, RatesInPercent) {
  SessionState s(1);
  // 10..18 with 14 late and 15 repeated: received 10, expected 9.
  feedSeqs(s, {10, 11, 12, 13, 15, 14, 15, 16, 17, 18});
  output::SSRCStats st = s.GetStats();
  EXPECT_EQ(st.PacketsReceived, 10u);
  EXPECT_DOUBLE_EQ(st.DuplicateRate, 10.0);
  EXPECT_DOUBLE_EQ(st.OutOfOrderRate, 10.0);
  EXPECT_EQ(st.LostPackets, 0);
  EXPECT_DOUBLE_EQ(st.LossRate, 0.0);

  SessionState g(2);
  feedSeqs(g, {1, 2, 3, 5, 8, 9});  // expected 9 (1..9), received 6: 3 lost = 33.3 %
  EXPECT_DOUBLE_EQ(g.GetStats().LossRate, 100.0 / 3);
}

TEST(SessionState, JitterOfOneLatePacket) {
  // Payload type 0 (8000 Hz): packets every 20 ms, timestamps 160 apart; the
  // fourth packet arrives 10 ms late. D = +80 for it, -80 for the next.
  SessionState s(1);
  const std::vector<double> arrival = {0, 20, 40, 70, 80, 100};
  const std::vector<double> wantJitter = {0, 0, 0, 5, 9.6875, 9.08203125};
  for (size_t i = 0; i < arrival.size(); ++i) {
    SCOPED_TRACE(i);
    feed(s, RtpBuilder{}.pt(0).seq(static_cast<uint16_t>(i)).ts(static_cast<uint32_t>(160 * i)),
         at(arrival[i]));
    output::SSRCStats st = s.GetStats();
    EXPECT_EQ(st.Jitter, wantJitter[i]);
    EXPECT_EQ(st.JitterMs, wantJitter[i] * 1000 / 8000);
  }
  const output::SSRCStats st = s.GetStats();
  EXPECT_EQ(st.JitterMs, 9.08203125 / 8);
  EXPECT_EQ(st.MaxJitter, 9.6875 / 8);
  // The mean of the estimate over its five updates (the first packet only
  // sets the reference).
  EXPECT_DOUBLE_EQ(st.MeanJitterMs, (0 + 0 + 5 + 9.6875 + 9.08203125) / 5 / 8);
}

// The arrival spacing enters the estimate in timestamp units without
// rounding: a tenth of a unit is a tenth of a unit.
TEST(SessionState, JitterKeepsTheArrivalSpacingUnrounded) {
  struct Case {
    const char* name;
    double secondGapMs;  // arrival gap of the second packet
    uint32_t tsStep;
    double want;
  };
  const std::vector<Case> cases = {
      // 20.0125 ms x 8000 = 160.1: D 0.1, jitter 0.1/16.
      {"a tenth of a unit late", 20.0125, 160, 0.00625},
      // 19.9875 ms x 8000 = 159.9: D -0.1.
      {"a tenth of a unit early", 19.9875, 160, 0.00625},
      // -20.0125 ms x 8000 = -160.1: D = -160.1 - 160 = -320.1.
      {"arrival going backwards", -20.0125, 160, 20.00625},
      // Timestamp step 0xFFFFFF60 is -160 as a signed 32-bit value: D = 160 - (-160) = 320.
      {"timestamp step read as signed 32-bit", 20, 0xFFFFFF60u, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionState s(1);
    feed(s, RtpBuilder{}.pt(0).seq(1).ts(1000), at(0));
    feed(s, RtpBuilder{}.pt(0).seq(2).ts(1000 + c.tsStep), at(c.secondGapMs));
    EXPECT_NEAR(s.GetStats().Jitter, c.want, 1e-9);
  }
}

TEST(SessionState, TimestampWrapKeepsJitterZero) {
  SessionState s(1);
  uint32_t ts = 0xFFFFFE00u;
  for (int i = 0; i < 10; ++i) {  // wraps past 2^32 at the fourth packet
    feed(s, RtpBuilder{}.pt(0).seq(static_cast<uint16_t>(i)).ts(ts), at(20.0 * i));
    ts += 160;
  }
  EXPECT_EQ(s.GetStats().Jitter, 0);
}

// After a disturbance a steady stream brings the estimate to exactly 0, not
// to a subnormal remainder that would slow every later update.
// A probe's stream over days: 200,000 frames of a 90 kHz stream one second
// apart, arriving alternately 1 ms early and late. The sequence number wraps
// four times and the timestamp five times; nothing is lost, the counts are
// whole, and the jitter holds its steady value (2 ms) through every wrap.
TEST(SessionState, RepeatedWrapsOfSequenceAndTimestamp) {
  SessionState s(0x1234);
  constexpr int kFrames = 200'000;
  const uint16_t firstSeq = 65000;
  const uint32_t firstTs = 0xFFFF0000u;
  for (int i = 0; i < kFrames; ++i) {
    const double ms = 1000.0 * i + (i % 2 == 0 ? -1 : 1);
    feed(s, RtpBuilder{}
                .pt(26)  // JPEG: a 90 kHz clock
                .seq(static_cast<uint16_t>(firstSeq + i))
                .ts(firstTs + static_cast<uint32_t>(i) * 90000u),
         at(ms));
  }
  const output::SSRCStats st = s.GetStats();
  EXPECT_EQ(st.ClockRateHz, 90000u);
  EXPECT_EQ(st.SeqCycles, 4u);
  EXPECT_EQ(st.HighestSeqExt, uint64_t{firstSeq} + kFrames - 1);
  EXPECT_EQ(st.PacketsReceived, uint64_t{kFrames});  // every packet, from the validating run on
  EXPECT_EQ(st.ExpectedPackets, st.PacketsReceived);
  EXPECT_EQ(st.LostPackets, 0);
  EXPECT_EQ(st.DuplicatePackets, 0u);
  EXPECT_EQ(st.OutOfOrderPackets, 0u);
  EXPECT_EQ(st.SequenceRestarts, 0u);
  EXPECT_NEAR(st.JitterMs, 2.0, 0.01);
  EXPECT_NEAR(st.MaxJitter, 2.0, 0.01);
  EXPECT_NEAR(st.PacketsPerSecond, 1.0, 1e-4);  // 200,000 packets over 199,999 s
}

TEST(SessionState, SteadyStreamJitterDecaysToZero) {
  SessionState s(1);
  feed(s, RtpBuilder{}.pt(0).seq(0).ts(0), at(0));
  feed(s, RtpBuilder{}.pt(0).seq(1).ts(160), at(1000));  // D = 7840
  EXPECT_EQ(s.GetStats().Jitter, 490);
  for (int i = 2; i < 15000; ++i)
    feed(s, RtpBuilder{}.pt(0).seq(static_cast<uint16_t>(i)).ts(160u * static_cast<uint32_t>(i)),
         at(1000 + 20.0 * (i - 1)));
  EXPECT_EQ(s.GetStats().Jitter, 0.0);
}

TEST(SessionState, StaticPayloadTypesTakeTheTableClock) {
  // Two packets: 20 ms of timestamps (rate / 50, integer) arriving 30 ms apart
  // (0.03 x rate units). D and jitter = |D| / 16 worked out per rate.
  struct Case {
    uint8_t pt;
    uint32_t rate;
    double jitter;
  };
  const std::vector<Case> cases = {
      {0, 8000, 5},         {8, 8000, 5},          {9, 8000, 5},          {18, 8000, 5},
      {6, 16000, 10},       {16, 11025, 6.921875}, {17, 22050, 13.78125}, {10, 44100, 27.5625},
      {11, 44100, 27.5625}, {14, 90000, 56.25},    {26, 90000, 56.25},    {34, 90000, 56.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.pt));
    EXPECT_EQ(guessClockRate(c.pt), c.rate);
    SessionState s(1);
    feed(s, RtpBuilder{}.pt(c.pt).seq(1).ts(0), at(0));
    feed(s, RtpBuilder{}.pt(c.pt).seq(2).ts(c.rate / 50), at(30));
    EXPECT_EQ(s.GetStats().ClockRateHz, c.rate);
    EXPECT_EQ(s.GetStats().ClockSource, rtp::ClockSource::Table);
    EXPECT_EQ(s.GetStats().Jitter, c.jitter);
    EXPECT_DOUBLE_EQ(s.GetStats().JitterMs, c.jitter * 1000 / c.rate);
  }
  // Every payload type: the static audio rates, 90000 Hz for the rest.
  for (int pt = 0; pt < 256; ++pt) {
    uint32_t want = 90000;
    if (pt == 0 || pt == 3 || pt == 4 || pt == 5 || pt == 7 || pt == 8 || pt == 9 || pt == 12 || pt == 13 ||
        pt == 15 || pt == 18)
      want = 8000;
    if (pt == 6) want = 16000;
    if (pt == 16) want = 11025;
    if (pt == 17) want = 22050;
    if (pt == 10 || pt == 11) want = 44100;
    EXPECT_EQ(guessClockRate(static_cast<uint8_t>(pt)), want) << pt;
  }
}

TEST(SessionState, SenderAddressChanges) {
  const auto A = core::UDPAddr::V4(10, 0, 0, 1, 5004);
  const auto B = core::UDPAddr::V4(10, 0, 0, 2, 5004);
  const auto APort = core::UDPAddr::V4(10, 0, 0, 1, 6000);
  const auto AMapped = v4Mapped(10, 0, 0, 1, 5004);  // the same sender on a dual-stack socket
  core::UDPAddr V6;
  V6.IPLen = 16;
  V6.IP = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  core::UDPAddr V6Zone = V6;
  V6Zone.Zone = "eth0";
  struct Case {
    const char* name;
    std::vector<core::UDPAddr> from;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"A, A, B, A", {A, A, B, A}, 2},
      {"port change alone", {A, APort, A}, 0},
      {"IPv4-mapped form of the same IP", {A, AMapped, A}, 0},
      {"IPv6 zone differs", {V6, V6Zone}, 1},
      {"no address at first", {core::UDPAddr{}, A, A}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionState s(1);
    for (size_t i = 0; i < c.from.size(); ++i)
      feed(s, RtpBuilder{}.seq(static_cast<uint16_t>(i)), at(20.0 * static_cast<double>(i)), c.from[i]);
    EXPECT_EQ(s.GetStats().SourceIPChanges, c.want);
  }
}

TEST(SessionState, TimesBytesAndRatesOverTheStream) {
  // A capture an hour in the past: the span comes from receive times only.
  SessionState s(0xABCD);
  RtpBuilder b;
  b.payloadSize(88);  // 12 + 88 = 100-byte datagrams
  for (int i = 0; i < 11; ++i) feed(s, b.seq(static_cast<uint16_t>(7 + i)), at(100.0 * i));
  output::SSRCStats st = s.GetStats();
  EXPECT_EQ(st.SSRC, 0xABCDu);
  EXPECT_EQ(st.FirstSeen, at(0));
  EXPECT_EQ(st.LastSeen, at(1000));
  EXPECT_EQ(st.BytesReceived, 1100u);
  EXPECT_EQ(st.PacketsReceived, 11u);
  EXPECT_DOUBLE_EQ(st.PacketsPerSecond, 11.0);  // all 11 packets over 1 s
  EXPECT_DOUBLE_EQ(st.BitrateKbps, 8.8);

  // A restart of the numbering changes neither the counts so far nor the
  // stream's rate.
  SessionState r(1);
  feedSeqs(r, {998, 999, 1000, 40000, 40001});  // 20 ms apart: span 80 ms
  st = r.GetStats();
  EXPECT_EQ(st.PacketsReceived, 5u);
  EXPECT_EQ(st.SequenceRestarts, 1u);
  EXPECT_DOUBLE_EQ(st.PacketsPerSecond, 5 / 0.08);

  // One packet, or all at one instant: no span, no rates.
  SessionState one(2);
  feed(one, RtpBuilder{}.seq(1), at(5));
  feed(one, RtpBuilder{}.seq(2), at(5));
  st = one.GetStats();
  EXPECT_EQ(st.PacketsPerSecond, 0);
  EXPECT_EQ(st.BitrateKbps, 0);
}

TEST(SessionState, SnapshotBeforeAnyPacket) {
  SessionState s(9);
  output::SSRCStats st = s.GetStats();
  EXPECT_EQ(st.SSRC, 9u);
  EXPECT_EQ(st.PacketsReceived, 0u);
  EXPECT_EQ(st.ExpectedPackets, 0u);
  EXPECT_EQ(st.LossRate, 0);
  EXPECT_EQ(st.JitterMs, 0);
}

TEST(SessionState, RTCPAttachment) {
  SessionState s(0x1234);
  feed(s, RtpBuilder{}.ssrc(0x1234).seq(1), at(0));
  EXPECT_FALSE(s.GetStats().HasRTCP);
  EXPECT_FALSE(s.LastSenderReport());

  auto sr = testing::RtcpSenderReport(0x1234, 777, 10, 2000);
  auto srPkt = ParseRTCPPacket(sr, at(10), kSenderA);
  ASSERT_TRUE(srPkt.has_value());
  s.ProcessRTCP(*srPkt);
  output::SSRCStats st = s.GetStats();
  EXPECT_TRUE(st.HasRTCP);
  EXPECT_EQ(st.RTCPPackets, 1u);
  ASSERT_TRUE(s.LastSenderReport());
  EXPECT_EQ(s.LastSenderReport()->RTPTimestamp, 777u);
  EXPECT_FALSE(s.LastReceiverReport());

  auto rr = testing::RtcpReceiverReport(0x1234, 0x9999, 25, 3, 40);
  auto rrPkt = ParseRTCPPacket(rr, at(20), kSenderA);
  ASSERT_TRUE(rrPkt.has_value());
  s.ProcessRTCP(*rrPkt);
  EXPECT_EQ(s.GetStats().RTCPPackets, 2u);
  ASSERT_TRUE(s.LastReceiverReport());
  ASSERT_EQ(s.LastReceiverReport()->ReportBlocks.size(), 1u);
  EXPECT_EQ(s.LastReceiverReport()->ReportBlocks[0].PacketsLost, 3);
  EXPECT_EQ(s.LastSenderReport()->RTPTimestamp, 777u);  // kept
  // RTCP does not touch the RTP figures.
  EXPECT_EQ(s.GetStats().LastSeen, at(0));
}

// One packet as a test feeds it: type, number, timestamp, arrival in ms.
struct Pkt {
  uint8_t pt;
  uint16_t seq;
  uint32_t ts;
  double atMs;
  testing::Bytes payload = {};
};

void feedAll(SessionState& s, const std::vector<Pkt>& pkts) {
  for (const Pkt& p : pkts) feed(s, RtpBuilder{}.pt(p.pt).seq(p.seq).ts(p.ts).payload(p.payload), at(p.atMs));
}

// The largest gap between consecutive packets, in ms.
double maxGapMs(const std::vector<Pkt>& pkts) {
  double gap = 0;
  for (size_t i = 1; i < pkts.size(); ++i)
    gap = std::max(gap, static_cast<double>((at(pkts[i].atMs) - at(pkts[i - 1].atMs)).count()) / 1e6);
  return gap;
}

// The RFC 3550 interarrival jitter of the packets, in timestamp units at
// rate, computed here the plain way: arrival spacing in timestamp units,
// timestamp spacing as signed 32 bits, J += (|D| - J) / 16.
struct Reference {
  double jitter = 0;
  double maxJitter = 0;
  double meanJitter = 0;
};
Reference referenceJitter(const std::vector<Pkt>& pkts, uint32_t rate) {
  Reference r;
  double sum = 0;
  for (size_t i = 1; i < pkts.size(); ++i) {
    const double gapSeconds = static_cast<double>((at(pkts[i].atMs) - at(pkts[i - 1].atMs)).count()) / 1e9;
    const auto spacing = static_cast<int32_t>(pkts[i].ts - pkts[i - 1].ts);
    r.jitter += (std::fabs(gapSeconds * rate - spacing) - r.jitter) / 16;
    r.maxJitter = std::max(r.maxJitter, r.jitter);
    sum += r.jitter;
  }
  if (pkts.size() > 1) r.meanJitter = sum / static_cast<double>(pkts.size() - 1);
  return r;
}

// Two computations of one figure in floating point agree to far better than
// a billionth.
void expectClose(double got, double want) { EXPECT_NEAR(got, want, 1e-9 * std::max(1.0, std::fabs(want))); }

// A deterministic arrival disturbance of 0..4 ms.
double wobble(size_t i) { return static_cast<double>((i * 7919) % 41) / 10; }

// Packets every 20 ms of one type at one clock, arriving up to 4 ms late.
std::vector<Pkt> stream(uint8_t pt, uint32_t rate, size_t n, uint16_t seq0 = 1, double t0 = 0,
                        uint32_t ts0 = 1000) {
  std::vector<Pkt> v;
  for (size_t i = 0; i < n; ++i)
    v.push_back({pt, static_cast<uint16_t>(seq0 + i), ts0 + static_cast<uint32_t>(i) * (rate / 50),
                 t0 + 20.0 * static_cast<double>(i) + wobble(i)});
  return v;
}

// A dynamic type's clock is measured from the stream and snapped to the
// nearest common rate; the estimate covers the stream from its first packet.
TEST(SessionState, DynamicTypeClockIsInferredAndTheEstimateStartsAtTheFirstPacket) {
  for (uint32_t rate : kCommonClockRates) {
    SCOPED_TRACE(rate);
    const auto pkts = stream(111, rate, 150);  // 3 s
    SessionState s(1);
    feedAll(s, pkts);
    const output::SSRCStats st = s.GetStats();
    EXPECT_EQ(st.ClockRateHz, rate);
    const Reference want = referenceJitter(pkts, rate);
    expectClose(st.Jitter, want.jitter);
    expectClose(st.JitterMs, want.jitter * 1000 / rate);
    expectClose(st.MaxJitter, want.maxJitter * 1000 / rate);
    expectClose(st.MeanJitterMs, want.meanJitter * 1000 / rate);
  }
}

TEST(SessionState, SnapshotWhileTheClockIsMeasured) {
  // 10 packets (0.2 s) of 48 kHz: not settled yet, but the snapshot already
  // uses the measurement so far and the held packets, and deciding later
  // gives the same figures for them.
  const auto pkts = stream(96, 48000, 10);
  SessionState s(1);
  feedAll(s, pkts);
  const output::SSRCStats early = s.GetStats();
  EXPECT_EQ(early.ClockRateHz, 48000u);
  expectClose(early.Jitter, referenceJitter(pkts, 48000).jitter);
  EXPECT_EQ(s.GetStats().Jitter, early.Jitter);  // a snapshot decides nothing

  EXPECT_EQ(early.ClockSource, rtp::ClockSource::Measured);

  // One packet: nothing to measure, and no guess stands in: the clock is
  // unknown, and there is no jitter.
  SessionState one(2);
  feed(one, RtpBuilder{}.pt(96).seq(1).ts(0), at(0));
  EXPECT_EQ(one.GetStats().ClockRateHz, 0u);
  EXPECT_EQ(one.GetStats().ClockSource, rtp::ClockSource::Unknown);
  EXPECT_EQ(one.GetStats().Jitter, 0);
}

// Timestamps that never advance (an RFC 4733 event stream sent on an SSRC
// of its own) measure no clock: unknown, and no jitter, not 90000 Hz.
TEST(SessionState, TimestampsThatNeverAdvanceGiveNoClock) {
  SessionState s(1);
  for (uint16_t i = 0; i < 40; ++i) {
    // Two events of 20 packets, each on one timestamp, an event's payload
    // too long for the shape of one (so only the clock keeps them out).
    feed(s, RtpBuilder{}.pt(101).seq(i).ts(i < 20 ? 1000 : 9000).payloadSize(8), at(20.0 * i + i % 3));
  }
  const output::SSRCStats st = s.GetStats();
  EXPECT_EQ(st.ClockRateHz, 0u);
  EXPECT_EQ(st.ClockSource, rtp::ClockSource::Unknown);
  EXPECT_EQ(st.Jitter, 0);
  EXPECT_EQ(st.JitterMs, 0);
  EXPECT_EQ(st.MaxJitter, 0);
  EXPECT_EQ(st.PacketsReceived, 40u);
}

TEST(SessionState, ClockRateSetByTheUserWins) {
  rtp::ClockRates rates{};
  rates.Rate[96] = 16000;  // the timestamps say 48 kHz; the user says otherwise
  rates.Rate[0] = 48000;   // and a static type may be overridden too
  PayloadPlan plan;
  plan.SetRates(rates);
  for (uint8_t pt : {uint8_t{96}, uint8_t{0}}) {
    SCOPED_TRACE(static_cast<int>(pt));
    const auto pkts = stream(pt, 48000, 100);
    SessionState s(1, {}, &plan);
    feedAll(s, pkts);
    const uint32_t want = rates.Rate[pt];
    EXPECT_EQ(s.GetStats().ClockRateHz, want);
    EXPECT_EQ(s.GetStats().ClockSource, rtp::ClockSource::Flag);
    expectClose(s.GetStats().Jitter, referenceJitter(pkts, want).jitter);
  }
}

// The signalling's clock for a destination and payload type: streams made
// after the hint take it at once; a stream already measuring its clock takes
// it with the packets it held, so its estimate still covers every packet.
TEST(SessionTracker, ClockHintsFromTheSignalling) {
  const auto dest = core::UDPAddr::V4(10, 0, 0, 2, 5004);
  const auto pkts = stream(96, 48000, 40);
  auto run = [&](SessionTracker& t, uint32_t ssrc, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      auto bytes = RtpBuilder{}.pt(96).ssrc(ssrc).seq(pkts[i].seq).ts(pkts[i].ts).Build();
      auto p = ParseRTPPacket(bytes, at(pkts[i].atMs), kSenderA);
      ASSERT_TRUE(p);
      p->DestAddr = dest;
      t.GetOrCreateSession(ssrc, dest).ProcessPacket(*p);
    }
  };
  SessionTracker t;
  run(t, 1, 0, 3);  // three packets: nothing measured yet
  EXPECT_EQ(t.GetSession(1, dest)->GetStats().ClockSource, rtp::ClockSource::Unknown);
  // The signalling says 16000 (the timestamps say 48000; the word wins).
  t.SetClockHint(dest, 96, {16000, rtp::PayloadKind::Media});
  run(t, 1, 3, 40);
  run(t, 2, 0, 40);
  for (uint32_t ssrc : {1u, 2u}) {
    SCOPED_TRACE(ssrc);
    const output::SSRCStats st = t.GetSession(ssrc, dest)->GetStats();
    EXPECT_EQ(st.ClockRateHz, 16000u);
    EXPECT_EQ(st.ClockSource, rtp::ClockSource::SDP);
    expectClose(st.Jitter, referenceJitter(pkts, 16000).jitter);
  }
  // Another destination knows nothing of it.
  SessionState& other = t.GetOrCreateSession(3, core::UDPAddr::V4(10, 0, 0, 9, 5004));
  feed(other, RtpBuilder{}.pt(96).ssrc(3).seq(1).ts(0), at(0));
  EXPECT_EQ(other.GetStats().ClockSource, rtp::ClockSource::Unknown);
}

// Telephone events and comfort noise share the SSRC of the audio but carry
// other timestamps: they count everywhere but in the jitter, which is that of
// the audio alone.
TEST(SessionState, JitterFollowsTheMainPayloadType) {
  std::vector<Pkt> audio = stream(0, 8000, 300);  // PCMU, 6 s
  // The audio stops for 3 s (seq 101..250 carry no audio): comfort noise
  // every 200 ms fills the silence, then the audio goes on.
  std::vector<Pkt> all;
  std::vector<Pkt> audioOnly;
  uint16_t seq = 1;
  for (size_t i = 0; i < audio.size(); ++i) {
    Pkt a = audio[i];
    if (i >= 100 && i < 250) {
      if ((i - 100) % 10 == 0) all.push_back({13, seq++, a.ts, a.atMs});
      continue;
    }
    // RFC 4733 events during the audio: one event, its timestamp fixed at
    // the event's start, every 40 ms from 1 s to 1.5 s, its duration growing.
    if (i >= 50 && i < 75 && i % 2 == 1) {
      const auto duration = static_cast<uint16_t>((a.ts - audio[50].ts) + 160);
      all.push_back(
          {101, seq++, audio[50].ts, a.atMs - 5, testing::TelephoneEventPayload(5, i >= 71, duration)});
    }
    a.seq = seq++;
    all.push_back(a);
    audioOnly.push_back(a);
  }
  SessionState mixed(1);
  feedAll(mixed, all);
  const output::SSRCStats st = mixed.GetStats();
  const Reference want = referenceJitter(audioOnly, 8000);
  EXPECT_EQ(st.ClockRateHz, 8000u);
  expectClose(st.Jitter, want.jitter);
  expectClose(st.MaxJitter, want.maxJitter / 8);
  EXPECT_EQ(st.PacketsReceived, all.size());  // every type counts
  EXPECT_EQ(st.LostPackets, 0);
  // Each event packet is two changes (into the event, back to audio), and
  // the silence one change each way.
  EXPECT_EQ(st.PTChanges, 2 * 12 + 2);
  EXPECT_EQ(st.PayloadType, 0);
  // The largest gap is the audio's 3 s silence: the comfort noise and the
  // events do not fill it.
  EXPECT_DOUBLE_EQ(st.MaxDeltaMs, maxGapMs(audioOnly));
  ASSERT_EQ(st.Events.size(), 1u);
  EXPECT_EQ(st.Events[0].Event, 5);
  EXPECT_EQ(st.Events[0].Start, at(all[51].atMs));  // the first event packet, after audio 0..50
  EXPECT_DOUBLE_EQ(st.Events[0].DurationMs, (audio[73].ts - audio[50].ts + 160) / 8.0);
}

// A key held for 1.2 s: 60 event packets in a row with no audio between
// them (the sender mutes the audio while it sends the event). They never
// take over as the main type, so the jitter stays the audio's (it read
// about 20 ms when they did); the event is listed once, with its duration
// from the packets' duration field, its end packets sent three times.
TEST(SessionState, KeyHeldLongStaysOutOfTheJitterAndTheMainType) {
  std::vector<Pkt> all;
  std::vector<Pkt> audio;
  uint16_t seq = 1000;
  double t = 0;
  uint32_t ts = 8000;
  for (int i = 0; i < 300; ++i, t += 20, ts += 160) {
    if (i >= 100 && i < 160) {
      // The key: its start as the timestamp of every packet, 160 more units each time.
      const uint32_t start = 8000 + 100 * 160;
      const auto duration = static_cast<uint16_t>(ts - start + 160);
      const bool end = i >= 157;
      all.push_back({101, seq++, start, t + wobble(static_cast<size_t>(i)),
                     testing::TelephoneEventPayload(11, end, end ? 9600 : duration)});
      continue;
    }
    all.push_back({0, seq++, ts, t + wobble(static_cast<size_t>(i))});
    audio.push_back(all.back());
  }
  SessionState s(1);
  feedAll(s, all);
  const output::SSRCStats st = s.GetStats();
  EXPECT_EQ(st.PayloadType, 0);
  EXPECT_EQ(st.ClockRateHz, 8000u);
  EXPECT_EQ(st.ClockSource, rtp::ClockSource::Table);
  const Reference want = referenceJitter(audio, 8000);
  expectClose(st.Jitter, want.jitter);
  expectClose(st.MaxJitter, want.maxJitter / 8);
  EXPECT_LT(st.MaxJitter, 2.0);
  EXPECT_EQ(st.PacketsReceived, 300u);
  EXPECT_EQ(st.LostPackets, 0);
  EXPECT_DOUBLE_EQ(st.MaxDeltaMs, maxGapMs(audio));  // the audio's 1.22 s pause
  ASSERT_EQ(st.Events.size(), 1u);
  EXPECT_EQ(rtp::TelephoneEventName(st.Events[0].Event), "#");
  EXPECT_EQ(st.Events[0].Start, at(all[100].atMs));
  EXPECT_DOUBLE_EQ(st.Events[0].DurationMs, 1200);
}

// Events on an SSRC of their own (no audio): the digits are listed, the
// clock is unknown and there is no jitter. Where the user names the type
// (--clock-rate 101=telephone-event/16000), its packets are events whatever
// their size, and their durations run at that clock.
TEST(SessionState, EventStreamListsItsDigits) {
  auto keys = [](const std::vector<uint8_t>& digits, size_t payloadPad) {
    std::vector<Pkt> v;
    uint16_t seq = 1;
    double t = 0;
    uint32_t start = 1000;
    for (uint8_t d : digits) {
      // 5 packets going on, then the end packet three times; 100 ms apart.
      for (int k = 0; k < 8; ++k, t += 20) {
        const bool end = k >= 5;
        auto payload =
            testing::TelephoneEventPayload(d, end, static_cast<uint16_t>(160 * std::min(k + 1, 6)));
        payload.resize(payload.size() + payloadPad, 0);
        v.push_back({101, seq++, start, t, payload});
      }
      t += 100;
      start += 8 * 160 + 800;
    }
    return v;
  };
  const std::vector<uint8_t> digits = {1, 2, 3, 11};
  {
    SessionState s(1);
    const auto pkts = keys(digits, 0);
    feedAll(s, pkts);
    const output::SSRCStats st = s.GetStats();
    EXPECT_EQ(st.ClockSource, rtp::ClockSource::Unknown);
    EXPECT_EQ(st.ClockRateHz, 0u);
    EXPECT_EQ(st.JitterMs, 0);
    EXPECT_EQ(st.MaxDeltaMs, 0);
    EXPECT_EQ(st.PacketsReceived, pkts.size());
    ASSERT_EQ(st.Events.size(), digits.size());
    for (size_t i = 0; i < digits.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(st.Events[i].Event, digits[i]);
      EXPECT_EQ(st.Events[i].Start, at(pkts[i * 8].atMs));
      EXPECT_DOUBLE_EQ(st.Events[i].DurationMs, 120);  // 960 units at 8000 Hz
    }
  }
  {
    rtp::ClockRates rates;
    rates.Rate[101] = 16000;
    rates.Kind[101] = rtp::PayloadKind::Event;
    PayloadPlan plan;
    plan.SetRates(rates);
    SessionState s(1, {}, &plan);
    feedAll(s, keys(digits, 4));  // 8-byte payloads: no event's shape, but named
    const output::SSRCStats st = s.GetStats();
    ASSERT_EQ(st.Events.size(), digits.size());
    EXPECT_DOUBLE_EQ(st.Events[0].DurationMs, 60);         // 960 units at 16000 Hz
    EXPECT_EQ(st.ClockSource, rtp::ClockSource::Unknown);  // no media
  }
  {
    // A lone 4-byte packet of a dynamic type without the end bit: not shown
    // as an event (nothing confirms the shape), and not media either.
    SessionState s(1);
    feedAll(s, stream(0, 8000, 20));
    feed(s, RtpBuilder{}.pt(101).seq(21).ts(99999).payload(testing::TelephoneEventPayload(7, false, 160)),
         at(500));
    EXPECT_TRUE(s.GetStats().Events.empty());
    EXPECT_EQ(s.GetStats().PayloadType, 0);
  }
}

// A stream that changes codec for good: after 50 packets of the new type in
// a row the estimate follows it, with its own clock, from its first packet.
TEST(SessionState, CodecChangeForGoodIsFollowed) {
  std::vector<Pkt> before = stream(0, 8000, 100);                         // PCMU
  std::vector<Pkt> after = stream(96, 48000, 200, 101, 2000, 7'000'000);  // then 48 kHz
  std::vector<Pkt> all = before;
  all.insert(all.end(), after.begin(), after.end());
  SessionState s(1);
  feedAll(s, all);
  const output::SSRCStats st = s.GetStats();
  EXPECT_EQ(st.ClockRateHz, 48000u);
  EXPECT_EQ(st.PayloadType, 96);
  EXPECT_EQ(st.PTChanges, 1);
  const Reference want = referenceJitter(after, 48000);
  expectClose(st.Jitter, want.jitter);
  const double peakBefore = referenceJitter(before, 8000).maxJitter / 8;
  expectClose(st.MaxJitter, std::max(peakBefore, want.maxJitter / 48));

  // A run of another type that is too sparse for media (comfort noise every
  // 150 ms: 50 packets take 7.5 s) does not take over.
  std::vector<Pkt> cn;
  for (uint16_t i = 0; i < 100; ++i) cn.push_back({13, static_cast<uint16_t>(101 + i), 0, 2000 + 150.0 * i});
  SessionState q(2);
  feedAll(q, before);
  feedAll(q, cn);
  EXPECT_EQ(q.GetStats().ClockRateHz, 8000u);
  expectClose(q.GetStats().Jitter, referenceJitter(before, 8000).jitter);
}

// A sender that starts a new timeline (its timestamps jump far from what the
// arrival spacing says) does not show as jitter.
TEST(SessionState, NewTimestampTimelineIsNotJitter) {
  std::vector<Pkt> pkts;
  for (uint16_t i = 0; i < 100; ++i) {
    const uint32_t ts = i < 50 ? 347200u + 160u * i : 160u * (i - 50);  // rebased to 0 at packet 50
    pkts.push_back({8, i, ts, 20.0 * i});
  }
  SessionState s(1);
  feedAll(s, pkts);
  EXPECT_EQ(s.GetStats().Jitter, 0);
  EXPECT_EQ(s.GetStats().MaxJitter, 0);
  EXPECT_EQ(s.GetStats().LostPackets, 0);
}

TEST(SessionState, PeaksBesideTheFinalEstimate) {
  // The one-late-packet stream: the estimate peaks at 9.6875 units (1.2 ms)
  // and decays; the largest arrival gap is the 30 ms before the late packet.
  SessionState s(1);
  const std::vector<double> arrival = {0, 20, 40, 70, 80, 100, 120, 140};
  for (size_t i = 0; i < arrival.size(); ++i)
    feed(s, RtpBuilder{}.pt(0).seq(static_cast<uint16_t>(i)).ts(static_cast<uint32_t>(160 * i)),
         at(arrival[i]));
  const output::SSRCStats st = s.GetStats();
  EXPECT_LT(st.JitterMs, 9.6875 / 8);
  EXPECT_DOUBLE_EQ(st.MaxJitter, 9.6875 / 8);
  EXPECT_DOUBLE_EQ(st.MaxDeltaMs, 30);
}

// A forward jump of 3000 or more: loss when the timestamps went on in step
// with it (an outage), a restart of the numbering when they did not.
TEST(SessionState, LongGapIsLossWhenTheTimestampsKeptStep) {
  struct Case {
    const char* name;
    double tsAcrossJump;  // timestamp advance over the jump, in usual steps per missing packet
    int64_t lost;
    uint64_t restarts;
    uint64_t expected;
  };
  const std::vector<Case> cases = {
      {"timestamps went on: 5000 lost", 1, 5000, 0, 25000},
      {"half the usual advance is still in step", 0.5, 5000, 0, 25000},
      {"five times the usual advance is not", 5, 0, 1, 20000},
      {"timestamps did not advance: a restart", 0, 0, 1, 20000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionState s(1);
    uint32_t ts = 0;
    double t = 0;
    for (uint32_t seq = 0; seq < 25000; ++seq) {
      if (seq >= 10000 && seq < 15000) continue;
      if (seq == 15000) {
        ts += static_cast<uint32_t>(c.tsAcrossJump * 5000 * 160);
        t += 5000 * 20;
      }
      feed(s, RtpBuilder{}.pt(0).seq(static_cast<uint16_t>(seq)).ts(ts), at(t));
      ts += 160;
      t += 20;
    }
    const output::SSRCStats st = s.GetStats();
    EXPECT_EQ(st.PacketsReceived, 20000u);
    EXPECT_EQ(st.ExpectedPackets, c.expected);
    EXPECT_EQ(st.LostPackets, c.lost);
    EXPECT_EQ(st.SequenceRestarts, c.restarts);
  }
}

TEST(SessionTracker, CreatesOnceAndListsInOrderOfAppearance) {
  SessionTracker t;
  EXPECT_EQ(t.GetSession(5), nullptr);
  EXPECT_TRUE(t.GetAllSessions().empty());

  // SSRCs in an order no hash map keeps.
  std::vector<uint32_t> order;
  for (uint32_t i = 0; i < 64; ++i) order.push_back((i * 2654435761u) ^ 0x5A5A5A5Au);
  for (uint32_t ssrc : order) t.GetOrCreateSession(ssrc);
  for (uint32_t ssrc : order) EXPECT_EQ(&t.GetOrCreateSession(ssrc), t.GetSession(ssrc));
  auto all = t.GetAllSessions();
  ASSERT_EQ(all.size(), order.size());
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(all[i]->SSRC, order[i]);

  EXPECT_EQ(t.GetSession(12345), nullptr);  // looking up never creates
  EXPECT_EQ(t.GetAllSessions().size(), order.size());
}

// A stream is an SSRC towards one destination: the same SSRC sent to two
// destinations is two streams, each with its own numbers; a sender that
// moves while sending to the same destination stays one stream.
TEST(SessionTracker, StreamsAreToldApartByDestination) {
  const auto A = core::UDPAddr::V4(10, 0, 0, 1, 5000);
  const auto B = core::UDPAddr::V4(10, 0, 0, 9, 7000);
  const auto D1 = core::UDPAddr::V4(10, 0, 0, 2, 5004);
  const auto D2 = core::UDPAddr::V4(10, 0, 0, 3, 5004);
  const auto D1Mapped = v4Mapped(10, 0, 0, 2, 5004);  // the same destination on a dual-stack socket

  SessionTracker t;
  auto send = [&](uint16_t seq, uint32_t ts, double ms, const core::UDPAddr& from, const core::UDPAddr& to) {
    auto bytes = RtpBuilder{}.pt(0).ssrc(0x34127856).seq(seq).ts(ts).Build();
    auto p = ParseRTPPacket(bytes, at(ms), from);
    ASSERT_TRUE(p);
    p->DestAddr = to;
    t.GetOrCreateSession(0x34127856, to).ProcessPacket(*p);
  };
  // Two calls that use one SSRC: numbers and timestamps far apart, interleaved.
  for (uint16_t i = 0; i < 18; ++i) {
    send(static_cast<uint16_t>(100 + i), 160u * i, 20.0 * i, A, D1);
    if (i < 15) send(static_cast<uint16_t>(40000 + i), 9'000'000u + 160u * i, 20.0 * i + 3, B, D2);
  }
  send(118, 160u * 18, 360, B, D1Mapped);  // the first call's sender moves

  const auto all = t.GetAllSessions();
  ASSERT_EQ(all.size(), 2u);
  const output::SSRCStats one = all[0]->GetStats();
  const output::SSRCStats two = all[1]->GetStats();
  EXPECT_EQ(one.PacketsReceived, 19u);
  EXPECT_EQ(two.PacketsReceived, 15u);
  for (const auto* st : {&one, &two}) {
    EXPECT_EQ(st->LostPackets, 0);
    EXPECT_EQ(st->Jitter, 0);
    EXPECT_EQ(st->SequenceRestarts, 0u);
  }
  EXPECT_EQ(one.Destination, D1);
  EXPECT_EQ(one.Sender.String(), "10.0.0.9:7000");
  EXPECT_EQ(one.SourceIPChanges, 1);
  EXPECT_EQ(two.Destination, D2);
  EXPECT_EQ(two.Sender, B);
  EXPECT_EQ(two.SourceIPChanges, 0);

  EXPECT_EQ(t.GetSession(0x34127856, D2), all[1]);
  EXPECT_EQ(t.GetSession(0x34127856, D1Mapped), all[0]);
  EXPECT_EQ(t.GetSession(0x34127856), nullptr);  // no stream without a destination
  // RTCP of the SSRC belongs to the stream whose sender has the report's IP,
  // else to the first stream of the SSRC.
  EXPECT_EQ(t.FindReporter(0x34127856, core::UDPAddr::V4(10, 0, 0, 9, 7001)), all[0]);
  EXPECT_EQ(t.FindReporter(0x34127856, core::UDPAddr::V4(10, 9, 9, 9, 1)), all[0]);
  EXPECT_EQ(t.FindReporter(0x1, A), nullptr);
}

}  // namespace
}  // namespace kvor::analyze
