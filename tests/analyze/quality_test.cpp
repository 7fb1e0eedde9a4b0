#include "analyze/quality.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kvor::analyze {
namespace {

// The MOS polynomial of G.107, written out again for the expected values.
double mos(double r) { return 1 + 0.035 * r + r * (r - 60) * (100 - r) * 7e-6; }

// Expected figures computed by hand from the E-model with literal numbers:
// R = 93.2 - Id - Ie_eff, Ie_eff = Ie + (95 - Ie) Ppl / (Ppl / BurstR + Bpl),
// with Ie and Bpl as G.113 Appendix I plans them (G.711: 0 and 25.1 with
// concealment; G.729A: 11 and 19.0; GSM full rate: Ie 20).
TEST(RateVoice, WorkedFigures) {
  struct Case {
    const char* name;
    std::string codec;
    double ppl, burstR, delayMs;
    double wantR;
  };
  const std::vector<Case> cases = {
      // G.107: every parameter at its default gives R = 93.2, MOS 4.41.
      {"G.711 without loss", "PCMU", 0, 1, 0, 93.2},
      {"G.711 1% random loss", "PCMA", 1, 1, 0, 93.2 - 95.0 * 1 / (1 + 25.1)},
      {"G.711 5% loss in bursts (BurstR 2)", "PCMU", 5, 2, 0, 93.2 - 95.0 * 5 / (2.5 + 25.1)},
      {"G.729 without loss", "G729", 0, 1, 0, 93.2 - 11},
      {"G.729 2% random loss", "G729", 2, 1, 0, 93.2 - (11 + 84.0 * 2 / (2 + 19.0))},  // Ie_eff 19
      {"G.729 5% random loss", "g729", 5, 1, 0, 93.2 - (11 + 84.0 * 5 / (5 + 19.0))},  // Ie_eff 28.5
      {"GSM without loss", "GSM", 0, 1, 0, 93.2 - 20},
      {"G.711 150 ms one way", "PCMU", 0, 1, 150, 93.2 - 0.024 * 150},
      {"G.711 200 ms one way", "PCMU", 0, 1, 200, 93.2 - (0.024 * 200 + 0.11 * (200 - 177.3))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto codec = LookupCodecImpairment(c.codec);
    ASSERT_TRUE(codec);
    const VoiceQuality q = RateVoice(*codec, c.ppl, c.burstR, c.delayMs);
    EXPECT_NEAR(q.R, c.wantR, 1e-9);
    EXPECT_NEAR(q.MOS, mos(c.wantR), 1e-9);
  }
  const VoiceQuality clean = RateVoice(*LookupCodecImpairment("PCMU"), 0, 1);
  EXPECT_NEAR(clean.MOS, 4.41, 0.005);
}

TEST(RateVoice, EndsOfTheScale) {
  // Ie_eff = 95 * 80 / (80 / 8 + 25.1) = 216.5: R below 0 is rated 0, MOS 1.
  const VoiceQuality q = RateVoice(*LookupCodecImpairment("PCMA"), 80, 8);
  EXPECT_EQ(q.R, 0);
  EXPECT_EQ(q.MOS, 1);
  EXPECT_EQ(MOSFromR(-5), 1);
  EXPECT_EQ(MOSFromR(3), 1);  // the polynomial dips below 1 there
  EXPECT_EQ(MOSFromR(100), 4.5);
  EXPECT_EQ(MOSFromR(120), 4.5);
  EXPECT_EQ(DelayImpairment(0), 0);
  EXPECT_EQ(DelayImpairment(-10), 0);
}

TEST(LookupCodecImpairment, NamesWithAndWithoutValues) {
  for (const char* name : {"PCMU", "pcma", "G722", "G729", "GSM", "iLBC", "OPUS", "G723"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(LookupCodecImpairment(name));
  }
  for (const char* name : {"telephone-event", "CN", "H264", "VP8", "", "PCM"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(LookupCodecImpairment(name));
  }
}

// A stream of 20 ms packets at 8000 Hz: packet i (sequence first + i) is sent
// at i x 20 ms; fate(i) gives its extra delay in ms, or a negative value for
// a packet that never arrives. Packets are fed in arrival order.
LossFigures run(uint64_t count, const std::function<double(uint64_t)>& fate, uint64_t first = 1000,
                uint32_t firstTimestamp = 0, core::Duration buffer = kDefaultJitterBuffer) {
  struct Arrival {
    double at;
    uint64_t seq;
    uint32_t ts;
  };
  std::vector<Arrival> arrivals;
  for (uint64_t i = 0; i < count; ++i) {
    const double extra = fate(i);
    if (extra < 0) continue;
    arrivals.push_back(
        {static_cast<double>(i) * 20 + extra, first + i, firstTimestamp + static_cast<uint32_t>(i * 160)});
  }
  std::stable_sort(arrivals.begin(), arrivals.end(),
                   [](const Arrival& a, const Arrival& b) { return a.at < b.at; });
  LossAccumulator acc(buffer);
  const core::TimePoint t0 = core::FromUnix(1'700'000'000, 0);
  for (const Arrival& a : arrivals) {
    acc.Add(a.seq, t0 + std::chrono::microseconds(static_cast<int64_t>(a.at * 1000)), a.ts, 8000);
  }
  return acc.Figures();
}

TEST(LossAccumulator, CleanStream) {
  // Jitter within the buffer, and the RTP timestamp wrapping on the way.
  const LossFigures f = run(
      500, [](uint64_t i) { return static_cast<double>(i % 7) * 8; }, 65000, 0xFFFF0000u);
  EXPECT_EQ(f.Expected, 500u);
  EXPECT_EQ(f.Lost, 0u);
  EXPECT_EQ(f.Late, 0u);
  EXPECT_EQ(f.LossPercent(), 0);
  EXPECT_EQ(f.BurstRatio, 1);
  EXPECT_EQ(f.Bursts, 0u);
  EXPECT_EQ(f.GapDensity, 0);
}

TEST(LossAccumulator, IsolatedLossesStayInTheGap) {
  // One packet in 50 missing: random-looking, never two within Gmin.
  const LossFigures f = run(1000, [](uint64_t i) { return i % 50 == 25 ? -1.0 : 0.0; });
  EXPECT_EQ(f.Expected, 1000u);
  EXPECT_EQ(f.Lost, 20u);
  EXPECT_DOUBLE_EQ(f.LossPercent(), 2.0);
  // p = 20/979 and q = 1: 1/(p+q) < 1 is rated as random.
  EXPECT_EQ(f.BurstRatio, 1);
  EXPECT_EQ(f.Bursts, 0u);
  EXPECT_DOUBLE_EQ(f.GapDensity, 20.0 / 1000);
  EXPECT_EQ(f.BurstDensity, 0);
}

TEST(LossAccumulator, BurstsOfFour) {
  // Packets 50..53 of every hundred missing.
  const LossFigures f = run(1000, [](uint64_t i) { return i % 100 >= 50 && i % 100 < 54 ? -1.0 : 0.0; });
  EXPECT_EQ(f.Lost, 40u);
  // 999 transitions: 10 received->lost, 10 lost->received, 30 lost->lost,
  // 949 received->received.
  const double p = 10.0 / (949 + 10);
  const double q = 10.0 / (10 + 30);
  EXPECT_DOUBLE_EQ(f.BurstRatio, 1 / (p + q));
  EXPECT_EQ(f.Bursts, 10u);
  EXPECT_DOUBLE_EQ(f.BurstDensity, 1.0);
  EXPECT_EQ(f.GapDensity, 0);
}

TEST(LossAccumulator, LossesCloserThanGminJoinOneBurst) {
  // Two losses 10 packets apart (fewer than 16 arrived between): one burst
  // of 12 packets, 2 of them lost.
  const LossFigures f = run(200, [](uint64_t i) { return i == 100 || i == 111 ? -1.0 : 0.0; });
  EXPECT_EQ(f.Bursts, 1u);
  EXPECT_DOUBLE_EQ(f.BurstDensity, 2.0 / 12);
  EXPECT_EQ(f.GapDensity, 0);
}

TEST(LossAccumulator, LateAndReordered) {
  // Packet 100 arrives 100 ms late (behind four others): past a 60 ms
  // buffer, discarded. Packet 200 arrives 30 ms late, behind one other:
  // reordered but in time.
  auto fate = [](uint64_t i) { return i == 100 ? 100.0 : i == 200 ? 30.0 : 0.0; };
  const LossFigures f = run(400, fate);
  EXPECT_EQ(f.Lost, 0u);
  EXPECT_EQ(f.Late, 1u);
  EXPECT_DOUBLE_EQ(f.LossPercent(), 100.0 / 400);

  // With a 120 ms buffer nothing is late.
  EXPECT_EQ(run(400, fate, 1000, 0, std::chrono::milliseconds(120)).Late, 0u);

  LossAccumulator acc;
  const core::TimePoint t0 = core::FromUnix(1'700'000'000, 0);
  for (uint32_t i = 0; i < 10; ++i) acc.Add(i, t0 + std::chrono::milliseconds(20 * i), 160 * i, 8000);
  acc.Add(5, t0 + std::chrono::milliseconds(200), 800, 8000);
  EXPECT_EQ(acc.Figures().Duplicates, 1u);
  EXPECT_EQ(acc.Figures().Late, 0u);
}

TEST(LossAccumulator, LongOutageAndEarlierFirstNumber) {
  LossAccumulator acc;
  const core::TimePoint t0 = core::FromUnix(1'700'000'000, 0);
  auto add = [&](uint64_t seq) {
    acc.Add(seq, t0 + std::chrono::milliseconds(20 * static_cast<int64_t>(seq)),
            static_cast<uint32_t>(160 * seq), 8000);
  };
  add(10);
  add(9);  // the stream began one number earlier
  for (uint64_t s = 11; s < 100; ++s) add(s);
  for (uint64_t s = 600; s < 700; ++s) add(s);  // 500 numbers never came
  const LossFigures f = acc.Figures();
  EXPECT_EQ(f.Expected, 691u);
  EXPECT_EQ(f.Lost, 500u);
  EXPECT_EQ(f.Late, 0u);  // a silence, not a late stream
  EXPECT_EQ(f.Bursts, 1u);
  // One run of 500: p = 1/190 (of 190 steps from a received packet, one
  // into the run), q = 1/500.
  EXPECT_DOUBLE_EQ(f.BurstRatio, 1 / (1.0 / 190 + 1.0 / 500));
}

}  // namespace
}  // namespace kvor::analyze
