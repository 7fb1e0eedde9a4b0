#include "analyze/tracker.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "core/byte_reader.hpp"
#include "rtp/payload_types.hpp"

namespace kvor::analyze {

using namespace rtp;  // the wire format this accounting reads

namespace {

// Sequence validation constants (RFC 3550 appendix A.1).
constexpr int64_t kMinSequential = 2;   // packets after the first needed to validate a source
constexpr uint16_t kMaxDropout = 3000;  // largest forward jump taken as loss without a second look
constexpr uint16_t kMaxMisorder = 100;  // largest backward step taken as late
// Largest step between two packets that still counts towards validation, so
// a stream that loses every other packet is measured, while random numbers
// (two steps of 1..100 in a row: about 2 in a million) never validate.
constexpr uint16_t kMaxProbationStep = 100;
constexpr uint32_t kSeqMod = 1u << 16;
// badSeq when no out-of-range packet waits for its successor.
constexpr uint32_t kNoBadSeq = kSeqMod + 1;
// udelta at or above this is 1 to kMaxMisorder behind maxSeq.
constexpr uint32_t kMisorderStart = kSeqMod - kMaxMisorder;
// Below this a forward jump; from it on a step backwards.
constexpr uint32_t kHalfSeq = kSeqMod / 2;
// A forward jump is loss when its timestamp advance lies within this factor
// of the jump times the stream's usual timestamp step.
constexpr double kInStepFactor = 4;
// Steps that say nothing about the usual timestamp step: a timestamp
// advancing more than this per sequence number is a pause or a new timeline.
constexpr uint64_t kMaxStepPerSeq = 1u << 16;

constexpr double kJitterGain = 1.0 / 16.0;
// A timestamp step this far out of line with the arrival spacing is a new
// timeline of the sender, not jitter.
constexpr int64_t kTimelineJumpSeconds = 10;

// A run of another payload type replaces the main one when it reaches this
// many packets within kSwitchSpan of its first.
constexpr size_t kSwitchRun = 50;
constexpr core::Duration kSwitchSpan = std::chrono::seconds(5);

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Seconds of a duration as whole seconds plus the remaining nanoseconds, so
// that the arrival spacing is the same value on every platform.
double seconds(core::Duration d) {
  const int64_t ns = d.count();
  // Within a second (nearly every packet spacing) the whole seconds are 0,
  // and adding 0 changes nothing: the same value without the split.
  if (ns > -kNanosPerSecond && ns < kNanosPerSecond) return static_cast<double>(ns) / 1e9;
  return static_cast<double>(ns / kNanosPerSecond) + static_cast<double>(ns % kNanosPerSecond) / 1e9;
}

double millis(core::Duration d) { return seconds(d) * 1000; }

// The sender's IP as one comparable value: IPv4 and IPv4-mapped IPv6 as the
// same 4 bytes, IPv6 with its zone, the port dropped. IPLen 0 = no address.
core::UDPAddr ipOnly(const core::UDPAddr& a) {
  core::UDPAddr k;
  if (a.IsV4()) {
    auto b = a.V4Bytes();
    k.IP = {b[0], b[1], b[2], b[3]};
    k.IPLen = 4;
  } else if (a.IPLen == 16) {
    k.IP = a.IP;
    k.IPLen = 16;
    k.Zone = a.Zone;
  }
  return k;
}

// Whether a sender has the IP of key (an ipOnly value), without building one:
// the common case, the same IPv4 sender as before, is one 4-byte compare.
[[gnu::noinline]] bool sameIPSlow(const core::UDPAddr& key, const core::UDPAddr& a) {
  return ipOnly(a) == key;
}
[[gnu::always_inline]] inline bool sameIP(const core::UDPAddr& key, const core::UDPAddr& a) {
  if (a.IPLen == 4 && key.IPLen == 4) return std::memcmp(a.IP.data(), key.IP.data(), 4) == 0;
  return sameIPSlow(key, a);
}

}  // namespace

SessionState::SessionState(uint32_t ssrc, const core::UDPAddr& dest, const ClockRates* rates)
    : SSRC(ssrc), Dest(DestKey(dest)), destination_(dest), rates_(rates), probation_(kMinSequential) {}

void SessionState::ProcessPacket(const RTPPacket& packet) {
  const core::TimePoint at = packet.ReceivedAt;
  const uint8_t pt = packet.Header.PayloadType;
  if (packets_ == 0) {
    firstSeen_ = at;
  } else {
    if (at - lastSeen_ > maxDelta_) maxDelta_ = at - lastSeen_;
    if (pt != payloadType_) ++payloadTypeChanges_;
  }
  ++packets_;
  lastSeen_ = at;
  ++received_;
  bytesReceived_ += static_cast<uint64_t>(packet.RawSize);
  payloadType_ = pt;

  if (!sameIP(lastSourceIP_, packet.SourceAddr)) {
    if (lastSourceIP_.IPLen != 0) ++sourceIPChanges_;
    lastSourceIP_ = ipOnly(packet.SourceAddr);
  }
  lastSourcePort_ = packet.SourceAddr.Port;
  // Copied only where a tunnel is or was: most streams come through none.
  if (!packet.Tunnel.Empty() || !tunnel_.Empty()) tunnel_ = packet.Tunnel;

  const uint16_t seq = packet.Header.SequenceNumber;
  const uint32_t ts = packet.Header.Timestamp;
  if (!initSeq_) {
    initSeqNumber(seq);
    maxSeqTimestamp_ = ts;
    maxSeqPT_ = pt;
  } else {
    updateSeqNumber(seq, ts, pt);
  }

  const Arrival a{ts, at};
  if (packets_ == 1) startMainType(pt);
  if (pt == clock_.PayloadType()) {
    if (!run_.empty()) run_.clear();  // the main type goes on: the run was an interlude
    mainTypePacket(a);
  } else {
    otherTypePacket(pt, a);
  }
}

// ---- sequence numbers -------------------------------------------------------

void SessionState::initSeqNumber(uint16_t seq) {
  baseSeq_ = seq;
  maxSeq_ = seq;
  badSeq_ = kNoBadSeq;
  cycles_ = 0;
  received_ = 0;
  initSeq_ = true;
  seen_.reset();
  seen_.set(0);  // maxSeq itself has been received
}

// Inlined: it is the path of nearly every packet.
[[gnu::always_inline]] inline void SessionState::advanceMaxSeq(uint16_t seq, uint16_t udelta) {
  if (seq < maxSeq_) ++cycles_;  // the number wrapped
  maxSeq_ = seq;
  if (udelta >= kSeqWindow) {
    seen_.reset();
  } else {
    seen_ <<= udelta;
  }
  seen_.set(0);
}

// Whether a forward jump of udelta came with a timestamp advance in step with
// it: within kInStepFactor of udelta times the usual step per packet.
bool SessionState::jumpInStep(uint16_t udelta, uint32_t timestamp) const {
  if (stepSeqs_ == 0 || stepTimestamps_ == 0) return false;  // no usual step known
  const auto advance = static_cast<int32_t>(timestamp - maxSeqTimestamp_);
  if (advance <= 0) return false;
  const double usual = static_cast<double>(stepTimestamps_) / static_cast<double>(stepSeqs_);
  const double ratio = static_cast<double>(advance) / (usual * udelta);
  return ratio >= 1.0 / kInStepFactor && ratio <= kInStepFactor;
}

// The out-of-range packet that set badSeq and seq itself are in sequence: the
// sender restarted its numbering at seq - 1. The run so far is summed into
// the prior counts; both packets, already counted in received_, open the new
// run, and the first of them is no longer an out-of-range packet.
void SessionState::restartRun(uint16_t seq) {
  const uint64_t runExpected = cycles_ * kSeqMod + maxSeq_ - baseSeq_ + 1;
  expectedPrior_ += runExpected;
  receivedPrior_ += received_ - 2;
  --lost_;
  ++restarts_;
  initSeqNumber(static_cast<uint16_t>(seq - 1));
  advanceMaxSeq(seq, 1);
  received_ = 2;
}

void SessionState::updateSeqNumber(uint16_t seq, uint32_t timestamp, uint8_t pt) {
  const auto udelta = static_cast<uint16_t>(seq - maxSeq_);

  if (probation_ > 0) {
    if (udelta >= 1 && udelta <= kMaxProbationStep) {  // P1: a small step forward
      --probation_;
      maxSeq_ = seq;
      if (probation_ == 0) {
        initSeqNumber(seq);
        received_ = 1;
      }
    } else {  // P2: start probation over from this packet
      probation_ = 1;
      maxSeq_ = seq;
    }
    maxSeqTimestamp_ = timestamp;
    maxSeqPT_ = pt;
    return;
  }

  if (udelta < kMaxDropout) {  // A: in order, with a permissible gap
    if (udelta == 0) {         // repeats maxSeq, which was received
      ++duplicates_;
      return;
    }
    if (pt == maxSeqPT_) {
      const auto step = static_cast<int32_t>(timestamp - maxSeqTimestamp_);
      if (step >= 0 && static_cast<uint64_t>(step) <= kMaxStepPerSeq * udelta) {
        stepTimestamps_ += static_cast<uint64_t>(step);
        stepSeqs_ += udelta;
      }
    }
    advanceMaxSeq(seq, udelta);
    maxSeqTimestamp_ = timestamp;
    maxSeqPT_ = pt;
  } else if (udelta < kHalfSeq && jumpInStep(udelta, timestamp)) {
    // A long outage: the timestamps went on while the packets were lost.
    advanceMaxSeq(seq, udelta);
    maxSeqTimestamp_ = timestamp;
    maxSeqPT_ = pt;
  } else if (udelta < kMisorderStart) {  // out of range
    if (seq == badSeq_) {                // B: two sequential packets: the source restarted
      restartRun(seq);
      maxSeqTimestamp_ = timestamp;
      maxSeqPT_ = pt;
    } else {  // C: remember it; the next number confirms a restart
      badSeq_ = (uint32_t{seq} + 1) % kSeqMod;
      ++lost_;
    }
  } else {  // D: 1 to kMaxMisorder behind maxSeq
    const size_t back = kSeqMod - udelta;
    if (seen_.test(back)) {
      ++duplicates_;
    } else {
      ++outOfOrder_;
      seen_.set(back);
    }
  }
}

// ---- jitter -----------------------------------------------------------------

void SessionState::JitterEstimate::Update(const Arrival& a, uint32_t clockRate) {
  if (!HaveRef) {
    HaveRef = true;
    RefTimestamp = a.Timestamp;
    RefAt = a.At;
    return;
  }
  // Arrival spacing in timestamp units, truncated toward zero.
  const int64_t spacing_ns = (a.At - RefAt).count();
  if (spacing_ns != LastSpacingNs || clockRate != LastRate) {
    LastSpacingNs = spacing_ns;
    LastRate = clockRate;
    LastArrival = ArrivalUnits(spacing_ns, clockRate);
  }
  const int64_t arrival = LastArrival;
  // Timestamp spacing as a signed 32-bit value, so the timestamp may wrap.
  const auto spacing = static_cast<int32_t>(a.Timestamp - RefTimestamp);
  const int64_t d = arrival - spacing;
  RefTimestamp = a.Timestamp;
  RefAt = a.At;
  if (std::llabs(d) > kTimelineJumpSeconds * int64_t{clockRate}) return;  // a new timeline
  Transit = d;
  Jitter += (static_cast<double>(std::llabs(d)) - Jitter) * kJitterGain;
  // A steady stream decays the estimate geometrically toward 0; below the
  // smallest normal double it would go subnormal and stay there, and every
  // later update would take the processor's slow subnormal path.
  if (Jitter < std::numeric_limits<double>::min()) Jitter = 0;
  if (Jitter > MaxJitter) MaxJitter = Jitter;
}

int64_t ArrivalUnits(int64_t ns, uint32_t clockRate) {
  if (ns > -kNanosPerSecond && ns < kNanosPerSecond) {
    // Below 2^30 times below 2^32: the product fits.
    const int64_t product = ns * int64_t{clockRate};
    const int64_t whole = product / kNanosPerSecond;  // toward zero, like the double form
    const int64_t rest = std::llabs(product % kNanosPerSecond);
    // The double form is within 2^-52 of the exact value relatively, below
    // 10^-6 units for any spacing under a second: unless the exact value lies
    // within kMargin billionths of a unit of a whole number, both truncate
    // to the same whole number.
    constexpr int64_t kMargin = 100'000;
    if (rest >= kMargin && rest <= kNanosPerSecond - kMargin) return whole;
  }
  return static_cast<int64_t>(seconds(core::Duration(ns)) * clockRate);
}

void SessionState::startMainType(uint8_t pt) {
  if (clock_.Rate() != 0) maxJitterMs_ = std::max(maxJitterMs_, jitter_.MaxJitter * 1000 / clock_.Rate());
  clock_ = StreamClock(pt, rates_);
  jitter_ = JitterEstimate{};
  held_.clear();
  held_.shrink_to_fit();
}

void SessionState::mainTypePacket(const Arrival& a) {
  if (clock_.Rate() != 0) {
    jitter_.Update(a, clock_.Rate());
    return;
  }
  held_.push_back(a);
  if (!clock_.Add(a.Timestamp, a.At)) return;
  // The clock is known: the held packets enter the estimate in order.
  for (const Arrival& h : held_) jitter_.Update(h, clock_.Rate());
  held_.clear();
  held_.shrink_to_fit();
}

void SessionState::otherTypePacket(uint8_t pt, const Arrival& a) {
  if (run_.empty() || pt != runPT_ || a.At - run_.front().At > kSwitchSpan) {
    // A new run, or one too sparse to be media: count from this packet.
    run_.clear();
    runPT_ = pt;
  }
  run_.push_back(a);
  if (run_.size() < kSwitchRun) return;
  // The stream changed codec: follow the new type from the run's first packet.
  std::vector<Arrival> run;
  run.swap(run_);
  startMainType(pt);
  for (const Arrival& r : run) mainTypePacket(r);
}

// ---- RTCP and snapshots -----------------------------------------------------

void SessionState::ProcessRTCP(const RTCPPacket& packet) {
  hasRTCP_ = true;
  ++rtcpPackets_;
  if (packet.SenderReport) lastSR_ = packet.SenderReport;
  if (packet.ReceiverReport) lastRR_ = packet.ReceiverReport;
}

bool SessionState::SentFrom(const core::UDPAddr& addr) const {
  return lastSourceIP_.IPLen != 0 && sameIP(lastSourceIP_, addr);
}

std::optional<RTCPSenderReport> SessionState::LastSenderReport() const { return lastSR_; }

std::optional<RTCPReceiverReport> SessionState::LastReceiverReport() const { return lastRR_; }

output::SSRCStats SessionState::GetStats() const {
  output::SSRCStats s;
  s.SSRC = SSRC;
  s.PayloadType = payloadType_;
  s.FirstSeen = firstSeen_;
  s.LastSeen = lastSeen_;
  s.Destination = destination_;
  if (lastSourceIP_.IPLen != 0) {
    s.Sender = lastSourceIP_;
    s.Sender.Port = lastSourcePort_;
  }
  s.BytesReceived = bytesReceived_;
  s.HighestSeqExt = cycles_ * kSeqMod + maxSeq_;
  s.SeqCycles = cycles_;
  s.DuplicatePackets = duplicates_;
  s.OutOfOrderPackets = outOfOrder_;
  s.SequenceRestarts = restarts_;
  s.PTChanges = payloadTypeChanges_;
  s.HasRTCP = hasRTCP_;
  s.RTCPPackets = rtcpPackets_;
  s.SourceIPChanges = sourceIPChanges_;
  s.Tunnel = tunnel_;

  // Loss is counted only for a validated stream: before that, baseSeq and
  // maxSeq belong to packets that may not be in sequence at all.
  if (initSeq_ && probation_ <= 0) {
    const uint64_t runExpected = s.HighestSeqExt - baseSeq_ + 1;
    s.ExpectedPackets = expectedPrior_ + runExpected;
    s.PacketsReceived = receivedPrior_ + received_;
    if (s.PacketsReceived < s.ExpectedPackets) {
      s.LostPackets = static_cast<int64_t>(s.ExpectedPackets - s.PacketsReceived);
    } else {
      s.LostPackets = lost_;
    }
    if (s.ExpectedPackets != 0) {
      s.LossRate = static_cast<double>(s.LostPackets) * 100 / static_cast<double>(s.ExpectedPackets);
    }
  } else {
    s.PacketsReceived = received_;
  }
  if (s.PacketsReceived != 0) {
    s.DuplicateRate = static_cast<double>(duplicates_) * 100 / static_cast<double>(s.PacketsReceived);
    s.OutOfOrderRate = static_cast<double>(outOfOrder_) * 100 / static_cast<double>(s.PacketsReceived);
  }

  // While the main type's clock is measured, the figures come from the
  // measurement so far over the held packets, without deciding anything.
  if (packets_ != 0) {
    s.ClockRateHz = clock_.Provisional();
    JitterEstimate j = jitter_;
    for (const Arrival& h : held_) j.Update(h, s.ClockRateHz);
    s.Jitter = j.Jitter;
    s.JitterMs = j.Jitter * 1000 / s.ClockRateHz;
    s.MaxJitter = std::max(maxJitterMs_, j.MaxJitter * 1000 / s.ClockRateHz);
  }
  s.MaxDeltaMs = millis(maxDelta_);

  const double span = seconds(lastSeen_ - firstSeen_);
  if (span > 0) {
    s.PacketsPerSecond = static_cast<double>(packets_) / span;
    s.BitrateKbps = static_cast<double>(bytesReceived_) * 8 / span / 1000;
  }
  return s;
}

// ---- tracker ----------------------------------------------------------------

void SessionTracker::SetClockRates(const ClockRates& rates) {
  if (rates_) {
    *rates_ = rates;  // the states hold this address
  } else {
    rates_ = std::make_unique<ClockRates>(rates);
  }
}

SessionState& SessionTracker::GetOrCreateSession(uint32_t ssrc, const core::UDPAddr& dest) {
  const StreamDest key = DestKey(dest);
  {
    auto it = sessions_.find(ssrc);
    if (it != sessions_.end()) {
      for (SessionState* s : it->second)
        if (s->Dest == key) return *s;
    }
  }
  std::vector<SessionState*>& streams = sessions_[ssrc];
  for (SessionState* s : streams)  // another caller may have created it meanwhile
    if (s->Dest == key) return *s;
  order_.push_back(std::make_unique<SessionState>(ssrc, dest, rates_.get()));
  SessionState* s = order_.back().get();
  streams.push_back(s);
  return *s;
}

SessionState* SessionTracker::GetSession(uint32_t ssrc, const core::UDPAddr& dest) const {
  const StreamDest key = DestKey(dest);
  auto it = sessions_.find(ssrc);
  if (it == sessions_.end()) return nullptr;
  for (SessionState* s : it->second)
    if (s->Dest == key) return s;
  return nullptr;
}

SessionState* SessionTracker::FindReporter(uint32_t ssrc, const core::UDPAddr& from) const {
  auto it = sessions_.find(ssrc);
  if (it == sessions_.end() || it->second.empty()) return nullptr;
  if (it->second.size() > 1) {
    for (SessionState* s : it->second)
      if (s->SentFrom(from)) return s;
  }
  return it->second.front();
}

std::vector<SessionState*> SessionTracker::GetAllSessions() const {
  std::vector<SessionState*> all;
  all.reserve(order_.size());
  for (const auto& s : order_) all.push_back(s.get());
  return all;
}

void SessionTracker::RemoveSessions(const std::vector<SessionState*>& gone) {
  if (gone.empty()) return;
  for (SessionState* s : gone) {
    auto it = sessions_.find(s->SSRC);
    if (it == sessions_.end()) continue;
    std::erase(it->second, s);
    if (it->second.empty()) sessions_.erase(it);
  }
  const std::unordered_set<const SessionState*> set(gone.begin(), gone.end());
  std::erase_if(order_, [&set](const std::unique_ptr<SessionState>& s) { return set.contains(s.get()); });
}

std::unique_ptr<SessionTracker> NewSessionTracker() { return std::make_unique<SessionTracker>(); }

}  // namespace kvor::analyze
