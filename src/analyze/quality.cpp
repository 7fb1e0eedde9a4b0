#include "analyze/quality.hpp"

#include <algorithm>
#include <cmath>

namespace kvor::analyze {

namespace {

// Planning values per codec.
//
// Ie: ITU-T G.113 (11/2007) Appendix I, Table I.1, provisional planning
// values for the equipment impairment factor. Bpl: the same appendix,
// Table I.3, provisional planning values for the packet-loss robustness
// factor. Where the appendix gives no value for a codec, the row says
// "provisional" and how it was chosen; those are this program's
// assumptions, not ITU values.
constexpr std::array<CodecImpairment, 8> kCodecs = {{
    // G.711 (PCMU, PCMA): Ie 0 (I.1). Bpl 25.1 (I.3) for G.711 with the
    // packet loss concealment of G.711 Appendix I; a receiver without
    // concealment would be 4.3.
    {"PCMU", 0, 25.1},
    {"PCMA", 0, 25.1},
    // G.729 / G.729A with VAD: Ie 11 (I.1), Bpl 19.0 (I.3).
    {"G729", 11, 19.0},
    // G.723.1 at 6.3 kbit/s with VAD: Ie 15 (I.1), Bpl 16.1 (I.3).
    {"G723", 15, 16.1},
    // GSM 06.10 full rate: Ie 20 (I.1). Bpl provisional: Table I.3 has no
    // row for it; 10.0, between G.711 without concealment (4.3) and the
    // frame codecs with their own concealment (16.1, 19.0), for the plain
    // substitution and muting of GSM 06.11.
    {"GSM", 20, 10.0},
    // G.722: provisional. On this narrowband scale (R ends at 93.2) a
    // wideband codec at 64 kbit/s is taken as transparent, Ie 0, and its
    // concealment (G.722 Appendix III/IV) as good as G.711's, Bpl 25.1.
    {"G722", 0, 25.1},
    // iLBC: provisional. Ie 11, the value of the narrowband frame codec of
    // similar rate (G.729A); Bpl 25.1, as G.711 with concealment, for a
    // codec built to bear loss.
    {"iLBC", 11, 25.1},
    // Opus: provisional, as G.722: transparent on the narrowband scale
    // (Ie 0) with concealment as good as G.711's (Bpl 25.1).
    {"opus", 0, 25.1},
}};

// The delay beyond which Id rises steeply (G.107 simplified form).
constexpr double kDelayKnee = 177.3;

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

constexpr double kNanosPerSecond = 1e9;
// A transit this far from the reference is a new timeline of the sender.
constexpr double kTimelineJumpNs = 10 * kNanosPerSecond;

}  // namespace

std::optional<CodecImpairment> LookupCodecImpairment(std::string_view encoding) {
  for (const CodecImpairment& c : kCodecs)
    if (equalFold(c.Codec, encoding)) return c;
  return std::nullopt;
}

double DelayImpairment(double d) {
  if (d <= 0) return 0;
  double id = 0.024 * d;
  if (d > kDelayKnee) id += 0.11 * (d - kDelayKnee);
  return id;
}

double EffectiveEquipmentImpairment(double ie, double bpl, double ppl, double burstRatio) {
  if (ppl <= 0) return ie;
  return ie + (95 - ie) * ppl / (ppl / burstRatio + bpl);
}

double MOSFromR(double r) {
  if (r <= 0) return 1;
  if (r >= 100) return 4.5;
  const double mos = 1 + 0.035 * r + r * (r - 60) * (100 - r) * 7e-6;
  // Just above R = 0 the polynomial dips below 1.
  return std::clamp(mos, 1.0, 4.5);
}

VoiceQuality RateVoice(const CodecImpairment& codec, double pplPercent, double burstRatio,
                       double oneWayDelayMs) {
  const double r = kDefaultRFactor - DelayImpairment(oneWayDelayMs) -
                   EffectiveEquipmentImpairment(codec.Ie, codec.Bpl, pplPercent, burstRatio);
  VoiceQuality q;
  q.R = std::max(r, 0.0);
  q.MOS = MOSFromR(r);
  return q;
}

double LossFigures::LossPercent() const {
  if (Expected == 0) return 0;
  return static_cast<double>(Lost + Late) * 100 / static_cast<double>(Expected);
}

// ---- loss pattern -------------------------------------------------------------

void LossAccumulator::Pattern::Received(uint64_t n) {
  if (n == 0) return;
  if (Previous == 0) {
    RR += n;
  } else if (Previous == 1) {
    LR += 1;
    RR += n - 1;
  } else {
    RR += n - 1;
  }
  Previous = 0;
  Good += n;
}

void LossAccumulator::Pattern::Lost(uint64_t n) {
  if (n == 0) return;
  if (Previous == 0) {
    RL += 1;
    LL += n - 1;
  } else if (Previous == 1) {
    LL += n;
  } else {
    LL += n - 1;
  }
  Previous = 1;
  if (PendingLoss > 0 && Good < kGmin) {
    // Fewer than Gmin arrived since the last loss: the burst goes on.
    PendingPackets += Good + 1;
    PendingLoss += 1;
  } else {
    ClosePending();
    GapPackets += Good;
    PendingPackets = 1;
    PendingLoss = 1;
  }
  Good = 0;
  PendingPackets += n - 1;
  PendingLoss += n - 1;
}

void LossAccumulator::Pattern::ClosePending() {
  if (PendingLoss >= 2) {
    BurstPackets += PendingPackets;
    BurstLoss += PendingLoss;
    ++Bursts;
  } else if (PendingLoss == 1) {
    // A loss alone among packets that arrived belongs to the gap.
    GapPackets += 1;
    GapLoss += 1;
  }
  PendingPackets = 0;
  PendingLoss = 0;
}

// ---- accumulator --------------------------------------------------------------

bool LossAccumulator::late(core::TimePoint arrival, uint32_t timestamp, uint32_t clockRate) {
  if (clockRate == 0) return false;
  if (clockRate != clockRate_) {
    // A new clock: times are measured from this packet on.
    clockRate_ = clockRate;
    anchorAt_ = arrival;
    lastTimestamp_ = timestamp;
    unwrapped_ = 0;
    haveCurrent_ = havePrevious_ = false;
    spanStart_ = arrival;
  }
  unwrapped_ += static_cast<int32_t>(timestamp - lastTimestamp_);
  lastTimestamp_ = timestamp;
  const double media = static_cast<double>(unwrapped_) * kNanosPerSecond / clockRate;
  const double transit = static_cast<double>((arrival - anchorAt_).count()) - media;

  if (arrival - spanStart_ >= kReferenceSpan) {
    // The current span ends; a pause of more than two spans leaves nothing
    // of the old reference.
    havePrevious_ = haveCurrent_ && arrival - spanStart_ < 2 * kReferenceSpan;
    previousMin_ = currentMin_;
    haveCurrent_ = false;
    spanStart_ = arrival;
  }
  double reference = 0;
  bool haveReference = false;
  if (haveCurrent_) {
    reference = currentMin_;
    haveReference = true;
  }
  if (havePrevious_ && (!haveReference || previousMin_ < reference)) {
    reference = previousMin_;
    haveReference = true;
  }
  if (!haveReference || std::fabs(transit - reference) > kTimelineJumpNs) {
    currentMin_ = transit;
    haveCurrent_ = true;
    havePrevious_ = false;
    return false;
  }
  const bool isLate = transit - reference > static_cast<double>(buffer_.count());
  if (!haveCurrent_ || transit < currentMin_) {
    currentMin_ = transit;
    haveCurrent_ = true;
  }
  return isLate;
}

void LossAccumulator::emit(uint8_t fate) {
  switch (fate) {
    case Missing:
      ++lost_;
      pattern_.Lost(1);
      break;
    case Discarded:
      ++late_;
      pattern_.Lost(1);
      break;
    case OnTime:
      pattern_.Received(1);
      break;
    default:
      break;  // before the stream's first number
  }
}

void LossAccumulator::advance(uint64_t highest) {
  const uint64_t step = highest - highest_;
  if (step >= kWindow) {
    // Every held number leaves the window, in order; the numbers between
    // the window and the new one were never seen.
    for (uint64_t i = 1; i <= kWindow; ++i) emit(fates_[(highest_ + i) % kWindow]);
    const uint64_t unseen = step - kWindow;
    lost_ += unseen;
    pattern_.Lost(unseen);
    fates_.fill(Missing);
  } else {
    for (uint64_t i = 1; i <= step; ++i) {
      uint8_t& slot = fates_[(highest_ + i) % kWindow];
      emit(slot);
      slot = Missing;
    }
  }
  highest_ = highest;
}

void LossAccumulator::Add(uint64_t seq, core::TimePoint arrival, uint32_t timestamp, uint32_t clockRate) {
  if (started_ && seq <= highest_) {
    if (seq + kWindow <= highest_) return;  // its number already entered the pattern
    if (seq >= first_ && fates_[seq % kWindow] != Missing) {
      ++duplicates_;
      return;
    }
  }
  const uint8_t fate = late(arrival, timestamp, clockRate) ? Discarded : OnTime;
  if (!started_) {
    started_ = true;
    first_ = highest_ = seq;
  } else if (seq > highest_) {
    advance(seq);
  } else if (seq < first_) {
    // An earlier number than the first: the numbers up to the first are
    // part of the stream after all.
    for (uint64_t q = seq + 1; q < first_; ++q) fates_[q % kWindow] = Missing;
    first_ = seq;
  }
  fates_[seq % kWindow] = fate;
}

LossFigures LossAccumulator::Figures() const {
  LossFigures f;
  if (!started_) return f;
  LossAccumulator done = *this;
  for (uint64_t i = 1; i <= kWindow; ++i) done.emit(done.fates_[(done.highest_ + i) % kWindow]);
  Pattern& p = done.pattern_;
  p.ClosePending();
  p.GapPackets += p.Good;
  p.Good = 0;

  f.Expected = highest_ - first_ + 1;
  f.Lost = done.lost_;
  f.Late = done.late_;
  f.Duplicates = duplicates_;
  if (p.RR + p.RL != 0 && p.LR + p.LL != 0) {
    const double prob = static_cast<double>(p.RL) / static_cast<double>(p.RR + p.RL);
    const double q = static_cast<double>(p.LR) / static_cast<double>(p.LR + p.LL);
    if (prob + q > 0) f.BurstRatio = std::max(1.0, 1 / (prob + q));
  }
  if (p.BurstPackets != 0)
    f.BurstDensity = static_cast<double>(p.BurstLoss) / static_cast<double>(p.BurstPackets);
  if (p.GapPackets != 0) f.GapDensity = static_cast<double>(p.GapLoss) / static_cast<double>(p.GapPackets);
  f.Bursts = p.Bursts;
  return f;
}

}  // namespace kvor::analyze
