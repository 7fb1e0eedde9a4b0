/*
 * Checks the human-readable formatters and the aggregation done on an RTPStats snapshot.
 * FormatBytes, FormatNumber and FormatBitrate are probed at their unit switches and at the
 * extremes of their input types. CalcSummary is checked to fill Summary and Anomalies from
 * Sessions alone, and GetExtensionStats to sort header-extension counts and name them. Last, the
 * build values are checked to hold their defaults when nothing has set them.
 */
#include "output/stats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kvor::output {
namespace {

// Below 1024 the count is printed whole in B; above that it gets one decimal, and a value one
// short of the next unit rounds up to 1024.0 of the lower unit. GB is the largest unit, so the
// uint64 maximum is 17179869184.0 GB.
TEST(FormatTest, BytesAtUnitBoundaries) {
  struct Case {
    uint64_t in;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.0 GB"},
      {uint64_t{5} << 40, "5120.0 GB"},
      {std::numeric_limits<uint64_t>::max(), "17179869184.0 GB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(FormatBytes(c.in), c.want);
  }
}

// The maximum uint64 checks that grouping works across all twenty digits without overflow.
TEST(FormatTest, NumberGroupsThousands) {
  struct Case {
    uint64_t in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {99999, "99,999"},
      {100000, "100,000"},
      {1234567, "1,234,567"},
      {std::numeric_limits<uint64_t>::max(), "18,446,744,073,709,551,615"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(FormatNumber(c.in), c.want);
  }
}

// The unit switch tests the raw value and not the rounded one, so 999.6 prints as 1000 kbps while
// 1000 prints as 1.0 Mbps; NaN stays below the switch and prints as nan kbps.
TEST(FormatTest, BitrateSwitchesToMbpsAtThousand) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0 kbps"},         {999.4, "999 kbps"},    {999.6, "1000 kbps"},       {1000, "1.0 Mbps"},
      {1234.56, "1.2 Mbps"}, {250000, "250.0 Mbps"}, {std::nan(""), "nan kbps"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(FormatBitrate(c.in), c.want);
  }
}

// Builds a session row with only the fields that CalcSummary reads for its sums and means.
SSRCStats row(uint64_t packets, uint64_t bytes, int64_t lost, double lossRate, double jitterMs, double kbps) {
  SSRCStats r;
  r.PacketsReceived = packets;
  r.BytesReceived = bytes;
  r.LostPackets = lost;
  r.LossRate = lossRate;
  r.JitterMs = jitterMs;
  r.BitrateKbps = kbps;
  return r;
}

// With no sessions, every summary figure stays zero, even when RTPPackets and TotalPackets are
// set: no mean divides by a zero session count and gives NaN.
TEST(CalcSummaryTest, EmptySnapshotKeepsZeros) {
  RTPStats s;
  s.RTPPackets = 7;  // e.g. packets of sessions not listed: nothing to average
  s.TotalPackets = 9;
  s.CalcSummary();
  EXPECT_EQ(s.Summary.TotalSSRCs, 0);
  EXPECT_EQ(s.Summary.TotalPackets, 0u);
  EXPECT_EQ(s.Summary.AvgLossRate, 0);
  EXPECT_EQ(s.Summary.AvgJitterMs, 0);
  EXPECT_FALSE(std::isnan(s.Summary.AvgLossRate));
  EXPECT_EQ(s.Anomalies.TotalLost, 0);
}

// TotalPackets 1200 differs from the expected 1100, the sum of the two rows' packets, which shows
// the summary does not copy the snapshot's total.
TEST(CalcSummaryTest, PlainMeansAndSums) {
  RTPStats s;
  s.TotalPackets = 1200;  // RTP + RTCP + unknown
  s.RTPPackets = 1100;
  SSRCStats a = row(1000, 160000, 0, 0, 2, 64);
  SSRCStats b = row(100, 20000, 11, 10, 8, 16.5);
  a.DuplicatePackets = 3;
  b.OutOfOrderPackets = 4;
  a.SourceIPChanges = 1;
  b.SourceIPChanges = 1;
  a.PTChanges = 4;
  b.SequenceRestarts = 2;
  s.Sessions = {a, b};
  s.CalcSummary();

  EXPECT_EQ(s.Summary.TotalSSRCs, 2);
  EXPECT_EQ(s.Summary.TotalPackets, 1100u);  // RTP only
  EXPECT_EQ(s.Summary.TotalBytes, 180000u);
  // Each stream counts once whatever its size: (0 + 10) / 2 = 5, though stream a has ten times the
  // packets; jitter likewise gives (2 + 8) / 2, and bitrate is the sum 64 + 16.5.
  EXPECT_DOUBLE_EQ(s.Summary.AvgLossRate, 5);  // unweighted
  EXPECT_DOUBLE_EQ(s.Summary.AvgJitterMs, 5);
  EXPECT_DOUBLE_EQ(s.Summary.TotalBitrateKbps, 80.5);
  EXPECT_EQ(s.Anomalies.TotalLost, 11);
  EXPECT_EQ(s.Anomalies.TotalDuplicates, 3u);
  EXPECT_EQ(s.Anomalies.TotalOutOfOrder, 4u);
  EXPECT_EQ(s.Anomalies.SourceIPChanges, 2);
  EXPECT_EQ(s.Anomalies.PTChanges, 4);
  EXPECT_EQ(s.Anomalies.SequenceRestarts, 2u);
}

TEST(CalcSummaryTest, NegativeLossSumsSigned) {
  // Duplicates make a stream's loss negative; the total keeps the sign.
  RTPStats s;
  s.Sessions = {row(10, 0, -3, 0, 0, 0), row(10, 0, 1, 0, 0, 0)};
  s.CalcSummary();
  EXPECT_EQ(s.Anomalies.TotalLost, -2);
}

// An empty map gives an empty list. Entries are sorted by count descending (50, 20, 10), IDs 3 and
// 1 take catalogue names, and 20, which has none, falls back to ext- and its number.
TEST(ExtensionStatsTest, MostFrequentFirstWithCatalogueNames) {
  RTPStats s;
  EXPECT_TRUE(s.GetExtensionStats().empty());

  s.ExtensionCounts = {{1, 10}, {3, 50}, {20, 20}};
  const std::vector<ExtensionStat> got = s.GetExtensionStats();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].ID, 3);
  EXPECT_EQ(got[0].Name, "abs-send-time");
  EXPECT_EQ(got[0].Count, 50u);
  EXPECT_EQ(got[1].ID, 20);
  EXPECT_EQ(got[1].Name, "ext-20");
  EXPECT_EQ(got[1].Count, 20u);
  EXPECT_EQ(got[2].ID, 1);
  EXPECT_EQ(got[2].Name, "audio-level");
  EXPECT_EQ(got[2].Count, 10u);
}

// The IDs at 0, 15 and 255 have no catalogue names and still sort by count.
TEST(ExtensionStatsTest, UnknownIDsAtBothEnds) {
  RTPStats s;
  s.ExtensionCounts = {{0, 1}, {15, 2}, {255, 3}};
  const std::vector<ExtensionStat> got = s.GetExtensionStats();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Name, "ext-255");
  EXPECT_EQ(got[1].Name, "ext-15");
  EXPECT_EQ(got[2].Name, "ext-0");
}

// The build values keep these defaults until the program's startup code sets them.
TEST(BuildValuesTest, DefaultsUntilMainSetsThem) {
  EXPECT_EQ(Version, "1.0.0");
  EXPECT_EQ(Commit, "unknown");
  EXPECT_EQ(BuildDate, "unknown");
}

}  // namespace
}  // namespace kvor::output
