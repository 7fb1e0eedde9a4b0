// The RTP clock of a stream's payload type: where it comes from, and its
// measurement when nothing names it.
//
// A payload type's clock comes, in this order, from
//   1. the rate the user set for it (--clock-rate PT=HZ): ClockSource::Flag;
//   2. the rate the signalling gave for it on the stream's destination (a
//      clock hint, from the session description of the call): SDP;
//   3. for a statically assigned type, the RFC 3551 table: Table;
//   4. otherwise the stream itself (ClockEstimator): Measured, or Unknown
//      when its packets cannot tell the common rates apart.
// No guess stands in for a clock nothing names: a stream whose clock is
// unknown has no jitter.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

#include "core/time.hpp"
#include "core/udp_addr.hpp"
#include "rtp/clock.hpp"
#include "rtp/payload_types.hpp"

namespace kvor::analyze {

// What the signalling said about one payload type on one destination: its
// clock rate (0: not said) and what it carries.
struct ClockHint {
  uint32_t Rate = 0;
  rtp::PayloadKind Kind = rtp::PayloadKind::Media;
};

// A clock rate and where it came from.
struct ClockChoice {
  uint32_t Rate = 0;
  rtp::ClockSource Source = rtp::ClockSource::Unknown;
};

// The payload types the user and the signalling described: what every
// stream of a tracker consults when it picks a clock or sorts a packet.
class PayloadPlan {
 public:
  void SetRates(const rtp::ClockRates& rates) { rates_ = rates; }
  // The signalling's word on pt for the streams sent to dest; a later hint
  // for the same pair replaces it.
  void SetHint(const core::StreamDest& dest, uint8_t pt, ClockHint hint);

  // The clock of pt on dest that needs no measuring: the user's, else the
  // signalling's, else the static table's; {0, Measured} for a type whose
  // clock the stream must show.
  ClockChoice FixedClock(const core::StreamDest& dest, uint8_t pt) const;
  // What pt carries on dest: as the user or the signalling named it, else
  // comfort noise for the static CN type, else media.
  rtp::PayloadKind KindOf(const core::StreamDest& dest, uint8_t pt) const;

 private:
  using HintKey = std::tuple<uint64_t, uint64_t, uint16_t, uint8_t, uint8_t>;
  static HintKey key(const core::StreamDest& dest, uint8_t pt) {
    return {dest.High, dest.Low, dest.Port, dest.IPLen, pt};
  }
  const ClockHint* hint(const core::StreamDest& dest, uint8_t pt) const;

  rtp::ClockRates rates_;
  std::map<HintKey, ClockHint> hints_;
};

// Measures the clock of one payload type of one stream from its packets'
// RTP timestamps and arrival times. Timestamps may wrap. Two ways can tell:
//   - the slope of a least-squares line of arrival time on timestamp, when
//     it lies within 5 % of a common rate and stays nearer to that rate than
//     to any other however the arrivals' spread around the line (between
//     its 5th and 95th percentile) might tilt it over the samples' span;
//   - a timestamp step that is the same on every packet together with a
//     steady packet interval: most of the arrival intervals within 3 % of
//     step / rate for one common rate (960 units every 20 ms is 48000 Hz),
//     which a short stream shows long before its slope settles.
// Timestamps that never advance tell nothing.
class ClockEstimator {
 public:
  // Arrival span after which the measurement may be taken as settled.
  static constexpr core::Duration kSettleSpan = std::chrono::seconds(2);
  // Packets after which it is settled whatever the span (bounds what a
  // caller holding the packets keeps).
  static constexpr size_t kSettlePackets = 1024;

  void Add(uint32_t timestamp, core::TimePoint arrival);

  size_t Samples() const { return samples_.size(); }
  // True once the samples span kSettleSpan or number kSettlePackets.
  bool Settled() const { return span_ >= kSettleSpan || samples_.size() >= kSettlePackets; }
  // The measured rate, snapped to a common one; 0 while the samples cannot
  // tell which.
  uint32_t Rate() const;

 private:
  uint32_t slopeRate() const;
  uint32_t stepRate() const;

  // Each sample as timestamp units and arrival nanoseconds since the first.
  struct Sample {
    int64_t Units;
    int64_t Ns;
  };
  std::vector<Sample> samples_;
  core::TimePoint first_{};
  core::TimePoint last_{};
  core::Duration span_{0};
  uint32_t lastTs_ = 0;
  int64_t unwrapped_ = 0;  // timestamp units since the first sample
  // The step of every packet so far, while they are all the same and
  // positive, and the arrival intervals that voted for each common rate.
  int32_t step_ = 0;
  bool sameStep_ = true;
  std::array<uint16_t, rtp::kCommonClockRates.size()> votes_{};
};

// The clock of one payload type of one stream, for a caller that sees the
// stream's packets one at a time (the accounting):
//
//   StreamClock clock(pt, plan.FixedClock(dest, pt));
//   for each packet of type pt:
//     if (!clock.Decided() && !clock.Add(ts, arrival)) { hold the packet; continue; }
//     ... clock.Rate() is the rate from here on (and of the held packets); 0: unknown ...
//
// A measurement is decided once settled and telling; one that has not told
// by kSettlePackets packets gives up: the clock is unknown.
class StreamClock {
 public:
  // No payload type: decided, unknown.
  StreamClock() = default;
  // A clock fixed at choice.Rate, or one to measure when it is 0.
  StreamClock(uint8_t pt, ClockChoice choice);

  uint8_t PayloadType() const { return pt_; }
  bool Decided() const { return decided_; }
  // The decided rate; 0 while measuring or when unknown.
  uint32_t Rate() const { return rate_; }
  rtp::ClockSource Source() const { return source_; }
  // Feeds a packet while the clock is measured; true once it is decided.
  bool Add(uint32_t timestamp, core::TimePoint arrival);
  // The clock to use now: the decided one, else the measurement so far
  // (Measured), else {0, Unknown}.
  ClockChoice Provisional() const;

 private:
  // Packets between two looks at a settled measurement that has not told.
  static constexpr size_t kRecheck = 32;

  uint8_t pt_ = 0;
  bool decided_ = true;
  bool checked_ = false;  // looked at since it settled
  uint32_t rate_ = 0;
  rtp::ClockSource source_ = rtp::ClockSource::Unknown;
  ClockEstimator estimator_;
};

}  // namespace kvor::analyze
