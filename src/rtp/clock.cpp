/*
 * Decides the RTP clock rate of a payload type: a rate the user set, else the static table, else a
 * measurement from the stream's own packets. ClockEstimator keeps running least-squares sums over
 * (seconds since the first arrival, timestamp units since the first timestamp), and Rate turns
 * them into a slope snapped to a common rate. StreamClock feeds its estimator until it settles,
 * then freezes the provisional rate and resets the estimator, so for a dynamic type Rate stays 0
 * until enough packets have gone through Add.
 */
#include "rtp/clock.hpp"

#include <cmath>
#include <limits>

#include "rtp/payload_types.hpp"

namespace kvor::rtp {

uint32_t guessClockRate(uint8_t payloadType) {
  const auto row = LookupStaticPayloadType(payloadType);
  return row ? row->ClockRate : kVideoClockRate;
}

uint32_t FixedClockRate(uint8_t pt, const ClockRates* rates) {
  if (rates != nullptr && pt < rates->size() && (*rates)[pt] != 0) return (*rates)[pt];
  // A dynamic type without a user rate gives 0 so that the caller measures it; a value of 128 or
  // more falls through to the table.
  if (pt >= kFirstDynamicPayloadType && pt < 128) return 0;
  return guessClockRate(pt);
}

uint32_t SnapClockRate(double hz) {
  // Written as a negated comparison so that NaN also gives 0.
  if (!(hz > 0)) return 0;
  uint32_t best = kCommonClockRates[0];
  double bestDistance = std::numeric_limits<double>::infinity();
  for (uint32_t rate : kCommonClockRates) {
    // Distance by log ratio: 46000 Hz is 0.0422 from 44100 and 0.0426 from 48000, so it snaps to
    // 44100.
    const double d = std::fabs(std::log(hz / rate));
    if (d < bestDistance) {
      bestDistance = d;
      best = rate;
    }
  }
  return best;
}

void ClockEstimator::Add(uint32_t timestamp, core::TimePoint arrival) {
  if (n_ == 0) {
    first_ = arrival;
    lastTs_ = timestamp;
  }
  // Timestamp spacing as a signed 32-bit value, so the timestamp may wrap.
  unwrapped_ += static_cast<int32_t>(timestamp - lastTs_);
  lastTs_ = timestamp;
  const core::Duration since = arrival - first_;
  if (since > span_) span_ = since;
  const double x = core::Seconds(since);
  const auto y = static_cast<double>(unwrapped_);
  ++n_;
  sx_ += x;
  sy_ += y;
  sxx_ += x * x;
  sxy_ += x * y;
}

bool ClockEstimator::Settled() const { return span_ >= kSettleSpan || n_ >= kSettlePackets; }

uint32_t ClockEstimator::Rate() const {
  if (n_ < 2) return 0;
  const auto n = static_cast<double>(n_);
  const double varX = sxx_ - sx_ * sx_ / n;
  if (!(varX > 0)) return 0;
  // Two packets 0.02 s apart with timestamps 960 apart give varX 0.0002 and numerator 9.6, a slope
  // of 48000; timestamps that never advance give slope 0 and thus rate 0.
  const double slope = (sxy_ - sx_ * sy_ / n) / varX;  // timestamp units per second
  return SnapClockRate(slope);
}

bool StreamClock::Add(uint32_t timestamp, core::TimePoint arrival) {
  if (rate_ != 0) return true;
  estimator_.Add(timestamp, arrival);
  if (!estimator_.Settled()) return false;
  // The frozen rate is the measurement if one exists, else the table's value.
  rate_ = Provisional();
  estimator_.Reset();
  return true;
}

uint32_t StreamClock::Provisional() const {
  if (rate_ != 0) return rate_;
  if (uint32_t measured = estimator_.Rate(); measured != 0) return measured;
  return guessClockRate(pt_);
}

}  // namespace kvor::rtp
