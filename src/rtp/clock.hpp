// The RTP clock of a stream: the rules every command that needs one follows.
//
// A payload type's clock comes, in this order, from
//   1. the rate the user set for it (--clock-rate PT=HZ);
//   2. for a type below 96, the static payload-type table (guessClockRate);
//   3. for a dynamic type (96 to 127), the stream itself: the RTP timestamp
//      advance against the arrival time over its first packets
//      (ClockEstimator), snapped to the nearest common rate.
// What cannot be measured (one packet, timestamps that do not advance) falls
// back to the table's value for the type.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/time.hpp"
#include "rtp/payload_types.hpp"

namespace kvor::rtp {

// The RTP clock rate assumed for a payload type: the static audio rates of
// RFC 3551, 90000 Hz for everything else.
uint32_t guessClockRate(uint8_t payloadType);

// Rates set by the user, by payload type; 0 = not set.
using ClockRates = std::array<uint32_t, 128>;

// The range of a rate the user may set, in Hz.
inline constexpr uint32_t kMinClockRate = 1;
inline constexpr uint32_t kMaxClockRate = 10'000'000;

// The rates a measured clock snaps to.
inline constexpr std::array<uint32_t, 10> kCommonClockRates = {8000,  11025, 12000, 16000, 22050,
                                                               24000, 32000, 44100, 48000, 90000};

// The clock of pt that needs no measuring: the rate the user set (rates may
// be null), else the table's for a static type; 0 for a dynamic type without
// a set rate, whose clock is measured from the stream.
uint32_t FixedClockRate(uint8_t pt, const ClockRates* rates);

// The common rate nearest to a measured one, by ratio: between two
// neighbours the boundary is their geometric mean (46008 Hz between 44100
// and 48000). 0 for a rate that is not positive.
uint32_t SnapClockRate(double hz);

// Measures the clock of one payload type of one stream from its packets'
// RTP timestamps and arrival times: the slope of a least-squares line through
// (arrival, timestamp), snapped with SnapClockRate. Timestamps may wrap.
class ClockEstimator {
 public:
  // Arrival span after which the measurement is taken as settled.
  static constexpr core::Duration kSettleSpan = std::chrono::seconds(2);
  // Packets after which it is settled whatever the span (bounds what a
  // caller holding the packets keeps).
  static constexpr size_t kSettlePackets = 1024;

  void Add(uint32_t timestamp, core::TimePoint arrival);
  void Reset() { *this = ClockEstimator{}; }

  size_t Samples() const { return n_; }
  // True once the samples span kSettleSpan or number kSettlePackets.
  bool Settled() const;
  // The measured rate, snapped; 0 when nothing can be measured yet (fewer
  // than two packets, no arrival span, or timestamps that do not advance).
  uint32_t Rate() const;

 private:
  size_t n_ = 0;
  core::TimePoint first_{};
  core::Duration span_{0};
  uint32_t lastTs_ = 0;
  int64_t unwrapped_ = 0;  // timestamp units since the first sample
  // Sums over (x seconds since the first sample, y timestamp units since it).
  double sx_ = 0, sy_ = 0, sxx_ = 0, sxy_ = 0;
};

// The clock of one payload type of one stream under the rules above, for a
// caller that sees the stream's packets one at a time (the analysis, pacing
// by RTP timestamp):
//
//   StreamClock clock(pt, rates);
//   for each packet of type pt:
//     if (clock.Rate() == 0 && !clock.Add(ts, arrival)) { hold the packet; continue; }
//     ... clock.Rate() is the rate from here on (and of the held packets) ...
class StreamClock {
 public:
  StreamClock() = default;
  StreamClock(uint8_t pt, const ClockRates* rates) : pt_(pt), rate_(FixedClockRate(pt, rates)) {}

  uint8_t PayloadType() const { return pt_; }
  // The decided rate: fixed by the user or the table, or measured and
  // settled; 0 while it is being measured.
  uint32_t Rate() const { return rate_; }
  // Feeds a packet while the rate is measured; true once the rate is decided
  // (at once when it was fixed).
  bool Add(uint32_t timestamp, core::TimePoint arrival);
  // The rate to use now: the decided one, else the measurement so far, else
  // the table's value for the type.
  uint32_t Provisional() const;

 private:
  uint8_t pt_ = 0;
  uint32_t rate_ = 0;
  ClockEstimator estimator_;
};

}  // namespace kvor::rtp
