#include "analyze/tracker.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "core/byte_reader.hpp"
#include "rtp/events.hpp"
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

// The clock of events whose type nothing names, in a stream without a known
// main clock: the rate telephone events nearly always run at.
constexpr uint32_t kDefaultEventClock = 8000;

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

namespace {
// The plan of a state made without one: the static table alone.
const PayloadPlan kNoPlan;
}  // namespace

SessionState::SessionState(uint32_t ssrc, const core::UDPAddr& dest, const PayloadPlan* plan,
                           core::Duration jitterBuffer)
    : SSRC(ssrc),
      Dest(DestKey(dest)),
      destination_(dest),
      plan_(plan != nullptr ? plan : &kNoPlan),
      probation_(kMinSequential),
      jitterBuffer_(jitterBuffer) {}

SessionState::~SessionState() = default;

void SessionState::ProcessPacket(const RTPPacket& packet) {
  const core::TimePoint at = packet.ReceivedAt;
  const uint8_t pt = packet.Header.PayloadType;
  if (packets_ == 0) {
    firstSeen_ = at;
  } else if (pt != payloadType_) {
    ++payloadTypeChanges_;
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
    initSeqNumber(seq);  // received_ is 1: this packet
    maxSeqTimestamp_ = ts;
    maxSeqPT_ = pt;
    lastSeq_ = {SeqKind::Uncounted, seq, 0};
  } else {
    updateSeqNumber(seq, ts, pt);
  }
  const Arrival a{ts, at};
  // Events and comfort noise take sequence numbers too: the voice loss
  // counts every placed packet.
  if (voice_ && lastSeq_.Kind != SeqKind::Uncounted) voicePacket(pt, a);

  // Telephone events and comfort noise count in every figure above, but
  // their timestamps keep a timeline of their own: they stay out of the
  // delta and the jitter, and never become the main type.
  if (pt != kindPT_) {
    kindPT_ = pt;
    kind_ = plan_->KindOf(Dest, pt);
  }
  if (kind_ != PayloadKind::Media) {
    if (kind_ == PayloadKind::Event) eventPacket(packet, true);
    return;
  }
  if (looksLikeEvent(packet)) {
    eventPacket(packet, false);
    return;
  }

  if (haveMedia_ && at - lastMediaAt_ > maxDelta_) maxDelta_ = at - lastMediaAt_;
  haveMedia_ = true;
  lastMediaAt_ = at;

  if (!hasMainType_) startMainType(pt);
  if (pt == clock_.PayloadType()) {
    if (!run_.empty()) run_.clear();  // the main type goes on: the run was an interlude
    mainTypePacket(a);
  } else {
    otherTypePacket(pt, a);
  }
}

// ---- sequence numbers -------------------------------------------------------

// Starts the sequence state at seq, the first packet of a run; received_
// is left to the caller.
void SessionState::initSeqNumber(uint16_t seq) {
  baseSeq_ = seq;
  maxSeq_ = seq;
  badSeq_ = kNoBadSeq;
  cycles_ = 0;
  initSeq_ = true;
  seen_.reset();
  seen_.set(0);  // maxSeq itself has been received
}

// The run from baseSeq to maxSeq, through middle, has validated the stream:
// it is the first counted run, with every packet it had (received_) and its
// repeats as duplicates.
void SessionState::validate(uint16_t middle) {
  cycles_ = maxSeq_ < baseSeq_ ? 1 : 0;  // two steps of at most 100 wrap once at most
  badSeq_ = kNoBadSeq;
  seen_.reset();
  for (uint16_t seq : {maxSeq_, middle, baseSeq_}) {
    const auto back = static_cast<uint16_t>(maxSeq_ - seq);
    if (back < kSeqWindow) seen_.set(back);
  }
  duplicates_ += runDuplicates_;
  runDuplicates_ = 0;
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
  lastSeq_ = {SeqKind::Uncounted, cycles_ * kSeqMod + seq, 0};

  if (probation_ > 0) {
    if (udelta == 0) {  // a repeat: neither advances nor breaks the validation
      ++runDuplicates_;
      return;
    }
    if (udelta <= kMaxProbationStep) {  // P1: a small step forward
      const uint16_t middle = maxSeq_;
      maxSeq_ = seq;
      if (--probation_ == 0) {
        validate(middle);
        lastSeq_ = {SeqKind::InOrder, cycles_ * kSeqMod + seq, 0};
      }
    } else {  // P2: out of step: validation starts over from this packet
      probation_ = kMinSequential;
      initSeqNumber(seq);
      received_ = 1;
      runDuplicates_ = 0;
    }
    maxSeqTimestamp_ = timestamp;
    maxSeqPT_ = pt;
    return;
  }

  if (udelta < kMaxDropout) {  // A: in order, with a permissible gap
    if (udelta == 0) {         // repeats maxSeq, which was received
      ++duplicates_;
      lastSeq_.Kind = SeqKind::Duplicate;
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
    lastSeq_ = {SeqKind::InOrder, cycles_ * kSeqMod + seq, udelta - 1u};
  } else if (udelta < kHalfSeq && jumpInStep(udelta, timestamp)) {
    // A long outage: the timestamps went on while the packets were lost.
    advanceMaxSeq(seq, udelta);
    maxSeqTimestamp_ = timestamp;
    maxSeqPT_ = pt;
    lastSeq_ = {SeqKind::InOrder, cycles_ * kSeqMod + seq, udelta - 1u};
  } else if (udelta < kMisorderStart) {  // out of range
    if (seq == badSeq_) {                // B: two sequential packets: the source restarted
      restartRun(seq);
      maxSeqTimestamp_ = timestamp;
      maxSeqPT_ = pt;
      lastSeq_ = {SeqKind::Restart, seq, 0};
    } else {  // C: remember it; the next number confirms a restart
      badSeq_ = (uint32_t{seq} + 1) % kSeqMod;
      ++lost_;
    }
  } else {  // D: 1 to kMaxMisorder behind maxSeq
    const size_t back = kSeqMod - udelta;
    lastSeq_.ExtSeq = cycles_ * kSeqMod + maxSeq_ - back;
    if (seen_.test(back)) {
      ++duplicates_;
      lastSeq_.Kind = SeqKind::Duplicate;
    } else {
      ++outOfOrder_;
      seen_.set(back);
      lastSeq_.Kind = SeqKind::Late;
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
  // Arrival spacing in timestamp units, unrounded: the product is exact in a
  // double for any spacing under a day at the usual clocks.
  const double rate = clockRate;
  const double arrival = static_cast<double>((a.At - RefAt).count()) * rate / 1e9;
  // Timestamp spacing as a signed 32-bit value, so the timestamp may wrap.
  const auto spacing = static_cast<int32_t>(a.Timestamp - RefTimestamp);
  const double d = std::fabs(arrival - spacing);
  RefTimestamp = a.Timestamp;
  RefAt = a.At;
  if (d > kTimelineJumpSeconds * rate) return;  // a new timeline
  Jitter += (d - Jitter) * kJitterGain;
  // A steady stream decays the estimate geometrically toward 0; below the
  // smallest normal double it would go subnormal and stay there, and every
  // later update would take the processor's slow subnormal path.
  if (Jitter < std::numeric_limits<double>::min()) Jitter = 0;
  if (Jitter > MaxJitter) MaxJitter = Jitter;
  Sum += Jitter;
  ++Updates;
}

void SessionState::startMainType(uint8_t pt) {
  if (clock_.Rate() != 0) {
    maxJitterMs_ = std::max(maxJitterMs_, jitter_.MaxJitter * 1000 / clock_.Rate());
    sumJitterMs_ += jitter_.Sum * 1000 / clock_.Rate();
    jitterUpdates_ += jitter_.Updates;
  }
  hasMainType_ = true;
  clock_ = StreamClock(pt, plan_->FixedClock(Dest, pt));
  jitter_ = JitterEstimate{};
  held_.clear();
  held_.shrink_to_fit();
  chooseCodec();
}

const signalling::MediaFormat* SessionState::signalledFormat(uint8_t pt) const {
  if (!signalled_) return nullptr;
  for (const signalling::MediaFormat& f : signalled_->Formats)
    if (f.PayloadType == pt && f.ClockRate != 0 && !f.Encoding.empty()) return &f;
  return nullptr;
}

void SessionState::chooseCodec() {
  const uint8_t pt = clock_.PayloadType();
  std::string_view encoding;
  uint32_t rate = 0;
  unsigned channels = 0;
  if (const signalling::MediaFormat* f = signalledFormat(pt)) {
    encoding = f->Encoding;
    rate = f->ClockRate;
    channels = f->Channels;
  } else if (const auto row = LookupStaticPayloadType(pt); row && row->Media == MediaType::Audio) {
    encoding = row->Encoding;
    rate = row->ClockRate;
    channels = row->Channels;
  }
  codec_.clear();
  impairment_.reset();
  if (encoding.empty()) return;
  codec_ = std::string(encoding) + "/" + std::to_string(rate);
  if (channels > 1) codec_ += "/" + std::to_string(channels);
  impairment_ = LookupCodecImpairment(encoding);
  if (impairment_ && !voice_) {
    voice_ = std::make_unique<LossAccumulator>(jitterBuffer_);
    voiceRestarts_ = restarts_;
  }
}

// Its extended number in the current run, offset by one cycle so a packet
// just behind the first stays positive (unsigned arithmetic wraps it back),
// and the clock of the main type; other types' timestamps (events repeat
// theirs) say nothing of lateness.
void SessionState::voicePacket(uint8_t pt, const Arrival& a) {
  if (restarts_ != voiceRestarts_) {
    // The sender restarted its numbering: count the new run afresh.
    voice_ = std::make_unique<LossAccumulator>(jitterBuffer_);
    voiceRestarts_ = restarts_;
  }
  voice_->Add(lastSeq_.ExtSeq + kSeqMod, a.At, a.Timestamp,
              hasMainType_ && pt == clock_.PayloadType() ? clock_.Rate() : 0);
}

void SessionState::SetSignalling(StreamSignalling s) {
  signalled_ = std::make_unique<StreamSignalling>(std::move(s));
  if (hasMainType_) chooseCodec();
}

void SessionState::mainTypePacket(const Arrival& a) {
  if (clock_.Decided()) {
    if (clock_.Rate() != 0) jitter_.Update(a, clock_.Rate());
    return;
  }
  held_.push_back(a);
  if (!clock_.Add(a.Timestamp, a.At)) return;
  // The clock is decided: the held packets enter the estimate in order
  // (unless it is unknown, and there is no estimate).
  if (clock_.Rate() != 0) {
    for (const Arrival& h : held_) jitter_.Update(h, clock_.Rate());
  }
  held_.clear();
  held_.shrink_to_fit();
}

void SessionState::PlanChanged() {
  if (!hasMainType_) return;
  const uint8_t pt = clock_.PayloadType();
  const ClockChoice choice = plan_->FixedClock(Dest, pt);
  if (choice.Source != rtp::ClockSource::SDP || clock_.Source() == rtp::ClockSource::Flag ||
      (clock_.Source() == rtp::ClockSource::SDP && clock_.Rate() == choice.Rate))
    return;
  // The packets held for a measurement enter the estimate at the new clock.
  std::vector<Arrival> held;
  held.swap(held_);
  startMainType(pt);
  for (const Arrival& h : held) mainTypePacket(h);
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

// ---- events -----------------------------------------------------------------

// A packet that nothing names but that has the shape of an RFC 4733 event:
// a dynamic type other than the main one, and a payload of exactly one event.
// Whether it is one shows from the packets after it (see eventPacket).
bool SessionState::looksLikeEvent(const RTPPacket& packet) const {
  const uint8_t pt = packet.Header.PayloadType;
  return pt >= rtp::kFirstDynamicPayloadType && packet.Payload.size() == rtp::kTelephoneEventSize &&
         !(hasMainType_ && pt == clock_.PayloadType());
}

// Every packet of one event carries the event's start as its timestamp: the
// same timestamp on the same type is the event going on, another one a new
// event. An event of a type nothing named is listed once its shape shows: a
// timestamp that stays put while the duration grows, or the end bit.
void SessionState::eventPacket(const RTPPacket& packet, bool named) {
  const auto ev = rtp::ParseTelephoneEvent(packet.Payload);
  if (!ev) return;  // too short for an event: counted, nothing to list
  const uint8_t pt = packet.Header.PayloadType;
  const uint32_t ts = packet.Header.Timestamp;
  if (event_.Active && event_.PT == pt && event_.Timestamp == ts) {
    if (ev->Duration >= event_.Duration) {
      event_.Duration = ev->Duration;
      event_.Confirmed = true;
    }
    if (ev->End) event_.Confirmed = true;
    return;
  }
  finishEvent();
  event_ = EventInProgress{true, named || ev->End, pt, ev->Event, ev->Duration, ts, packet.ReceivedAt};
}

void SessionState::finishEvent() {
  if (event_.Active && event_.Confirmed && events_.size() < kMaxEvents) {
    events_.push_back({event_.Event, event_.PT, event_.Duration, event_.Start});
  }
  event_.Active = false;
}

// The events as the reports list them, with durations at the clock of the
// event's type: the user's or the signalling's, else the main type's (RFC
// 4733 events run on the clock of the audio they go with), else 8000 Hz.
std::vector<rtp::StreamEvent> SessionState::listEvents(uint32_t mainRate) const {
  std::vector<rtp::StreamEvent> list;
  list.reserve(events_.size() + 1);
  auto add = [&](uint8_t event, uint8_t pt, uint16_t duration, core::TimePoint start) {
    uint32_t rate = 0;
    const ClockChoice c = plan_->FixedClock(Dest, pt);
    if (c.Source == rtp::ClockSource::Flag || c.Source == rtp::ClockSource::SDP) rate = c.Rate;
    if (rate == 0) rate = mainRate != 0 ? mainRate : kDefaultEventClock;
    list.push_back({event, start, static_cast<double>(duration) * 1000 / rate});
  };
  for (const EventRecord& e : events_) add(e.Event, e.PT, e.Duration, e.Start);
  if (event_.Active && event_.Confirmed && events_.size() < kMaxEvents)
    add(event_.Event, event_.PT, event_.Duration, event_.Start);
  return list;
}

// ---- RTCP and snapshots -----------------------------------------------------

void SessionState::ProcessRTCP(const RTCPPacket& packet) {
  hasRTCP_ = true;
  ++rtcpPackets_;
  if (packet.SenderReport) {
    lastSR_ = packet.SenderReport;
    if (packet.SenderReport->SSRC == SSRC) {
      sentReports_[nextSentReport_] = {static_cast<uint32_t>(packet.SenderReport->NTPTimestamp >> 16),
                                       packet.ReceivedAt};
      nextSentReport_ = (nextSentReport_ + 1) % kSentReports;
    }
  }
  if (packet.ReceiverReport) lastRR_ = packet.ReceiverReport;
}

void SessionState::ProcessReportBlock(const rtp::RTCPReportBlock& block, core::TimePoint arrival) {
  if (block.LastSR == 0) return;  // no sender report received yet
  for (const SentReport& r : sentReports_) {
    if (core::IsZero(r.At) || r.NTPMiddle != block.LastSR) continue;
    // DLSR counts 1/65536 s.
    const core::Duration held{static_cast<int64_t>(block.DelaySinceLastSR) * 1'000'000'000 / 65536};
    const core::Duration rtt = arrival - r.At - held;
    // A negative figure (a block read before its report, or a receiver's
    // delay larger than the time between) says nothing.
    if (rtt >= core::Duration::zero()) roundTrip_ = rtt;
    return;
  }
}

bool SessionState::SentFrom(const core::UDPAddr& addr) const {
  return lastSourceIP_.IPLen != 0 && sameIP(lastSourceIP_, addr);
}

std::optional<RTCPSenderReport> SessionState::LastSenderReport() const { return lastSR_; }

std::optional<RTCPReceiverReport> SessionState::LastReceiverReport() const { return lastRR_; }

output::SSRCStats SessionState::GetStats() const {
  output::SSRCStats s;
  s.SSRC = SSRC;
  s.PayloadType = hasMainType_ ? clock_.PayloadType() : payloadType_;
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
  // maxSeq belong to packets that may not be in sequence at all, and every
  // packet shows as received.
  if (initSeq_ && probation_ <= 0) {
    const uint64_t runExpected = s.HighestSeqExt - baseSeq_ + 1;
    s.ExpectedPackets = expectedPrior_ + runExpected;
    s.PacketsReceived = receivedPrior_ + received_;
    if (s.PacketsReceived < s.ExpectedPackets) {
      s.LostPackets = static_cast<int64_t>(s.ExpectedPackets - s.PacketsReceived);
    } else {
      // The out-of-range packets, but never more than were expected: a
      // stream of few expected packets and many stray ones (found by
      // fuzzing) would report a loss above 100 %.
      s.LostPackets = std::min<int64_t>(lost_, static_cast<int64_t>(s.ExpectedPackets));
    }
    if (s.ExpectedPackets != 0) {
      s.LossRate = static_cast<double>(s.LostPackets) * 100 / static_cast<double>(s.ExpectedPackets);
    }
  } else {
    s.PacketsReceived = packets_;
  }
  if (s.PacketsReceived != 0) {
    s.DuplicateRate = static_cast<double>(duplicates_) * 100 / static_cast<double>(s.PacketsReceived);
    s.OutOfOrderRate = static_cast<double>(outOfOrder_) * 100 / static_cast<double>(s.PacketsReceived);
  }

  // While the main type's clock is measured, the figures come from the
  // measurement so far over the held packets, without deciding anything. A
  // clock that is not known gives no jitter.
  const ClockChoice clock = clock_.Provisional();
  s.ClockRateHz = clock.Rate;
  s.ClockSource = clock.Source;
  if (clock.Rate != 0) {
    JitterEstimate j = jitter_;
    for (const Arrival& h : held_) j.Update(h, s.ClockRateHz);
    s.Jitter = j.Jitter;
    s.JitterMs = j.Jitter * 1000 / s.ClockRateHz;
    s.MaxJitter = std::max(maxJitterMs_, j.MaxJitter * 1000 / s.ClockRateHz);
    const uint64_t updates = jitterUpdates_ + j.Updates;
    if (updates != 0)
      s.MeanJitterMs = (sumJitterMs_ + j.Sum * 1000 / s.ClockRateHz) / static_cast<double>(updates);
  }
  s.MaxDeltaMs = millis(maxDelta_);
  if (event_.Active || !events_.empty()) s.Events = listEvents(clock.Rate);
  if (roundTrip_) s.RoundTripMs = millis(*roundTrip_);
  s.Codec = codec_;
  if (voice_ && impairment_) {
    const LossFigures loss = voice_->Figures();
    if (loss.Expected != 0) {
      // One-way delay: half the RTCP round trip when reports gave one, else
      // the stated default (kDefaultOneWayDelayMs).
      const double delayMs = roundTrip_ ? millis(*roundTrip_) / 2 : kDefaultOneWayDelayMs;
      const VoiceQuality v = RateVoice(*impairment_, loss.LossPercent(), loss.BurstRatio, delayMs);
      s.MOS = v.MOS;
      s.RFactor = v.R;
      s.Listener = output::SSRCStats::ListenerLoss{loss.Late, loss.BurstRatio, loss.Bursts,
                                                   loss.BurstDensity * 100, loss.GapDensity * 100};
    }
  }

  const double span = seconds(lastSeen_ - firstSeen_);
  if (span > 0) {
    s.PacketsPerSecond = static_cast<double>(packets_) / span;
    s.BitrateKbps = static_cast<double>(bytesReceived_) * 8 / span / 1000;
  }
  return s;
}

// ---- tracker ----------------------------------------------------------------

void SessionTracker::SetClockRates(const rtp::ClockRates& rates) { plan_.SetRates(rates); }

void SessionTracker::SetClockHint(const core::UDPAddr& dest, uint8_t pt, ClockHint hint) {
  const StreamDest key = DestKey(dest);
  plan_.SetHint(key, pt, hint);
  // By destination: a capture of thousands of calls gives as many hints
  // and as many streams, and each hint concerns only the streams it names.
  auto it = byDest_.find(key);
  if (it == byDest_.end()) return;
  for (SessionState* s : it->second) s->PlanChanged();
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
  order_.push_back(std::make_unique<SessionState>(ssrc, dest, &plan_, jitterBuffer_));
  SessionState* s = order_.back().get();
  streams.push_back(s);
  byDest_[key].push_back(s);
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

std::span<SessionState* const> SessionTracker::SessionsOf(uint32_t ssrc) const {
  auto it = sessions_.find(ssrc);
  if (it == sessions_.end()) return {};
  return it->second;
}

std::vector<SessionState*> SessionTracker::GetAllSessions() const {
  std::vector<SessionState*> all;
  all.reserve(order_.size());
  for (const auto& s : order_) all.push_back(s.get());
  return all;
}

void SessionTracker::RemoveSessions(const std::vector<SessionState*>& gone) {
  if (gone.empty()) return;
  // A state's place in an index (by SSRC, by destination) goes with it.
  const auto unlist = [](auto& index, const auto& key, SessionState* s) {
    auto it = index.find(key);
    if (it == index.end()) return;
    std::erase(it->second, s);
    if (it->second.empty()) index.erase(it);
  };
  for (SessionState* s : gone) {
    unlist(sessions_, s->SSRC, s);
    unlist(byDest_, s->Dest, s);
  }
  const std::unordered_set<const SessionState*> set(gone.begin(), gone.end());
  std::erase_if(order_, [&set](const std::unique_ptr<SessionState>& s) { return set.contains(s.get()); });
}

std::unique_ptr<SessionTracker> NewSessionTracker() { return std::make_unique<SessionTracker>(); }

}  // namespace kvor::analyze
