/*
 * Checks the per-stream time series that SeriesRecorder builds beside a StatsCollector. Feed
 * drives the two in the session's order: Advance to the packet's time, then let the collector
 * process the packet, then hand the recorder the packet along with the collector's row for that
 * stream. Close ends the series and returns it. The tests cover each bucket's own figures, the
 * widening of buckets over long runs, and the cap on how many streams are kept.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "analyze/collector.hpp"
#include "analyze/series_recorder.hpp"
#include "core/time.hpp"
#include "core/udp_addr.hpp"
#include "rtp/header.hpp"
#include "support/rtp_builder.hpp"

namespace kvor::analyze {
namespace {

using testing::RtpBuilder;

const core::UDPAddr kSender = core::UDPAddr::V4(10, 0, 0, 1, 4000);
const core::UDPAddr kDest = core::UDPAddr::V4(10, 0, 0, 2, 5004);
// Starting on a whole second makes bucket i cover exactly second i after the origin.
const core::TimePoint kT0 = core::FromUnix(1'700'000'000, 0);  // a whole second

// Feeds packets the way the analysis session does: the recorder around the collector.
struct Feed {
  StatsCollector collector{"test", "pcap"};
  SeriesRecorder recorder;

  // Every packet is PCMU with a 160-byte payload, so each one is 172 bytes with the 12-byte
  // header.
  void Send(uint32_t ssrc, int seq, uint32_t ts, core::TimePoint at) {
    const auto b =
        RtpBuilder().pt(0).ssrc(ssrc).seq(static_cast<uint16_t>(seq)).ts(ts).payloadSize(160).Build();
    auto p = rtp::ParseRTPPacket(b, at, kSender);
    ASSERT_TRUE(p.has_value());
    p->DestAddr = kDest;
    // Advance comes before the collector sees the packet, so a bucket closes on figures that do
    // not yet include a packet belonging to a later second.
    recorder.Advance(at, collector);
    collector.ProcessRTPPacket(*p);
    // The recorder is given the collector's session row for this SSRC and destination, as it
    // stands after this packet.
    recorder.Packet(*p, kDest, b.size(), collector.Tracker().GetSession(ssrc, kDest));
  }
};

TEST(SeriesRecorder, EachSecondHoldsItsOwnPacketsLossDuplicatesAndGaps) {
  // 50 packets a second for 4 s; 60 and 61 lost (second 1), 120 sent twice
  // (second 2). Lost counts as the report does (expected - received), so the
  // duplicate lowers it by one in its second.
  Feed f;
  const std::set<int> lost = {60, 61};
  for (int i = 0; i < 200; ++i) {
    if (lost.count(i)) continue;
    const auto at = kT0 + std::chrono::milliseconds(20 * i);
    f.Send(0x1234, i, static_cast<uint32_t>(i * 160), at);
    if (i == 120) f.Send(0x1234, i, static_cast<uint32_t>(i * 160), at + std::chrono::milliseconds(1));
  }
  const output::Series& s = f.recorder.Close(f.collector);
  EXPECT_EQ(s.Origin, kT0);
  EXPECT_EQ(s.BucketSeconds, 1);
  ASSERT_EQ(s.Streams.size(), 1u);
  EXPECT_EQ(s.Streams[0].SSRC, 0x1234u);
  const auto& b = s.Streams[0].Buckets;
  ASSERT_EQ(b.size(), 4u);
  struct Want {
    uint64_t packets;
    int64_t lost;
    uint64_t dups;
    double gapMs;
  } want[] = {{50, 0, 0, 20}, {48, 2, 0, 60}, {51, -1, 1, 20}, {50, 0, 0, 20}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(b[i].Packets, want[i].packets);
    EXPECT_EQ(b[i].Bytes, want[i].packets * 172);
    EXPECT_EQ(b[i].Lost, want[i].lost);
    EXPECT_EQ(b[i].Duplicates, want[i].dups);
    EXPECT_TRUE(b[i].HasGap);
    EXPECT_NEAR(b[i].MaxGapMs, want[i].gapMs, 0.001);
    EXPECT_TRUE(b[i].HasJitter);
  }
}

TEST(SeriesRecorder, LongRunsMergeSecondsAndKeepEveryPacket) {
  // One packet every 10 s for 5000 s: past 1800 one-second buckets, so the
  // width doubles twice.
  Feed f;
  // The RTP timestamp steps by 80000 for every 10 s, which is 8000 Hz. The packets span 0 to 4990
  // s: 4991 one-second buckets, or 2496 two-second ones, both above 1800. Four-second buckets give
  // 1248.
  for (int i = 0; i < 500; ++i)
    f.Send(0x77, i, static_cast<uint32_t>(i * 80000), kT0 + std::chrono::seconds(10 * i));
  const output::Series& s = f.recorder.Close(f.collector);
  EXPECT_EQ(s.BucketSeconds, 4);
  ASSERT_EQ(s.Streams.size(), 1u);
  const auto& b = s.Streams[0].Buckets;
  EXPECT_LE(b.size(), SeriesRecorder::kMaxBuckets);
  uint64_t total = 0;
  for (const auto& x : b) total += x.Packets;
  EXPECT_EQ(total, 500u);
  // The last packet, at 4990 s, lands in bucket 4990 / 4 = 1247, so there are 1248 buckets, and it
  // is the only packet in that bucket.
  EXPECT_EQ(b[b.size() - 1].Packets, 1u);  // 4990 s / 4 = bucket 1247
  EXPECT_EQ(b.size(), 1248u);
}

TEST(SeriesRecorder, StreamsPastTheLimitAreLeftOutAndSaidSo) {
  Feed f;
  // kMaxStreams + 1 distinct SSRCs, one packet each, all at the origin; exactly one of them is
  // left out.
  for (uint32_t i = 0; i <= SeriesRecorder::kMaxStreams; ++i) f.Send(0x1000 + i, 1, 0, kT0);
  const output::Series& s = f.recorder.Close(f.collector);
  EXPECT_EQ(s.Streams.size(), SeriesRecorder::kMaxStreams);
  EXPECT_TRUE(s.StreamsLeftOut);
}

}  // namespace
}  // namespace kvor::analyze
