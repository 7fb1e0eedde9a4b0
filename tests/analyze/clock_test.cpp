#include "analyze/clock.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kvor::analyze {
namespace {

using rtp::ClockSource;
using rtp::PayloadKind;

const core::TimePoint kStart = core::FromUnix(1'700'000'000, 0);
core::TimePoint at(double ms) { return kStart + core::Duration(static_cast<int64_t>(ms * 1e6)); }

const core::StreamDest kDest = core::DestKey(core::UDPAddr::V4(10, 0, 0, 2, 5004));
const core::StreamDest kOther = core::DestKey(core::UDPAddr::V4(10, 0, 0, 3, 5004));

// The user's word first, then the signalling's for that destination, then
// the static table; every other type is measured.
TEST(PayloadPlan, FlagThenSignallingThenTableThenMeasured) {
  PayloadPlan plan;
  rtp::ClockRates rates;
  rates.Rate[0] = 16000;
  rates.Rate[101] = 8000;
  rates.Kind[101] = PayloadKind::Event;
  plan.SetRates(rates);
  plan.SetHint(kDest, 96, {48000, PayloadKind::Media});
  plan.SetHint(kDest, 0, {8000, PayloadKind::Media});
  plan.SetHint(kDest, 8, {16000, PayloadKind::Media});
  plan.SetHint(kDest, 100, {8000, PayloadKind::Event});
  plan.SetHint(kDest, 97, {0, PayloadKind::ComfortNoise});  // a kind without a rate

  struct Case {
    const char* name;
    core::StreamDest dest;
    uint8_t pt;
    uint32_t rate;
    ClockSource source;
    PayloadKind kind;
  } cases[] = {
      {"the flag wins over the signalling", kDest, 0, 16000, ClockSource::Flag, PayloadKind::Media},
      {"the signalling wins over the table", kDest, 8, 16000, ClockSource::SDP, PayloadKind::Media},
      {"a hint for another destination does not count", kOther, 8, 8000, ClockSource::Table,
       PayloadKind::Media},
      {"dynamic with a hint", kDest, 96, 48000, ClockSource::SDP, PayloadKind::Media},
      {"dynamic without one: measured", kOther, 96, 0, ClockSource::Measured, PayloadKind::Media},
      {"the flag names events", kOther, 101, 8000, ClockSource::Flag, PayloadKind::Event},
      {"the signalling names events", kDest, 100, 8000, ClockSource::SDP, PayloadKind::Event},
      {"a kind without a rate", kDest, 97, 0, ClockSource::Measured, PayloadKind::ComfortNoise},
      {"static comfort noise", kOther, 13, 8000, ClockSource::Table, PayloadKind::ComfortNoise},
      {"unassigned static range: measured", kOther, 35, 0, ClockSource::Measured, PayloadKind::Media},
      {"a video type of the table", kOther, 34, 90000, ClockSource::Table, PayloadKind::Media},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ClockChoice got = plan.FixedClock(c.dest, c.pt);
    EXPECT_EQ(got.Rate, c.rate);
    EXPECT_EQ(got.Source, c.source);
    EXPECT_EQ(plan.KindOf(c.dest, c.pt), c.kind);
  }
  // A later hint for the same pair replaces the earlier one.
  plan.SetHint(kDest, 96, {16000, PayloadKind::Media});
  EXPECT_EQ(plan.FixedClock(kDest, 96).Rate, 16000u);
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
  for (int i = 0; i < 100; ++i) still.Add(5, at(20.0 * i));
  EXPECT_EQ(still.Rate(), 0u);  // timestamps that do not advance

  ClockEstimator video;  // 90 kHz, 1 ms apart: settled by count before 2 s
  for (size_t i = 0; i < ClockEstimator::kSettlePackets; ++i) {
    EXPECT_FALSE(video.Settled());
    video.Add(static_cast<uint32_t>(90 * i), at(static_cast<double>(i)));
  }
  EXPECT_TRUE(video.Settled());
  EXPECT_EQ(video.Rate(), 90000u);
}

// Arrival times (ms) of real short streams whose timestamps step by 960 on
// every packet (ndpi/rtp.pcapng).
struct ShortStream {
  const char* name;
  std::vector<double> arrivalsMs;
  uint32_t want;
};

// The Opus stream's 29 packets come in bursts and stalls, 0.73 s for 0.58 s
// of media: its slope says 36,700 Hz, near no common rate, but most of its
// intervals are 20 ms, and 960 every 20 ms is 48000 Hz. Six or seven
// packets 4 to 36 ms apart tell 44100 from 48000 by neither way.
TEST(ClockEstimator, SteadyStepAndIntervalPinTheRateOfAShortStream) {
  const ShortStream streams[] = {
      {"Opus, PT 111",
       {0,       0,       0,       0,       11.805,  31.851,  51.857,  81.870,  91.871,  111.787,
        191.845, 227.901, 318.851, 318.851, 401.906, 411.846, 501.897, 521.817, 531.885, 551.825,
        571.858, 689.862, 689.862, 689.872, 689.872, 689.917, 689.917, 711.848, 731.841},
       48000},
      {"Opus on the second interface of ndpi/stun_google_meet.pcapng: the slope tells",
       {0, 10.485, 30.054, 51.092, 70.183, 91.104, 111.257, 130.601, 150.169, 171.535, 190.565},
       48000},
      {"PT 120 one way", {0, 17.586, 41.445, 59.340, 95.829, 100.466, 118.323}, 0},
      {"PT 120 the other way", {0, 18.418, 45.271, 75.535, 75.719, 92.800}, 0},
  };
  for (const ShortStream& s : streams) {
    SCOPED_TRACE(s.name);
    ClockEstimator e;
    uint32_t ts = 508637695;
    for (double ms : s.arrivalsMs) {
      e.Add(ts, at(ms));
      ts += 960;
    }
    EXPECT_EQ(e.Rate(), s.want);
  }
  // The same Opus arrivals with one step of another size: no steady step,
  // and the slope alone cannot tell.
  ClockEstimator uneven;
  uint32_t ts = 0;
  for (size_t i = 0; i < streams[0].arrivalsMs.size(); ++i) {
    uneven.Add(ts, at(streams[0].arrivalsMs[i]));
    ts += i == 10 ? 1920 : 960;
  }
  EXPECT_EQ(uneven.Rate(), 0u);
}

TEST(StreamClock, FixedAtOnceDecidedWhenSettledOrUnknown) {
  StreamClock fixed(8, {8000, ClockSource::Table});
  EXPECT_TRUE(fixed.Decided());
  EXPECT_EQ(fixed.Rate(), 8000u);
  EXPECT_EQ(fixed.Source(), ClockSource::Table);
  EXPECT_TRUE(fixed.Add(0, at(0)));

  StreamClock measured(96, {0, ClockSource::Measured});
  EXPECT_FALSE(measured.Decided());
  EXPECT_EQ(measured.Provisional().Source, ClockSource::Unknown);  // nothing measured yet
  bool decided = false;
  for (int i = 0; i <= 100 && !decided; ++i) {
    decided = measured.Add(static_cast<uint32_t>(320 * i), at(20.0 * i));
    if (i == 9) {
      EXPECT_EQ(measured.Provisional().Rate, 16000u);
      EXPECT_EQ(measured.Provisional().Source, ClockSource::Measured);
    }
  }
  EXPECT_TRUE(decided);
  EXPECT_EQ(measured.Rate(), 16000u);
  EXPECT_EQ(measured.Source(), ClockSource::Measured);
  EXPECT_EQ(measured.PayloadType(), 96);

  // Timestamps that never advance (events on an SSRC of their own): no
  // answer after two seconds; given up, unknown, once the packets the
  // caller may hold are used up.
  StreamClock still(101, {0, ClockSource::Measured});
  size_t fed = 0;
  while (!still.Add(1000, at(20.0 * static_cast<double>(fed)))) ++fed;
  EXPECT_EQ(fed + 1, ClockEstimator::kSettlePackets);
  EXPECT_TRUE(still.Decided());
  EXPECT_EQ(still.Rate(), 0u);
  EXPECT_EQ(still.Source(), ClockSource::Unknown);
  EXPECT_EQ(still.Provisional().Source, ClockSource::Unknown);

  StreamClock none;  // no payload type
  EXPECT_TRUE(none.Decided());
  EXPECT_EQ(none.Provisional().Rate, 0u);
  EXPECT_EQ(none.Provisional().Source, ClockSource::Unknown);
}

}  // namespace
}  // namespace kvor::analyze
