#include "analyze/collector.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "core/udp_addr.hpp"
#include "rtp/header.hpp"
#include "rtp/rtcp.hpp"
#include "support/log_capture.hpp"
#include "support/rtp_builder.hpp"

namespace kvor::analyze {
namespace {

using testing::Bytes;
using testing::RtpBuilder;

const core::UDPAddr kSender = core::UDPAddr::V4(10, 0, 0, 1, 5000);
const core::TimePoint kT0 = core::FromUnix(1'700'000'000, 0);

rtp::RTPPacket Rtp(const Bytes& b, core::TimePoint at = kT0) {
  auto p = rtp::ParseRTPPacket(b, at, kSender);
  EXPECT_TRUE(p.has_value()) << p.error().message();
  return p.value_or(rtp::RTPPacket{});
}

rtp::RTCPPacket Rtcp(const Bytes& b, core::TimePoint at = kT0) {
  auto p = rtp::ParseRTCPPacket(b, at, kSender);
  EXPECT_TRUE(p.has_value()) << p.error().message();
  return p.value_or(rtp::RTCPPacket{});
}

// Feeds packets seq first..first+n-1 of ssrc, 20 ms apart.
void Feed(StatsCollector& c, uint32_t ssrc, uint16_t first, int n) {
  for (int i = 0; i < n; ++i) {
    auto seq = static_cast<uint16_t>(first + i);
    c.ProcessRTPPacket(Rtp(RtpBuilder().ssrc(ssrc).seq(seq).ts(seq * 160u).pt(0).payloadSize(160).Build(),
                           kT0 + core::Duration(i * 20'000'000LL)));
  }
}

const output::SSRCStats* Row(const output::RTPStats& st, uint32_t ssrc) {
  for (const auto& r : st.Sessions)
    if (r.SSRC == ssrc) return &r;
  return nullptr;
}

TEST(StatsCollector, EmptySnapshotHasZeroCountersAndNoRows) {
  auto c = NewStatsCollector("in.pcap", "pcap");
  const core::TimePoint before = core::Now();
  output::RTPStats st = c->GetStats();
  EXPECT_EQ(st.Source, "in.pcap");
  EXPECT_EQ(st.InputType, "pcap");
  EXPECT_EQ(st.TotalPackets, 0u);
  EXPECT_EQ(st.RTPPackets, 0u);
  EXPECT_EQ(st.RTCPPackets, 0u);
  EXPECT_EQ(st.UnknownPkts, 0u);
  EXPECT_TRUE(st.Sessions.empty());
  EXPECT_TRUE(st.ExtensionCounts.empty());
  EXPECT_EQ(st.Summary.TotalSSRCs, 0);
  EXPECT_EQ(st.Summary.AvgLossRate, 0);
  EXPECT_EQ(st.Summary.TotalBitrateKbps, 0);
  EXPECT_FALSE(st.Relay.has_value());
  // The end time is taken when the snapshot is made; the duration spans the
  // collector's life.
  EXPECT_LE(st.StartTime, before);
  EXPECT_GE(st.EndTime, before);
  EXPECT_DOUBLE_EQ(st.DurationSec, core::Seconds(st.EndTime - st.StartTime));
}

TEST(StatsCollector, CountsEveryKindAndKeepsTheTotal) {
  auto c = NewStatsCollector("udp://0.0.0.0:5004", "udp");
  Feed(*c, 0x1234, 10, 3);
  c->ProcessRTCPPacket(Rtcp(testing::RtcpSenderReport(0x1234)));
  c->ProcessUnknownPacket();  // what the session does with a datagram that failed to parse
  c->ProcessUnknownPacket();
  auto st = c->GetStats();
  EXPECT_EQ(st.RTPPackets, 3u);
  EXPECT_EQ(st.RTCPPackets, 1u);
  EXPECT_EQ(st.UnknownPkts, 2u);
  EXPECT_EQ(st.TotalPackets, 6u);
  EXPECT_EQ(st.Summary.TotalPackets, 3u);  // RTP datagrams only
}

TEST(StatsCollector, ReportsAttachOnlyToStreamsThatSentRTP) {
  auto c = NewStatsCollector("x", "pcap");
  // A sender report from an SSRC that has not sent RTP counts, but creates no row.
  c->ProcessRTCPPacket(Rtcp(testing::RtcpSenderReport(0xABCD)));
  auto st = c->GetStats();
  EXPECT_EQ(st.RTCPPackets, 1u);
  EXPECT_EQ(st.TotalPackets, 1u);
  EXPECT_TRUE(st.Sessions.empty());

  // Its stream starts within seconds (a sender reports before its first
  // media packet): the report is the stream's.
  Feed(*c, 0xABCD, 1, 3);
  c->ProcessRTCPPacket(Rtcp(testing::RtcpSenderReport(0xABCD)));
  c->ProcessRTCPPacket(Rtcp(testing::RtcpReceiverReport(0xABCD, 0x9999, 0, 0, 0)));
  // SDES (one CNAME "x") and an RR from another SSRC are counted but not attached.
  c->ProcessRTCPPacket(Rtcp(Bytes{0x81, 202, 0x00, 0x02, 0xAB, 0xCD, 0x00, 0x00, 0x01, 0x01, 'x', 0x00}));
  c->ProcessRTCPPacket(Rtcp(testing::RtcpReceiverReport(0x5555, 0xABCD, 0, 0, 0)));
  st = c->GetStats();
  EXPECT_EQ(st.RTCPPackets, 5u);
  ASSERT_EQ(st.Sessions.size(), 1u);
  EXPECT_TRUE(st.Sessions[0].HasRTCP);
  EXPECT_EQ(st.Sessions[0].RTCPPackets, 3u);

  // A report more than 5 s before its reporter's first packet stays apart.
  c->ProcessRTCPPacket(Rtcp(testing::RtcpSenderReport(0xBEEF), kT0 - std::chrono::seconds(6)));
  Feed(*c, 0xBEEF, 1, 3);
  st = c->GetStats();
  ASSERT_NE(Row(st, 0xBEEF), nullptr);
  EXPECT_FALSE(Row(st, 0xBEEF)->HasRTCP);
}

TEST(StatsCollector, CountsExtensionElementsByID) {
  auto c = NewStatsCollector("x", "pcap");
  // One-byte elements 1, 3, 1 in one packet: ID 1 counts twice.
  c->ProcessRTPPacket(Rtp(RtpBuilder().element(1, {0x10}).element(3, {1, 2, 3}).element(1, {0x20}).Build()));
  auto st = c->GetStats();
  EXPECT_EQ(st.ExtensionCounts, (std::map<uint8_t, uint64_t>{{1, 2}, {3, 1}}));

  // A two-byte element with an ID beyond the one-byte range.
  RtpBuilder two;
  two.TwoByte = true;
  c->ProcessRTPPacket(Rtp(two.seq(1).element(200, {7, 7}).element(3, {}).Build()));
  st = c->GetStats();
  EXPECT_EQ(st.ExtensionCounts, (std::map<uint8_t, uint64_t>{{1, 2}, {3, 2}, {200, 1}}));
}

TEST(StatsCollector, SnapshotIsNotChangedByLaterPackets) {
  // A report may hold a snapshot while the next datagrams are counted.
  auto c = NewStatsCollector("x", "pcap");
  c->ProcessRTPPacket(Rtp(RtpBuilder().element(5, {1}).Build()));
  const auto first = c->GetStats();
  c->ProcessRTPPacket(Rtp(RtpBuilder().seq(1).element(5, {1}).element(6, {1}).Build()));
  EXPECT_EQ(first.ExtensionCounts, (std::map<uint8_t, uint64_t>{{5, 1}}));
  EXPECT_EQ(first.RTPPackets, 1u);
  EXPECT_EQ(c->GetStats().ExtensionCounts, (std::map<uint8_t, uint64_t>{{5, 2}, {6, 1}}));
}

TEST(StatsCollector, OneRowPerSSRCInOrderOfFirstAppearance) {
  auto c = NewStatsCollector("x", "pcap");
  Feed(*c, 0x5678, 1, 1);
  Feed(*c, 0x1234, 1, 3);
  Feed(*c, 0x5678, 2, 1);
  auto st = c->GetStats();
  EXPECT_EQ(st.RTPPackets, 5u);
  ASSERT_EQ(st.Sessions.size(), 2u);
  EXPECT_EQ(st.Sessions[0].SSRC, 0x5678u);
  EXPECT_EQ(st.Sessions[1].SSRC, 0x1234u);
  EXPECT_EQ(st.Summary.TotalSSRCs, 2);
}

TEST(StatsCollector, ManyInterleavedStreamsKeepTheirOwnCounts) {
  // More streams than the collector keeps at hand, interleaved packet by
  // packet, with SSRCs that share low and high bits.
  auto c = NewStatsCollector("x", "pcap");
  std::vector<uint32_t> ssrcs;
  for (uint32_t i = 0; i < 40; ++i) ssrcs.push_back(i % 2 ? i << 28 | i : i * 0x10000u + 7);
  for (int round = 0; round < 10; ++round)
    for (uint32_t s : ssrcs) {
      auto seq = static_cast<uint16_t>(500 + round);
      c->ProcessRTPPacket(Rtp(RtpBuilder().ssrc(s).seq(seq).pt(0).Build()));
    }
  auto st = c->GetStats();
  ASSERT_EQ(st.Sessions.size(), ssrcs.size());
  for (size_t i = 0; i < ssrcs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(st.Sessions[i].SSRC, ssrcs[i]);
    EXPECT_EQ(st.Sessions[i].PacketsReceived, 10u);
    EXPECT_EQ(st.Sessions[i].ExpectedPackets, 10u);
    EXPECT_EQ(st.Sessions[i].LostPackets, 0);
  }
}

TEST(StatsCollector, RowsCarryTheStreamFigures) {
  auto c = NewStatsCollector("x", "pcap");
  Feed(*c, 0x42, 100, 10);
  Feed(*c, 0x42, 115, 5);  // a gap of five
  Feed(*c, 0x42, 112, 1);  // late
  c->ProcessRTCPPacket(Rtcp(testing::RtcpSenderReport(0x42)));
  const auto st = c->GetStats();
  const auto* row = Row(st, 0x42);
  ASSERT_NE(row, nullptr);
  // The figures themselves: 10 + 5 + 1 counted, 100..119 expected, 110, 111,
  // 113 and 114 missing, 112 late.
  EXPECT_EQ(row->PacketsReceived, 16u);
  EXPECT_EQ(row->ExpectedPackets, 20u);
  EXPECT_EQ(row->LostPackets, 4);
  EXPECT_EQ(row->OutOfOrderPackets, 1u);
  EXPECT_EQ(row->ClockRateHz, 8000u);
  EXPECT_GT(row->MaxJitter, row->JitterMs);
  EXPECT_EQ(row->Sender, kSender);
  EXPECT_TRUE(row->HasRTCP);
  EXPECT_EQ(row->RTCPPackets, 1u);
  EXPECT_EQ(st.Anomalies.TotalLost, 4);
  EXPECT_EQ(st.Anomalies.TotalOutOfOrder, 1u);
}

// A file's report spans the capture times of its first and last datagram of
// any kind, whatever order they come in and however long reading took; a
// live source's report spans the wall clock from the collector's start.
TEST(StatsCollector, FileSpanIsTheCaptureTimeOfItsDatagrams) {
  const auto ms = [](int64_t n) { return core::Duration(n * 1'000'000); };
  for (const char* type : {"pcap", "rtpdump", "unknown"}) {
    SCOPED_TRACE(type);
    auto c = NewStatsCollector("x", type);
    c->ProcessUnknownPacket(kT0 + ms(1000));
    c->ProcessRTPPacket(Rtp(RtpBuilder().seq(1).Build(), kT0 + ms(1500)));
    c->ProcessRTPPacket(Rtp(RtpBuilder().seq(2).Build(), kT0 + ms(500)));  // captured out of order
    c->ProcessRTCPPacket(Rtcp(testing::RtcpSenderReport(7)));              // at kT0
    c->ProcessUnknownPacket(kT0 + ms(5200));
    c->ProcessUnknownPacket();  // time unknown: no part of the span
    const auto st = c->GetStats();
    EXPECT_EQ(st.StartTime, kT0);
    EXPECT_EQ(st.EndTime, kT0 + ms(5200));
    EXPECT_DOUBLE_EQ(st.DurationSec, 5.2);
  }
  // A file without datagrams, and a live source, take the run's own clock
  // (the wall clock at start advanced by the steady one).
  for (const char* type : {"pcap", "udp"}) {
    SCOPED_TRACE(type);
    const core::TimePoint before = core::SteadyNow();
    auto c = NewStatsCollector("x", type);
    c->ProcessRTPPacket(Rtp(RtpBuilder().seq(1).Build(), kT0));
    if (std::string(type) == "pcap") c = NewStatsCollector("x", type);
    const auto st = c->GetStats();
    EXPECT_GE(st.StartTime, before);
    EXPECT_GE(st.EndTime, st.StartTime);
    EXPECT_LE(st.EndTime, core::SteadyNow());
  }
}

// A report block about a stream that repeats the middle of one of its
// sender reports gives the round trip (block read - report read - DLSR), and
// the E-model takes half of it as the one-way delay; blocks that name no
// report of the stream, or would make the round trip negative, change nothing.
TEST(StatsCollector, RoundTripFromReportBlocksIsTheVoiceQualityDelay) {
  const auto ms = [](int64_t n) { return core::Duration(n * 1'000'000); };
  auto c = NewStatsCollector("x", "pcap");
  Feed(*c, 0x1234, 100, 50);  // PCMU without loss
  const output::SSRCStats* row = nullptr;
  auto st = c->GetStats();
  ASSERT_NE(row = Row(st, 0x1234), nullptr);
  EXPECT_FALSE(row->RoundTripMs);
  EXPECT_DOUBLE_EQ(*row->RFactor, 93.2);  // no delay assumed

  const uint64_t ntp = 0xE0001234'80000000;  // middle 32 bits: 0x12348000
  c->ProcessRTCPPacket(Rtcp(testing::RtcpSenderReport(0x1234, 0, 0, 0, ntp), kT0 + ms(1000)));
  // Blocks that say nothing: another report's LSR, none at all, and a DLSR
  // longer than the time since the report.
  c->ProcessRTCPPacket(
      Rtcp(testing::RtcpReceiverReport(0x9999, 0x1234, 0, 0, 0, 0x12340000, 0), kT0 + ms(1500)));
  c->ProcessRTCPPacket(Rtcp(testing::RtcpReceiverReport(0x9999, 0x1234, 0, 0, 0, 0, 0), kT0 + ms(1500)));
  c->ProcessRTCPPacket(
      Rtcp(testing::RtcpReceiverReport(0x9999, 0x1234, 0, 0, 0, 0x12348000, 0x10000), kT0 + ms(1500)));
  st = c->GetStats();
  ASSERT_NE(row = Row(st, 0x1234), nullptr);
  EXPECT_FALSE(row->RoundTripMs);

  // Read 500 ms after the report, held 250 ms (0x4000 / 65536 s) by the
  // receiver: 250 ms round trip, 125 ms one way, Id = 0.024 * 125.
  c->ProcessRTCPPacket(
      Rtcp(testing::RtcpReceiverReport(0x9999, 0x1234, 0, 0, 0, 0x12348000, 0x4000), kT0 + ms(1500)));
  st = c->GetStats();
  ASSERT_NE(row = Row(st, 0x1234), nullptr);
  ASSERT_TRUE(row->RoundTripMs);
  EXPECT_DOUBLE_EQ(*row->RoundTripMs, 250);
  EXPECT_NEAR(*row->RFactor, 93.2 - 0.024 * 125, 1e-9);
}

// Rows are streams: one SSRC towards two destinations is two rows with their
// own addresses; reports attach by the reporter's address. The clock rates
// the user set reach the streams.
TEST(StatsCollector, OneRowPerStreamWithItsAddressesAndClock) {
  rtp::ClockRates rates{};
  rates.Rate[96] = 16000;
  auto c = NewStatsCollector("x", "pcap", &rates);
  const auto to1 = core::UDPAddr::V4(10, 0, 0, 2, 5004);
  const auto to2 = core::UDPAddr::V4(10, 0, 0, 3, 6004);
  const auto from2 = core::UDPAddr::V4(10, 0, 0, 7, 7000);
  for (uint16_t i = 0; i < 10; ++i) {
    for (int k = 0; k < 2; ++k) {
      auto p =
          Rtp(RtpBuilder().ssrc(0x42).pt(96).seq(static_cast<uint16_t>(k * 30000 + i)).ts(320u * i).Build(),
              kT0 + core::Duration(i * 20'000'000LL));
      p.DestAddr = k == 0 ? to1 : to2;
      if (k == 1) p.SourceAddr = from2;
      c->ProcessRTPPacket(p);
    }
  }
  auto sr = rtp::ParseRTCPPacket(testing::RtcpSenderReport(0x42), kT0, from2);
  ASSERT_TRUE(sr);
  c->ProcessRTCPPacket(*sr);
  const auto st = c->GetStats();
  ASSERT_EQ(st.Sessions.size(), 2u);
  for (size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const auto& r = st.Sessions[k];
    EXPECT_EQ(r.SSRC, 0x42u);
    EXPECT_EQ(r.Destination, k == 0 ? to1 : to2);
    EXPECT_EQ(r.Sender, k == 0 ? kSender : from2);
    EXPECT_EQ(r.PacketsReceived, 10u);
    EXPECT_EQ(r.LostPackets, 0);
    EXPECT_EQ(r.ClockRateHz, 16000u);
    EXPECT_EQ(r.JitterMs, 0);
    EXPECT_EQ(r.HasRTCP, k == 1);
  }
  EXPECT_EQ(st.RTPPackets, 20u);
}

// Streams beyond the cap get no state: their packets are counted as RTP and
// as untracked, each stream once, announced by a single warning; the
// tracked streams go on as before.
TEST(StatsCollector, StreamsBeyondTheCapAreCountedAsUntracked) {
  testing::LogCapture logs;
  auto c = NewStatsCollector("in.pcap", "pcap", nullptr, 2);
  for (uint32_t ssrc = 1; ssrc <= 5; ++ssrc) Feed(*c, ssrc, 100, 10);
  Feed(*c, 1, 110, 10);  // a tracked stream keeps counting
  Feed(*c, 5, 110, 10);  // an untracked one stays untracked
  output::RTPStats st = c->GetStats();
  EXPECT_EQ(st.RTPPackets, 70u);
  ASSERT_EQ(st.Sessions.size(), 2u);
  ASSERT_NE(Row(st, 1), nullptr);
  EXPECT_EQ(Row(st, 1)->PacketsReceived, 20u);
  EXPECT_NE(Row(st, 2), nullptr);
  EXPECT_EQ(st.UntrackedStreams, 3u);
  EXPECT_EQ(st.UntrackedPackets, 40u);
  const std::string text = logs.Text();
  const std::string warning = "More than 2 streams: further streams are counted as untracked (--max-streams)";
  EXPECT_NE(text.find(warning), std::string::npos) << text;
  EXPECT_EQ(text.find(warning), text.rfind(warning)) << text;

  // An untracked stream is its SSRC and destination too: SSRC 5 towards
  // three more destinations (one twice) is three more.
  core::UDPAddr v6;
  v6.IPLen = 16;
  v6.IP[15] = 1;
  v6.Port = 6000;
  for (const core::UDPAddr& dest :
       {core::UDPAddr::V4(127, 0, 0, 1, 6000), core::UDPAddr::V4(127, 0, 0, 1, 6002), v6,
        core::UDPAddr::V4(127, 0, 0, 1, 6000)}) {
    rtp::RTPPacket p = Rtp(RtpBuilder().ssrc(5).seq(200).pt(0).Build());
    p.DestAddr = dest;
    c->ProcessRTPPacket(p);
  }
  EXPECT_EQ(c->GetStats().UntrackedStreams, 6u);
  EXPECT_EQ(c->GetStats().UntrackedPackets, 44u);

  auto uncapped = NewStatsCollector("in.pcap", "pcap");
  for (uint32_t ssrc = 1; ssrc <= 5; ++ssrc) Feed(*uncapped, ssrc, 100, 10);
  EXPECT_EQ(uncapped->GetStats().Sessions.size(), 5u);
  EXPECT_EQ(uncapped->GetStats().UntrackedStreams, 0u);
}

// Feeds n packets of ssrc from seq first on, 20 ms apart from start.
void FeedFrom(StatsCollector& c, uint32_t ssrc, uint16_t first, int n, core::TimePoint start) {
  for (int i = 0; i < n; ++i) {
    auto seq = static_cast<uint16_t>(first + i);
    c.ProcessRTPPacket(Rtp(RtpBuilder().ssrc(ssrc).seq(seq).ts(seq * 160u).pt(0).payloadSize(160).Build(),
                           start + core::Duration(i * 20'000'000LL)));
  }
}

// Retirement by capture time (a capture on standard input): a stream silent
// for the timeout leaves the rows for the ended list, its final figures stay
// in every total, its place under the cap is freed, and when it comes back
// it is a new stream.
TEST(StatsCollector, SilentStreamsAreRetiredIntoTheEndedTotals) {
  using std::chrono::seconds;
  auto c = NewStatsCollector("-", "stdin", nullptr, 2);
  c->SetRetirement(Retirement{seconds(5), 2, true});
  FeedFrom(*c, 1, 100, 50, kT0);  // 1 s of packets, then silence
  FeedFrom(*c, 2, 500, 50, kT0);  // the same
  FeedFrom(*c, 3, 900, 50, kT0);  // beyond the cap: untracked
  FeedFrom(*c, 2, 550, 50, kT0 + seconds(1));
  EXPECT_EQ(c->RetireSilent(), 0u);  // the latest capture time is 2 s
  const output::RTPStats before = c->GetStats();
  ASSERT_EQ(before.Sessions.size(), 2u);
  EXPECT_TRUE(before.Retirement);
  EXPECT_TRUE(before.EndedStreams.empty());

  // Stream 1's last packet was at 0.98 s: silent for 5 s less 1 ns, then 5 s.
  const core::TimePoint fiveSilent = kT0 + std::chrono::milliseconds(5980);
  FeedFrom(*c, 2, 600, 1, fiveSilent - core::Duration(1));
  EXPECT_EQ(c->RetireSilent(), 0u);
  FeedFrom(*c, 2, 601, 1, fiveSilent);
  EXPECT_EQ(c->RetireSilent(), 1u);
  output::RTPStats st = c->GetStats();
  ASSERT_EQ(st.Sessions.size(), 1u);
  EXPECT_EQ(st.Sessions[0].SSRC, 2u);
  ASSERT_EQ(st.EndedStreams.size(), 1u);
  const output::SSRCStats& ended = st.EndedStreams[0];
  EXPECT_EQ(ended.SSRC, 1u);
  EXPECT_EQ(ended.PacketsReceived, 50u);
  EXPECT_EQ(ended.LastSeen, kT0 + core::Duration(49 * 20'000'000LL));
  EXPECT_EQ(st.Ended.Streams, 1u);
  EXPECT_EQ(st.EndedStreamsOmitted, 0u);
  // The totals still count stream 1.
  EXPECT_EQ(st.Summary.TotalSSRCs, 2);
  EXPECT_EQ(st.Summary.TotalBytes, before.Summary.TotalBytes + 2 * 172u);
  EXPECT_EQ(st.RTPPackets, before.RTPPackets + 2);

  // Its slot is free: stream 3 is tracked from its next packet on.
  FeedFrom(*c, 3, 950, 10, kT0 + seconds(6));
  st = c->GetStats();
  ASSERT_EQ(st.Sessions.size(), 2u);
  ASSERT_NE(Row(st, 3), nullptr);
  EXPECT_EQ(Row(st, 3)->FirstSeen, kT0 + seconds(6));

  // Stream 1 comes back: a new stream, counted from its own start.
  FeedFrom(*c, 2, 602, 1, kT0 + seconds(20));
  EXPECT_EQ(c->RetireSilent(), 1u);  // stream 3, silent since 6.2 s
  FeedFrom(*c, 1, 150, 10, kT0 + seconds(20));
  st = c->GetStats();
  ASSERT_NE(Row(st, 1), nullptr);
  EXPECT_EQ(Row(st, 1)->PacketsReceived, 10u);
  EXPECT_EQ(Row(st, 1)->FirstSeen, kT0 + seconds(20));

  // The ended list keeps the two most recent and counts the older ones.
  FeedFrom(*c, 1, 160, 1, kT0 + seconds(40));
  EXPECT_EQ(c->RetireSilent(), 1u);  // stream 2, silent since 20 s
  st = c->GetStats();
  ASSERT_EQ(st.EndedStreams.size(), 2u);
  EXPECT_EQ(st.EndedStreams[0].SSRC, 3u);
  EXPECT_EQ(st.EndedStreams[1].SSRC, 2u);
  EXPECT_EQ(st.EndedStreamsOmitted, 1u);
  EXPECT_EQ(st.Ended.Streams, 3u);
  EXPECT_EQ(st.Summary.TotalSSRCs, 4);  // 1, 2, 3 ended; 1 again active
}

// A capture file keeps every stream, whatever the silence.
TEST(StatsCollector, WithoutATimeoutNothingIsRetired) {
  auto c = NewStatsCollector("in.pcap", "pcap");
  FeedFrom(*c, 1, 100, 10, kT0);
  FeedFrom(*c, 2, 100, 10, kT0 + std::chrono::hours(1));
  EXPECT_EQ(c->RetireSilent(), 0u);
  const output::RTPStats st = c->GetStats();
  EXPECT_EQ(st.Sessions.size(), 2u);
  EXPECT_FALSE(st.Retirement);
}

}  // namespace
}  // namespace kvor::analyze
