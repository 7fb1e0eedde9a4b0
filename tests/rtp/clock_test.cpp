#include "rtp/clock.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace kvor::rtp {
namespace {

const core::TimePoint kStart = core::FromUnix(1'700'000'000, 0);
core::TimePoint at(double ms) { return kStart + core::Duration(static_cast<int64_t>(ms * 1e6)); }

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

TEST(ClockRules, UserRateThenStaticTableThenMeasured) {
  ClockRates rates{};
  rates[0] = 16000;
  rates[101] = 8000;
  EXPECT_EQ(FixedClockRate(0, &rates), 16000u);
  EXPECT_EQ(FixedClockRate(8, &rates), 8000u);
  EXPECT_EQ(FixedClockRate(34, &rates), 90000u);
  EXPECT_EQ(FixedClockRate(101, &rates), 8000u);
  EXPECT_EQ(FixedClockRate(96, &rates), 0u);  // measured
  EXPECT_EQ(FixedClockRate(127, nullptr), 0u);
  EXPECT_EQ(FixedClockRate(0, nullptr), 8000u);
}

TEST(ClockEstimator, MeasuresAcrossATimestampWrapAndSettlesAfterTwoSeconds) {
  ClockEstimator e;
  uint32_t ts = 0xFFFF0000u;  // wraps after about 1.4 s at 48 kHz
  for (int i = 0; i < 100; ++i) {
    EXPECT_FALSE(e.Settled()) << i;
    // 20 ms apart, arriving up to 5 ms late.
    e.Add(ts, at(20.0 * i + (i * 37 % 6)));
    ts += 960;
  }
  EXPECT_FALSE(e.Settled());  // 1.98 s
  EXPECT_EQ(e.Rate(), 48000u);
  e.Add(ts, at(2000));
  EXPECT_TRUE(e.Settled());
  EXPECT_EQ(e.Rate(), 48000u);
}

TEST(ClockEstimator, SettlesAfterEnoughPacketsAndMeasuresNothingFromNothing) {
  ClockEstimator e;
  EXPECT_EQ(e.Rate(), 0u);
  e.Add(0, at(0));
  EXPECT_EQ(e.Rate(), 0u);  // one packet
  e.Add(160, at(0));
  EXPECT_EQ(e.Rate(), 0u);  // no arrival span
  ClockEstimator still;
  for (int i = 0; i < 10; ++i) still.Add(5, at(20.0 * i));
  EXPECT_EQ(still.Rate(), 0u);  // timestamps that do not advance

  ClockEstimator video;  // 90 kHz, 1 ms apart: settled by count before 2 s
  for (size_t i = 0; i < ClockEstimator::kSettlePackets; ++i) {
    EXPECT_FALSE(video.Settled());
    video.Add(static_cast<uint32_t>(90 * i), at(static_cast<double>(i)));
  }
  EXPECT_TRUE(video.Settled());
  EXPECT_EQ(video.Rate(), 90000u);
}

TEST(StreamClock, FixedAtOnceOrDecidedWhenSettled) {
  StreamClock fixed(8, nullptr);
  EXPECT_EQ(fixed.Rate(), 8000u);
  EXPECT_TRUE(fixed.Add(0, at(0)));

  StreamClock measured(96, nullptr);
  EXPECT_EQ(measured.Rate(), 0u);
  EXPECT_EQ(measured.Provisional(), 90000u);  // nothing measured yet: the table's
  bool decided = false;
  for (int i = 0; i <= 100 && !decided; ++i) {
    decided = measured.Add(static_cast<uint32_t>(320 * i), at(20.0 * i));
    if (i == 5) { EXPECT_EQ(measured.Provisional(), 16000u); }
  }
  EXPECT_TRUE(decided);
  EXPECT_EQ(measured.Rate(), 16000u);
  EXPECT_EQ(measured.PayloadType(), 96);
}

}  // namespace
}  // namespace kvor::rtp
