/*
 * Tests SessionState, the per-SSRC receive statistics. It covers sequence accounting (probation,
 * loss, duplicates, out-of-order packets, wrap and re-synchronisation), the interarrival jitter
 * estimate and the clock rate it uses, sender IP changes, times, bytes and rates, extension
 * counts, and attached RTCP reports. It also tests SessionTracker for creation, lookup, order of
 * appearance, and snapshots taken while another thread feeds packets. Packets are built with
 * RtpBuilder and parsed with ParseRTPPacket before ProcessPacket, so every packet also passes the
 * real header parser. Times are millisecond offsets from a fixed start.
 */
#include "rtp/session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "rtp/header.hpp"
#include "support/rtp_builder.hpp"

namespace kvor::rtp {
namespace {

using testing::RtpBuilder;

const core::TimePoint kStart = core::FromUnix(1'700'000'000, 0);
const core::UDPAddr kSenderA = core::UDPAddr::V4(10, 0, 0, 1, 5004);

// Milliseconds are scaled by 1e6 into a Duration: at(20) is kStart plus Duration(20000000).
core::TimePoint at(double ms) { return kStart + core::Duration(static_cast<int64_t>(ms * 1e6)); }

// Parses the builder's bytes as a source would and feeds the state.
void feed(SessionState& s, const RtpBuilder& b, core::TimePoint when, const core::UDPAddr& from = kSenderA) {
  auto bytes = b.Build();
  auto p = ParseRTPPacket(bytes, when, from);
  // Inside a void helper, a failed ASSERT returns from feed only, so the calling test carries on.
  ASSERT_TRUE(p.has_value()) << p.error().message();
  s.ProcessPacket(*p);
}

// Feeds sequence numbers 20 ms apart, timestamps 160 apart at payload type 0.
void feedSeqs(SessionState& s, const std::vector<uint16_t>& seqs) {
  double t = 0;
  for (uint16_t seq : seqs) {
    // At 8000 Hz, 20 ms is 160 ticks, so t * 8 keeps timestamps in step with arrivals and jitter
    // stays 0.
    feed(s, RtpBuilder{}.pt(0).seq(seq).ts(static_cast<uint32_t>(t * 8)), at(t));
    t += 20;
  }
}

std::vector<uint16_t> range(uint16_t first, int n) {
  std::vector<uint16_t> v;
  // The cast wraps past 65535, so a range may cross the sequence wrap.
  for (int i = 0; i < n; ++i) v.push_back(static_cast<uint16_t>(first + i));
  return v;
}
std::vector<uint16_t> join(std::vector<uint16_t> a, const std::vector<uint16_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each row is worked out by hand from the sequence rules: the first packet
// initialises, two more in sequence validate the stream (counting restarts at
// the third with received 1), then gaps, late packets, repeats, wraps and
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
  // Worked rows. For the gap case, the counted run starts at 200, so expected is 205-200+1=6 with
  // 2 received, and 4 are lost. For wrap, 65535 to 0 adds a cycle, so 1 extends to 65536+1=65537.
  // For a late packet after wrap, 2 extends to 65538, expected is 65538-65530+1=9, and 3 received
  // leaves 6 lost. For the moving window, expected is 50-3+1=48 and 4 received leaves 44 lost. In
  // the 1000-run case, expected is 1201-1002+1=200, and 101 received leaves 99 lost.
  const std::vector<Case> cases = {
      {"one packet: not validated, no loss", {100}, 0, 0, 0, 0, 0, 100, 0},
      {"two packets: still in probation", {100, 101}, 1, 0, 0, 0, 0, 101, 0},
      {"backward step in probation shows no loss (no wrap to 4 billion)", {100, 98}, 1, 0, 0, 0, 0, 98, 0},
      {"probation restarts and validates at the step's successor", {100, 98, 99}, 1, 1, 0, 0, 0, 99, 0},
      {"ten packets 100..109: counting starts at 102", range(100, 10), 8, 8, 0, 0, 0, 109, 0},
      {"gap 200 -> 205 after validation: 4 lost", {198, 199, 200, 205}, 2, 6, 4, 0, 0, 205, 0},
      {"299 missing, then late: out of order", {296, 297, 298, 300, 301, 299}, 4, 4, 0, 0, 1, 301, 0},
      {"maxSeq repeated: a duplicate", {296, 297, 298, 299, 299}, 3, 2, 0, 1, 0, 299, 0},
      {"late packet repeated: out of order once, then a duplicate",
       {296, 297, 298, 300, 299, 299},
       4,
       3,
       0,
       1,
       1,
       300,
       0},
      {"repeat of a number below maxSeq", {10, 11, 12, 13, 14, 13}, 4, 3, 0, 1, 0, 14, 0},
      {"validation packet repeated later: a duplicate", {10, 11, 12, 13, 14, 12}, 4, 3, 0, 1, 0, 14, 0},
      {"probation packet repeated later: out of order (before the counted run)",
       {10, 11, 12, 13, 11},
       3,
       2,
       0,
       0,
       1,
       13,
       0},
      {"wrap 65534, 65535, 0, 1", join({65532, 65533}, {65534, 65535, 0, 1}), 4, 4, 0, 0, 0, 65537, 1},
      {"late packet after maxSeq wrapped past it: out of order, not duplicate",
       {65528, 65529, 65530, 2, 65532},
       3,
       9,
       6,
       0,
       1,
       65538,
       1},
      {"late packet after wrap, then repeated", {65533, 65534, 65535, 1, 0, 0}, 4, 3, 0, 1, 1, 65537, 1},
      {"100 behind maxSeq is late; 101 behind is out of range", join(range(1000, 100), {1201, 1101, 1100}),
       101, 200, 99, 0, 1, 1201, 0},
      {"restart 1000 -> 40000, 40001: out of range once, then re-synchronised",
       {998, 999, 1000, 40000, 40001},
       1,
       1,
       1,
       0,
       0,
       40001,
       0},
      {"re-synchronised run keeps counting",
       {998, 999, 1000, 40000, 40001, 40002, 40003},
       3,
       3,
       1,
       0,
       0,
       40003,
       0},
      {"single stray out-of-range packet does not re-synchronise",
       {998, 999, 1000, 20000, 1001, 1002},
       4,
       3,
       1,
       0,
       0,
       1002,
       0},
      {"window moves with maxSeq: the validation packet 47 behind is a duplicate",
       {1, 2, 3, 50, 40, 3},
       4,
       48,
       44,
       1,
       1,
       50,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state for each case, so no counter carries over between rows.
    SessionState s(0x1234);
    feedSeqs(s, c.seqs);
    SessionStats st = s.GetStats();
    EXPECT_EQ(st.PacketsReceived, c.received);
    EXPECT_EQ(st.ExpectedPackets, c.expected);
    EXPECT_EQ(st.LostPackets, c.lost);
    EXPECT_EQ(st.DuplicatePackets, c.duplicates);
    EXPECT_EQ(st.OutOfOrderPackets, c.outOfOrder);
    EXPECT_EQ(st.HighestSeqExt, c.highestExt);
    EXPECT_EQ(st.SeqCycles, c.cycles);
    // The loss rate is lost per expected in percent, and 0 when nothing is expected yet, which
    // avoids dividing by zero.
    const double wantLoss =
        c.expected ? static_cast<double>(c.lost) * 100 / static_cast<double>(c.expected) : 0;
    EXPECT_DOUBLE_EQ(st.LossRate, wantLoss);
  }
}

TEST(SessionState, RatesInPercent) {
  SessionState s(1);
  // Validated at 12; then 13, 15, 14 (late), 15 (repeat): received 5, expected 4.
  feedSeqs(s, {10, 11, 12, 13, 15, 14, 15});
  SessionStats st = s.GetStats();
  EXPECT_EQ(st.PacketsReceived, 5u);
  // Duplicate and out-of-order rates are taken per received packet: 1 of 5 is 20 %.
  EXPECT_DOUBLE_EQ(st.DuplicateRate, 20.0);
  EXPECT_DOUBLE_EQ(st.OutOfOrderRate, 20.0);
  EXPECT_EQ(st.LostPackets, 0);
  EXPECT_DOUBLE_EQ(st.LossRate, 0.0);

  SessionState g(2);
  feedSeqs(g, {1, 2, 3, 5, 8});  // expected 6 (3..8), received 3: 3 lost = 50 %
  EXPECT_DOUBLE_EQ(g.GetStats().LossRate, 50.0);
}

TEST(SessionState, JitterOfOneLatePacket) {
  // Payload type 0 (8000 Hz): packets every 20 ms, timestamps 160 apart; the
  // fourth packet arrives 10 ms late. D = +80 for it, -80 for the next.
  SessionState s(1);
  const std::vector<double> arrival = {0, 20, 40, 70, 80, 100};
  // The estimate adds (|D| - J) / 16 per packet. That gives 80/16=5, then 5+(80-5)/16=9.6875, then
  // with D 0, 9.6875-9.6875/16=9.08203125. JitterMs divides by 8000 ticks per second.
  const std::vector<double> wantJitter = {0, 0, 0, 5, 9.6875, 9.08203125};
  for (size_t i = 0; i < arrival.size(); ++i) {
    SCOPED_TRACE(i);
    feed(s, RtpBuilder{}.pt(0).seq(static_cast<uint16_t>(i)).ts(static_cast<uint32_t>(160 * i)),
         at(arrival[i]));
    SessionStats st = s.GetStats();
    EXPECT_EQ(st.Jitter, wantJitter[i]);
    EXPECT_EQ(st.JitterMs, wantJitter[i] * 1000 / 8000);
  }
  EXPECT_EQ(s.GetStats().JitterMs, 9.08203125 / 8);
}

TEST(SessionState, JitterArrivalSpacingTruncatesTowardZero) {
  struct Case {
    const char* name;
    double secondGapMs;  // arrival gap of the second packet
    uint32_t tsStep;
    double want;
  };
  // After two packets the estimate starts from 0, so jitter is |D| / 16: for example, 320/16=20.
  const std::vector<Case> cases = {
      // 20.0125 ms x 8000 = 160.1 -> 160: D 0.
      {"fraction above dropped", 20.0125, 160, 0},
      // 19.9875 ms x 8000 = 159.9 -> 159: D -1, jitter 1/16.
      {"fraction below dropped", 19.9875, 160, 0.0625},
      // -20.0125 ms x 8000 = -160.1 -> -160 (not -161): D = -160 - 160 = -320, jitter 20.
      {"arrival going backwards truncates toward zero", -20.0125, 160, 20},
      // Timestamp step 0xFFFFFF60 is -160 as a signed 32-bit value: D = 160 - (-160) = 320.
      {"timestamp step read as signed 32-bit", 20, 0xFFFFFF60u, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionState s(1);
    feed(s, RtpBuilder{}.pt(0).seq(1).ts(1000), at(0));
    feed(s, RtpBuilder{}.pt(0).seq(2).ts(1000 + c.tsStep), at(c.secondGapMs));
    EXPECT_EQ(s.GetStats().Jitter, c.want);
  }
}

// The timestamp difference is taken modulo 2^32, so the step stays 160 across the wrap and D stays
// 0.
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
TEST(SessionState, SteadyStreamJitterDecaysToZero) {
  SessionState s(1);
  feed(s, RtpBuilder{}.pt(0).seq(0).ts(0), at(0));
  // Arriving 1000 ms after the first packet is 8000 ticks against a timestamp step of 160, so D =
  // 7840 and jitter is 7840/16 = 490.
  feed(s, RtpBuilder{}.pt(0).seq(1).ts(160), at(1000));  // D = 7840
  EXPECT_EQ(s.GetStats().Jitter, 490);
  // Later packets are spaced 20 ms and 160 ticks apart, so D is 0 and each update shrinks the
  // estimate by a sixteenth until it reaches 0.
  for (int i = 2; i < 15000; ++i)
    feed(s, RtpBuilder{}.pt(0).seq(static_cast<uint16_t>(i)).ts(160u * static_cast<uint32_t>(i)),
         at(1000 + 20.0 * (i - 1)));
  EXPECT_EQ(s.GetStats().Jitter, 0.0);
}

TEST(SessionState, ClockRateFromTheFirstPacket) {
  // Two packets: 20 ms of timestamps (rate / 50, integer) arriving 30 ms apart
  // (0.03 x rate, truncated). D and jitter = |D| / 16 worked out per rate.
  struct Case {
    uint8_t pt;
    uint32_t rate;
    double jitter;
  };
  // Worked rate. For type 16 at 11025 Hz, the timestamp step is 11025/50=220 and the arrival
  // 0.03*11025=330.75 truncates to 330. D is 110, and jitter is 110/16=6.875.
  const std::vector<Case> cases = {
      {0, 8000, 5},       {8, 8000, 5},       {9, 8000, 5},         {18, 8000, 5},        {6, 16000, 10},
      {16, 11025, 6.875}, {17, 22050, 13.75}, {10, 44100, 27.5625}, {11, 44100, 27.5625}, {14, 90000, 56.25},
      {26, 90000, 56.25}, {34, 90000, 56.25}, {96, 90000, 56.25},   {127, 90000, 56.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.pt));
    EXPECT_EQ(guessClockRate(c.pt), c.rate);
    SessionState s(1);
    feed(s, RtpBuilder{}.pt(c.pt).seq(1).ts(0), at(0));
    feed(s, RtpBuilder{}.pt(c.pt).seq(2).ts(c.rate / 50), at(30));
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
  // The rate stays when the payload type changes later.
  SessionState s(1);
  feed(s, RtpBuilder{}.pt(0).seq(1).ts(0), at(0));
  // Type 96 alone would use 90000. Jitter 5 (D = 240-160 = 80) shows 8000 from the first packet is
  // kept.
  feed(s, RtpBuilder{}.pt(96).seq(2).ts(160), at(30));
  EXPECT_EQ(s.GetStats().PayloadType, 96);
  EXPECT_EQ(s.GetStats().Jitter, 5);
  EXPECT_EQ(s.GetStats().JitterMs, 5.0 / 8);
}

TEST(SessionState, SenderAddressChanges) {
  const auto A = core::UDPAddr::V4(10, 0, 0, 1, 5004);
  const auto B = core::UDPAddr::V4(10, 0, 0, 2, 5004);
  const auto APort = core::UDPAddr::V4(10, 0, 0, 1, 6000);
  core::UDPAddr AMapped;  // ::ffff:10.0.0.1, the same sender on a dual-stack socket
  AMapped.IPLen = 16;
  AMapped.IP = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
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
  // Only the IP counts. A port change, the IPv4-mapped form of the same address, and a first
  // packet with no address leave the count alone, while a differing IPv6 zone counts as a change.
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
  // Sequence numbers 7 to 17, 100 ms apart, so the span is 1000 ms.
  for (int i = 0; i < 11; ++i) feed(s, b.seq(static_cast<uint16_t>(7 + i)), at(100.0 * i));
  SessionStats st = s.GetStats();
  EXPECT_EQ(st.SSRC, 0xABCDu);
  EXPECT_EQ(st.FirstSeen, at(0));
  EXPECT_EQ(st.LastSeen, at(1000));
  // Bytes count all 11 datagrams, while PacketsReceived counts only from the third, validating
  // packet onward: 9.
  EXPECT_EQ(st.BytesReceived, 1100u);
  EXPECT_EQ(st.PacketsReceived, 9u);
  EXPECT_DOUBLE_EQ(st.PacketsPerSecond, 11.0);  // all 11 packets over 1 s
  // 1100 bytes * 8 bits over 1 s is 8800 bit/s, or 8.8 kbps.
  EXPECT_DOUBLE_EQ(st.BitrateKbps, 8.8);

  // A re-synchronisation restarts PacketsReceived, not the stream's rate.
  SessionState r(1);
  feedSeqs(r, {998, 999, 1000, 40000, 40001});  // 20 ms apart: span 80 ms
  st = r.GetStats();
  EXPECT_EQ(st.PacketsReceived, 1u);
  // All five packets over 80 ms: 62.5 per second, although PacketsReceived is 1.
  EXPECT_DOUBLE_EQ(st.PacketsPerSecond, 5 / 0.08);

  // One packet, or all at one instant: no span, no rates.
  SessionState one(2);
  feed(one, RtpBuilder{}.seq(1), at(5));
  // Both packets arrive at the same instant, so the span is zero and the rates are reported as 0
  // rather than divided by zero.
  feed(one, RtpBuilder{}.seq(2), at(5));
  st = one.GetStats();
  EXPECT_EQ(st.PacketsPerSecond, 0);
  EXPECT_EQ(st.BitrateKbps, 0);
}

TEST(SessionState, SnapshotBeforeAnyPacket) {
  SessionState s(9);
  SessionStats st = s.GetStats();
  EXPECT_EQ(st.SSRC, 9u);
  EXPECT_EQ(st.PacketsReceived, 0u);
  EXPECT_EQ(st.ExpectedPackets, 0u);
  EXPECT_EQ(st.LossRate, 0);
  EXPECT_EQ(st.JitterMs, 0);
  // Before any packet, the counters, rates and extension map are all zero or empty.
  EXPECT_TRUE(st.Extensions.empty());
}

TEST(SessionState, ExtensionCountsAreCopied) {
  SessionState s(1);
  feed(s, RtpBuilder{}.seq(1).element(1, {0x80}).element(3, {1, 2, 3}).element(1, {0x7F}), at(0));
  RtpBuilder two;
  two.TwoByte = true;
  feed(s, two.seq(2).element(200, {}).element(3, {9}), at(20));
  SessionStats st = s.GetStats();
  // Counts are per extension ID across one-byte and two-byte headers. ID 1 appears twice in the
  // first packet, ID 3 once in each packet, and ID 200 once.
  EXPECT_EQ(st.Extensions, (ExtensionCountMap{{1, 2}, {3, 2}, {200, 1}}));
  feed(s, RtpBuilder{}.seq(3).element(1, {0}), at(40));
  EXPECT_EQ(st.Extensions.at(1), 2u);  // the snapshot shares nothing with the state
  EXPECT_EQ(s.GetStats().Extensions.at(1), 3u);
}

TEST(SessionState, RTCPAttachment) {
  SessionState s(0x1234);
  feed(s, RtpBuilder{}.ssrc(0x1234).seq(1), at(0));
  // Before any RTCP, the flag is clear and no report is stored.
  EXPECT_FALSE(s.GetStats().HasRTCP);
  EXPECT_FALSE(s.LastSenderReport());

  auto sr = testing::RtcpSenderReport(0x1234, 777, 10, 2000);
  auto srPkt = ParseRTCPPacket(sr, at(10), kSenderA);
  ASSERT_TRUE(srPkt.has_value());
  s.ProcessRTCP(*srPkt);
  SessionStats st = s.GetStats();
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
  // The stored receiver report keeps its blocks, including the cumulative loss given to the
  // builder.
  EXPECT_EQ(s.LastReceiverReport()->ReportBlocks[0].PacketsLost, 3);
  EXPECT_EQ(s.LastSenderReport()->RTPTimestamp, 777u);  // kept
  // RTCP does not touch the RTP figures.
  EXPECT_EQ(s.GetStats().LastSeen, at(0));
}

TEST(SessionTracker, CreatesOnceAndListsInOrderOfAppearance) {
  SessionTracker t;
  EXPECT_EQ(t.GetSession(5), nullptr);
  EXPECT_TRUE(t.GetAllSessions().empty());

  // SSRCs in an order no hash map keeps.
  std::vector<uint32_t> order;
  // Multiplying and XOR-ing scatter the SSRCs, so they are neither sorted nor sequential.
  for (uint32_t i = 0; i < 64; ++i) order.push_back((i * 2654435761u) ^ 0x5A5A5A5Au);
  for (uint32_t ssrc : order) t.GetOrCreateSession(ssrc);
  // A second GetOrCreateSession returns the same object that GetSession finds, so no duplicate is
  // made.
  for (uint32_t ssrc : order) EXPECT_EQ(&t.GetOrCreateSession(ssrc), t.GetSession(ssrc));
  auto all = t.GetAllSessions();
  ASSERT_EQ(all.size(), order.size());
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(all[i]->SSRC, order[i]);

  // Looking up an unknown SSRC returns null and adds nothing to the list.
  EXPECT_EQ(t.GetSession(12345), nullptr);  // looking up never creates
  EXPECT_EQ(t.GetAllSessions().size(), order.size());
}

// Snapshots may be taken while another thread processes packets.
TEST(SessionTracker, SnapshotsDuringProcessing) {
  auto t = NewSessionTracker();
  constexpr int kPackets = 20000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    RtpBuilder b;
    b.ssrc(7);
    for (int i = 0; i < kPackets; ++i) {
      auto bytes = b.seq(static_cast<uint16_t>(i)).ts(static_cast<uint32_t>(i * 3000)).Build();
      auto p = ParseRTPPacket(bytes, at(i * 33.0), kSenderA);
      t->GetOrCreateSession(7).ProcessPacket(*p);
    }
    done = true;
  });
  uint64_t last = 0;
  // Reads until the writer finishes or for a fixed number of rounds. With one session,
  // PacketsReceived must never go down between snapshots.
  for (int i = 0; i < 100000 && !done; ++i) {
    for (auto* s : t->GetAllSessions()) {
      uint64_t n = s->GetStats().PacketsReceived;
      EXPECT_GE(n, last);
      last = n;
    }
  }
  writer.join();
  SessionStats st = t->GetSession(7)->GetStats();
  // The first two packets are probation, so 20000 packets count as 19998.
  EXPECT_EQ(st.PacketsReceived, static_cast<uint64_t>(kPackets - 2));
  EXPECT_EQ(st.LostPackets, 0);
}

}  // namespace
}  // namespace kvor::rtp
