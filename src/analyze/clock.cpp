#include "analyze/clock.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace kvor::analyze {

namespace {

// How far (as a ratio, in natural log) one arrival interval may lie from
// step / rate to count as a vote for that common rate. The closest common
// rates (44100 and 48000, 11025 and 12000, 22050 and 24000) are 8.5 % apart.
constexpr double kVoteTolerance = 0.03;
// How far a measured slope may lie from the common rate it is taken for: a
// sender's clock is a common rate give or take a small drift.
constexpr double kSlopeTolerance = 0.05;
// The share of samples on either side left out of the arrivals' spread.
constexpr double kSpreadTrim = 0.05;
// Samples before a slope is trusted at all.
constexpr size_t kMinSlopeSamples = 8;
// Intervals that must vote for the steady step's rate, and the share of
// all votes it must hold (more than half).
constexpr uint16_t kMinVotes = 5;

// The common rate hz is taken for, and how far off it lies (|ln ratio|).
struct Snap {
  uint32_t Rate;
  double Off;
};
Snap snap(double hz) {
  const uint32_t rate = rtp::SnapClockRate(hz);
  if (rate == 0) return {0, INFINITY};
  return {rate, std::fabs(std::log(hz / rate))};
}

size_t commonIndex(uint32_t rate) {
  for (size_t i = 0; i < rtp::kCommonClockRates.size(); ++i)
    if (rtp::kCommonClockRates[i] == rate) return i;
  return 0;
}

}  // namespace

// ---- plan -------------------------------------------------------------------

void PayloadPlan::SetHint(const core::StreamDest& dest, uint8_t pt, ClockHint hint) {
  hints_[key(dest, pt)] = hint;
}

const ClockHint* PayloadPlan::hint(const core::StreamDest& dest, uint8_t pt) const {
  if (hints_.empty()) return nullptr;
  auto it = hints_.find(key(dest, pt));
  return it == hints_.end() ? nullptr : &it->second;
}

ClockChoice PayloadPlan::FixedClock(const core::StreamDest& dest, uint8_t pt) const {
  if (pt < rates_.Rate.size() && rates_.Rate[pt] != 0) return {rates_.Rate[pt], rtp::ClockSource::Flag};
  if (const ClockHint* h = hint(dest, pt); h != nullptr && h->Rate != 0)
    return {h->Rate, rtp::ClockSource::SDP};
  if (const auto row = rtp::LookupStaticPayloadType(pt)) return {row->ClockRate, rtp::ClockSource::Table};
  return {0, rtp::ClockSource::Measured};
}

rtp::PayloadKind PayloadPlan::KindOf(const core::StreamDest& dest, uint8_t pt) const {
  if (pt < rates_.Kind.size() && rates_.Kind[pt] != rtp::PayloadKind::Media) return rates_.Kind[pt];
  if (const ClockHint* h = hint(dest, pt); h != nullptr && h->Kind != rtp::PayloadKind::Media) return h->Kind;
  return rtp::StaticPayloadKind(pt);
}

// ---- estimator --------------------------------------------------------------

void ClockEstimator::Add(uint32_t timestamp, core::TimePoint arrival) {
  if (samples_.empty()) {
    first_ = arrival;
  } else {
    // Timestamp spacing as a signed 32-bit value, so the timestamp may wrap.
    const auto step = static_cast<int32_t>(timestamp - lastTs_);
    unwrapped_ += step;
    if (samples_.size() == 1) step_ = step;
    if (step != step_ || step <= 0) sameStep_ = false;
    const int64_t interval = (arrival - last_).count();
    if (sameStep_ && interval > 0) {
      const Snap s = snap(step * 1e9 / static_cast<double>(interval));
      if (s.Off <= kVoteTolerance) ++votes_[commonIndex(s.Rate)];
    }
  }
  lastTs_ = timestamp;
  last_ = arrival;
  const core::Duration since = arrival - first_;
  if (since > span_) span_ = since;
  samples_.push_back({unwrapped_, since.count()});
}

// Arrival time on timestamp: the timestamps are exact, the arrivals carry
// the network's noise, so the noise is in the fitted variable. How far the
// noise could tilt the line is judged from its spread, not from a standard
// error: network delay comes in runs (a stall, then a burst), far from the
// independent noise a standard error assumes.
uint32_t ClockEstimator::slopeRate() const {
  const size_t n = samples_.size();
  if (n < kMinSlopeSamples) return 0;
  double meanX = 0, meanY = 0;
  int64_t minX = samples_[0].Units, maxX = minX;
  for (const Sample& s : samples_) {
    meanX += static_cast<double>(s.Units);
    meanY += static_cast<double>(s.Ns);
    minX = std::min(minX, s.Units);
    maxX = std::max(maxX, s.Units);
  }
  meanX /= static_cast<double>(n);
  meanY /= static_cast<double>(n);
  double cxx = 0, cxy = 0;
  for (const Sample& s : samples_) {
    const double dx = static_cast<double>(s.Units) - meanX;
    cxx += dx * dx;
    cxy += dx * (static_cast<double>(s.Ns) - meanY);
  }
  if (!(cxx > 0)) return 0;
  const double slope = cxy / cxx;  // nanoseconds per timestamp unit
  if (!(slope > 0)) return 0;
  std::vector<double> residuals;
  residuals.reserve(n);
  for (const Sample& s : samples_)
    residuals.push_back(static_cast<double>(s.Ns) - meanY - slope * (static_cast<double>(s.Units) - meanX));
  const auto trim = static_cast<size_t>(kSpreadTrim * static_cast<double>(n - 1));
  std::nth_element(residuals.begin(), residuals.begin() + static_cast<std::ptrdiff_t>(trim), residuals.end());
  const double low = residuals[trim];
  std::nth_element(residuals.begin(), residuals.end() - 1 - static_cast<std::ptrdiff_t>(trim),
                   residuals.end());
  const double high = residuals[n - 1 - trim];
  // The spread over the span of the samples, relative to the slope.
  const double spread = (high - low) / (slope * static_cast<double>(maxX - minX));

  const double hz = 1e9 / slope;
  const Snap s = snap(hz);
  if (s.Off > kSlopeTolerance) return 0;
  if (rtp::SnapClockRate(hz * std::exp(-spread)) != s.Rate ||
      rtp::SnapClockRate(hz * std::exp(spread)) != s.Rate)
    return 0;  // the samples cannot yet tell it from a neighbour
  return s.Rate;
}

uint32_t ClockEstimator::stepRate() const {
  if (!sameStep_ || step_ <= 0) return 0;
  size_t best = 0;
  uint32_t total = 0;
  for (size_t i = 0; i < votes_.size(); ++i) {
    total += votes_[i];
    if (votes_[i] > votes_[best]) best = i;
  }
  if (votes_[best] < kMinVotes || 2u * votes_[best] <= total) return 0;
  return rtp::kCommonClockRates[best];
}

uint32_t ClockEstimator::Rate() const {
  if (const uint32_t r = slopeRate(); r != 0) return r;
  return stepRate();
}

// ---- stream clock -----------------------------------------------------------

StreamClock::StreamClock(uint8_t pt, ClockChoice choice)
    : pt_(pt), decided_(choice.Rate != 0), rate_(choice.Rate), source_(choice.Source) {
  if (!decided_) source_ = rtp::ClockSource::Measured;
}

bool StreamClock::Add(uint32_t timestamp, core::TimePoint arrival) {
  if (decided_) return true;
  estimator_.Add(timestamp, arrival);
  if (!estimator_.Settled()) return false;
  // Settled but not yet telling: the measurement goes on, looked at again
  // every kRecheck packets (each look goes over every sample).
  const size_t n = estimator_.Samples();
  if (n < ClockEstimator::kSettlePackets && n % kRecheck != 0 && checked_) return false;
  checked_ = true;
  rate_ = estimator_.Rate();
  if (rate_ == 0 && n < ClockEstimator::kSettlePackets) return false;
  // Told, or given up: the packets could not tell.
  decided_ = true;
  if (rate_ == 0) source_ = rtp::ClockSource::Unknown;
  estimator_ = ClockEstimator{};
  return true;
}

ClockChoice StreamClock::Provisional() const {
  if (decided_) return {rate_, rate_ != 0 ? source_ : rtp::ClockSource::Unknown};
  if (const uint32_t measured = estimator_.Rate(); measured != 0)
    return {measured, rtp::ClockSource::Measured};
  return {0, rtp::ClockSource::Unknown};
}

}  // namespace kvor::analyze
