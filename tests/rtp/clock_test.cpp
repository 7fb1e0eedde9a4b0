/*
 * Checks the RTP clock helpers: how a measured rate snaps to a common clock rate, the printable
 * names of clock sources, and how payload encodings and static payload types sort into media,
 * events and comfort noise.
 */
#include "rtp/clock.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace kvor::rtp {
namespace {

// Nearness is by ratio, not by difference: 9300 is 1.16 times 8000 but 11025 is 1.19 times 9300,
// so 8000 wins, while 9500 flips to 11025; zero, negative and NaN rates snap to 0.
TEST(ClockRules, SnapToTheNearestCommonRateByRatio) {
  struct Case {
    double hz;
    uint32_t want;
  } cases[] = {
      {8000, 8000},   {100, 8000},    {9300, 8000},   {9500, 11025},  {11500, 11025},
      {11600, 12000}, {46100, 48000}, {45900, 44100}, {44100, 44100}, {60000, 48000},
      {70000, 90000}, {1e7, 90000},   {0, 0},         {-48000, 0},    {NAN, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(SnapClockRate(c.hz), c.want) << c.hz;
}

TEST(ClockRules, SourceNamesAndEncodingKinds) {
  EXPECT_EQ(ClockSourceName(ClockSource::Flag), "flag");
  EXPECT_EQ(ClockSourceName(ClockSource::Table), "table");
  EXPECT_EQ(ClockSourceName(ClockSource::SDP), "sdp");
  EXPECT_EQ(ClockSourceName(ClockSource::Measured), "measured");
  EXPECT_EQ(ClockSourceName(ClockSource::Unknown), "unknown");
  EXPECT_EQ(PayloadKindOf("telephone-event"), PayloadKind::Event);
  EXPECT_EQ(PayloadKindOf("Telephone-Event"), PayloadKind::Event);
  EXPECT_EQ(PayloadKindOf("CN"), PayloadKind::ComfortNoise);
  EXPECT_EQ(PayloadKindOf("cn"), PayloadKind::ComfortNoise);
  EXPECT_EQ(PayloadKindOf("opus"), PayloadKind::Media);
  EXPECT_EQ(PayloadKindOf(""), PayloadKind::Media);
  EXPECT_EQ(StaticPayloadKind(13), PayloadKind::ComfortNoise);
  EXPECT_EQ(StaticPayloadKind(0), PayloadKind::Media);
}

}  // namespace
}  // namespace kvor::rtp
