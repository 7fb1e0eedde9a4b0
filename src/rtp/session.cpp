#include "rtp/session.hpp"

#include <cstdlib>
#include <limits>
#include <mutex>

#include "rtp/payload_types.hpp"

namespace kvor::rtp {

namespace {

// Sequence validation constants (RFC 3550 appendix A.1).
constexpr int64_t kMinSequential = 2;   // sequential packets needed to validate a source
constexpr uint16_t kMaxDropout = 3000;  // largest forward jump taken as loss
constexpr uint16_t kMaxMisorder = 100;  // largest backward step taken as late
constexpr uint32_t kSeqMod = 1u << 16;
// udelta at or above this is 1 to kMaxMisorder behind maxSeq.
constexpr uint32_t kMisorderStart = kSeqMod - kMaxMisorder;
constexpr double kJitterGain = 1.0 / 16.0;

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Seconds of a duration as whole seconds plus the remaining nanoseconds, so
// that the arrival spacing is the same value on every platform.
double seconds(core::Duration d) {
  const int64_t ns = d.count();
  return static_cast<double>(ns / kNanosPerSecond) + static_cast<double>(ns % kNanosPerSecond) / 1e9;
}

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
// the common case, the same IPv4 sender as before, is four byte compares.
bool sameIP(const core::UDPAddr& key, const core::UDPAddr& a) {
  if (a.IPLen == 4 && key.IPLen == 4) {
    return a.IP[0] == key.IP[0] && a.IP[1] == key.IP[1] && a.IP[2] == key.IP[2] && a.IP[3] == key.IP[3];
  }
  return ipOnly(a) == key;
}

}  // namespace

uint32_t guessClockRate(uint8_t payloadType) {
  const auto row = LookupStaticPayloadType(payloadType);
  return row ? row->ClockRate : kVideoClockRate;
}

SessionState::SessionState(uint32_t ssrc) : SSRC(ssrc), probation_(kMinSequential) {}

void SessionState::ProcessPacket(const RTPPacket& packet) {
  std::lock_guard lock(mu_);
  if (packets_ == 0) firstSeen_ = packet.ReceivedAt;
  ++packets_;
  lastSeen_ = packet.ReceivedAt;
  ++received_;
  bytesReceived_ += static_cast<uint64_t>(packet.RawSize);
  payloadType_ = packet.Header.PayloadType;

  if (!sameIP(lastSourceIP_, packet.SourceAddr)) {
    if (lastSourceIP_.IPLen != 0) ++sourceIPChanges_;
    lastSourceIP_ = ipOnly(packet.SourceAddr);
  }

  for (const auto& el : packet.Extensions) {
    if (el.ID < extensionsSeen_.size()) {
      ++extensionsSeen_[el.ID];
    } else {
      ++extensionsSeenHigh_[el.ID];
    }
  }

  const uint16_t seq = packet.Header.SequenceNumber;
  if (!initSeq_) {
    initSeqNumber(seq);
  } else {
    updateSeqNumber(seq);
  }
  updateJitter(packet.Header.Timestamp, packet.ReceivedAt);
  lastTimestamp_ = packet.Header.Timestamp;
  lastReceiveTime_ = packet.ReceivedAt;
}

void SessionState::initSeqNumber(uint16_t seq) {
  baseSeq_ = seq;
  maxSeq_ = seq;
  badSeq_ = uint32_t{seq} + 1;
  cycles_ = 0;
  received_ = 0;
  initSeq_ = true;
  seen_.reset();
  seen_.set(0);  // maxSeq itself has been received
}

void SessionState::updateSeqNumber(uint16_t seq) {
  const auto udelta = static_cast<uint16_t>(seq - maxSeq_);

  if (probation_ > 0) {
    if (seq == static_cast<uint16_t>(maxSeq_ + 1)) {  // P1: in sequence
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
    return;
  }

  if (udelta < kMaxDropout) {  // A: in order, with a permissible gap
    if (udelta == 0) {         // repeats maxSeq, which was received
      ++duplicates_;
      return;
    }
    if (seq < maxSeq_) ++cycles_;  // the number wrapped
    maxSeq_ = seq;
    if (udelta >= kSeqWindow) {
      seen_.reset();
    } else {
      seen_ <<= udelta;
    }
    seen_.set(0);
  } else if (udelta < kMisorderStart) {  // out of range
    if (seq == badSeq_) {                // B: two sequential packets: the source restarted
      initSeqNumber(seq);
      received_ = 1;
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

void SessionState::updateJitter(uint32_t timestamp, core::TimePoint receivedAt) {
  if (clockRate_ == 0) clockRate_ = guessClockRate(payloadType_);
  if (packets_ == 1) return;  // first packet: nothing to compare with
  // Arrival spacing in timestamp units, truncated toward zero.
  const auto arrival = static_cast<int64_t>(seconds(receivedAt - lastReceiveTime_) * clockRate_);
  // Timestamp spacing as a signed 32-bit value, so the timestamp may wrap.
  const auto spacing = static_cast<int32_t>(timestamp - lastTimestamp_);
  const int64_t d = arrival - spacing;
  transit_ = d;
  jitter_ += (static_cast<double>(std::llabs(d)) - jitter_) * kJitterGain;
  // A steady stream decays the estimate geometrically toward 0; below the
  // smallest normal double it would go subnormal and stay there, and every
  // later update would take the processor's slow subnormal path.
  if (jitter_ < std::numeric_limits<double>::min()) jitter_ = 0;
}

void SessionState::ProcessRTCP(const RTCPPacket& packet) {
  std::lock_guard lock(mu_);
  hasRTCP_ = true;
  ++rtcpPackets_;
  if (packet.SenderReport) lastSR_ = packet.SenderReport;
  if (packet.ReceiverReport) lastRR_ = packet.ReceiverReport;
}

std::optional<RTCPSenderReport> SessionState::LastSenderReport() const {
  std::lock_guard lock(mu_);
  return lastSR_;
}

std::optional<RTCPReceiverReport> SessionState::LastReceiverReport() const {
  std::lock_guard lock(mu_);
  return lastRR_;
}

SessionStats SessionState::GetStats() const {
  std::lock_guard lock(mu_);
  SessionStats s;
  s.SSRC = SSRC;
  s.PayloadType = payloadType_;
  s.FirstSeen = firstSeen_;
  s.LastSeen = lastSeen_;
  s.PacketsReceived = received_;
  s.BytesReceived = bytesReceived_;
  s.HighestSeqExt = uint32_t{cycles_} * kSeqMod + maxSeq_;
  s.SeqCycles = cycles_;
  s.DuplicatePackets = duplicates_;
  s.OutOfOrderPackets = outOfOrder_;
  s.Jitter = jitter_;
  s.HasRTCP = hasRTCP_;
  s.RTCPPackets = rtcpPackets_;
  s.SourceIPChanges = sourceIPChanges_;
  for (size_t id = 0; id < extensionsSeen_.size(); ++id) {
    if (extensionsSeen_[id] != 0) s.Extensions[static_cast<uint8_t>(id)] = extensionsSeen_[id];
  }
  s.Extensions.insert(extensionsSeenHigh_.begin(), extensionsSeenHigh_.end());

  // Loss is counted only for a validated stream: before that, baseSeq and
  // maxSeq belong to packets that may not be in sequence at all.
  if (initSeq_ && probation_ <= 0) {
    s.ExpectedPackets = static_cast<uint32_t>(s.HighestSeqExt - baseSeq_ + 1);
    if (received_ < s.ExpectedPackets) {
      s.LostPackets = static_cast<int64_t>(s.ExpectedPackets - received_);
    } else {
      s.LostPackets = lost_;
    }
    if (s.ExpectedPackets != 0) {
      s.LossRate = static_cast<double>(s.LostPackets) * 100 / static_cast<double>(s.ExpectedPackets);
    }
  }
  if (received_ != 0) {
    s.DuplicateRate = static_cast<double>(duplicates_) * 100 / static_cast<double>(received_);
    s.OutOfOrderRate = static_cast<double>(outOfOrder_) * 100 / static_cast<double>(received_);
  }
  if (clockRate_ != 0) s.JitterMs = jitter_ * 1000 / clockRate_;

  const double span = seconds(lastSeen_ - firstSeen_);
  if (span > 0) {
    s.PacketsPerSecond = static_cast<double>(packets_) / span;
    s.BitrateKbps = static_cast<double>(bytesReceived_) * 8 / span / 1000;
  }
  return s;
}

SessionState& SessionTracker::GetOrCreateSession(uint32_t ssrc) {
  {
    std::shared_lock lock(mu_);
    auto it = sessions_.find(ssrc);
    if (it != sessions_.end()) return *it->second;
  }
  std::unique_lock lock(mu_);
  auto it = sessions_.find(ssrc);  // another caller may have created it meanwhile
  if (it != sessions_.end()) return *it->second;
  order_.push_back(std::make_unique<SessionState>(ssrc));
  SessionState* s = order_.back().get();
  sessions_.emplace(ssrc, s);
  return *s;
}

SessionState* SessionTracker::GetSession(uint32_t ssrc) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(ssrc);
  return it == sessions_.end() ? nullptr : it->second;
}

std::vector<SessionState*> SessionTracker::GetAllSessions() const {
  std::shared_lock lock(mu_);
  std::vector<SessionState*> all;
  all.reserve(order_.size());
  for (const auto& s : order_) all.push_back(s.get());
  return all;
}

std::unique_ptr<SessionTracker> NewSessionTracker() { return std::make_unique<SessionTracker>(); }

}  // namespace kvor::rtp
