// Voice quality of an audio stream: the E-model of ITU-T G.107 in the
// simplified form used to monitor VoIP, and the loss figures it needs.
//
//   R       = 93.2 - Id - Ie_eff             (advantage factor A = 0)
//   Ie_eff  = Ie + (95 - Ie) * Ppl / (Ppl / BurstR + Bpl)
//   Id      = 0.024 d + 0.11 (d - 177.3) H(d - 177.3)   (d: one-way delay, ms;
//                                                        H(x) = 1 for x > 0, else 0)
//   MOS     = 1 + 0.035 R + R (R - 60) (100 - R) 7e-6   (1 for R <= 0, 4.5 for R >= 100)
//
// 93.2 is R with every other G.107 parameter at its default (Ro - Is), so a
// stream without loss and delay rates 93.2 less its codec's Ie. Ie (the
// codec's own impairment) and Bpl (how well it bears packet loss) are
// planning values per codec (LookupCodecImpairment). Ppl is the percentage
// of packets lost, counting those that came too late for the receiver's
// jitter buffer as lost (LossAccumulator). BurstR tells bursty loss from
// random loss (1 = random).
//
// Delay: d is the one-way network delay, half the RTCP round trip when the
// stream's reports give one. Without it d is taken as 0 (kDefaultOneWayDelayMs):
// no delay impairment is guessed, so the figure then rates the codec and the
// loss alone. Jitter-buffer and codec delays are not added.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/time.hpp"

namespace kvor::analyze {

// R of a transparent path with every G.107 default (Ro - Is).
inline constexpr double kDefaultRFactor = 93.2;
// The one-way delay assumed when no RTCP round trip is known.
inline constexpr double kDefaultOneWayDelayMs = 0;
// The receiver's jitter buffer assumed when the user sets none (--jb-nominal).
inline constexpr core::Duration kDefaultJitterBuffer = std::chrono::milliseconds(60);

// Planning values of one codec.
struct CodecImpairment {
  std::string_view Codec;  // the encoding name it is found by
  double Ie = 0;           // equipment impairment factor
  double Bpl = 0;          // packet-loss robustness factor
};

// The planning values of an encoding as SDP and the payload-type table name
// it ("PCMU", "G729", "opus", ...; case does not matter), or none for an
// encoding without values (video, telephone-event, comfort noise, ...).
std::optional<CodecImpairment> LookupCodecImpairment(std::string_view encoding);

// Id for a one-way delay in milliseconds (0 at or below 0).
double DelayImpairment(double oneWayDelayMs);
// Ie_eff; pplPercent 0 to 100, burstRatio at least 1.
double EffectiveEquipmentImpairment(double ie, double bpl, double pplPercent, double burstRatio);
// MOS (1 to 4.5) of an R-factor.
double MOSFromR(double r);

struct VoiceQuality {
  double R = 0;    // 0 to 93.2: a negative R is rated as 0
  double MOS = 1;  // 1 to 4.5
};
VoiceQuality RateVoice(const CodecImpairment& codec, double pplPercent, double burstRatio,
                       double oneWayDelayMs = kDefaultOneWayDelayMs);

// What LossAccumulator found.
struct LossFigures {
  uint64_t Expected = 0;    // sequence numbers from the first to the highest
  uint64_t Lost = 0;        // never arrived
  uint64_t Late = 0;        // arrived after their playout time: discarded
  uint64_t Duplicates = 0;  // arrived again
  // 1 / (p + q) of the two-state loss model (G.113 Appendix I, G.107):
  // p = P(a packet is lost | the one before arrived), q = P(a packet
  // arrives | the one before was lost), lost meaning lost or discarded.
  // 1 for random loss, above 1 for bursty loss; a pattern more regular than
  // random is rated as random (G.107 plans BurstR from 1 up).
  double BurstRatio = 1;
  // RFC 3611 section 4.7 with Gmin = 16: a burst is a run of losses in which
  // no Gmin or more packets in a row arrived in time, holding at least two
  // losses; the rest is gap, where isolated losses count. Density is the
  // fraction (0 to 1) of packets in bursts / in gaps lost or discarded.
  double BurstDensity = 0;
  double GapDensity = 0;
  uint64_t Bursts = 0;

  // Ppl: lost and discarded packets, percent of Expected.
  double LossPercent() const;
};

// Loss as a listener hears it, per stream: packets that never came and
// packets that came too late for a jitter buffer of nominal depth.
//
// Each packet is given by its extended sequence number, its arrival time,
// its RTP timestamp and the clock that timestamp counts. Its transit is
// arrival minus the media time its timestamp stands for; a packet is late
// when its transit exceeds the smallest transit of the last 10 to 20
// seconds by more than the buffer's depth (a buffer set by the fastest
// packets, which follows a slow drift between the clocks). A timestamp
// more than 10 seconds out of line starts a new reference, as does a
// change of clock.
//
// Packets may arrive out of order: the fate of each sequence number is held
// for kWindow numbers behind the highest, then it enters the loss pattern in
// sequence order (a number still missing then is lost; one that arrives
// later still is not counted again).
class LossAccumulator {
 public:
  static constexpr uint64_t kWindow = 128;
  static constexpr uint64_t kGmin = 16;
  // The reference transit is the smallest of the current and the previous
  // span of this length.
  static constexpr core::Duration kReferenceSpan = std::chrono::seconds(10);

  explicit LossAccumulator(core::Duration jitterBuffer = kDefaultJitterBuffer) : buffer_(jitterBuffer) {}

  void Add(uint64_t extendedSeq, core::TimePoint arrival, uint32_t timestamp, uint32_t clockRate);
  // The figures so far; sequence numbers still open count as they stand
  // (missing ones as lost).
  LossFigures Figures() const;

 private:
  enum Fate : uint8_t { Outside = 0, Missing, OnTime, Discarded };

  // The loss pattern in sequence order.
  struct Pattern {
    // Transitions of the two-state model: received->received, ->lost, ...
    uint64_t RR = 0, RL = 0, LR = 0, LL = 0;
    int8_t Previous = -1;  // -1 none yet, 0 received, 1 lost
    // RFC 3611 bursts and gaps.
    uint64_t Good = 0;                             // received in a row since the latest loss
    uint64_t PendingPackets = 0, PendingLoss = 0;  // the burst being formed
    uint64_t BurstPackets = 0, BurstLoss = 0, GapPackets = 0, GapLoss = 0, Bursts = 0;
    void Received(uint64_t n);
    void Lost(uint64_t n);
    void ClosePending();
  };

  bool late(core::TimePoint arrival, uint32_t timestamp, uint32_t clockRate);
  void advance(uint64_t highest);
  void emit(uint8_t fate);

  core::Duration buffer_;
  // Sequence numbers: fates of (highest - kWindow, highest], by number % kWindow.
  bool started_ = false;
  uint64_t first_ = 0;
  uint64_t highest_ = 0;
  std::array<uint8_t, kWindow> fates_{};
  uint64_t lost_ = 0;  // of the numbers already in the pattern
  uint64_t late_ = 0;
  uint64_t duplicates_ = 0;
  Pattern pattern_;

  // Playout: times relative to the reference packet's.
  uint32_t clockRate_ = 0;
  core::TimePoint anchorAt_{};
  uint32_t lastTimestamp_ = 0;
  int64_t unwrapped_ = 0;                    // lastTimestamp_ in units since the anchor's timestamp
  double currentMin_ = 0, previousMin_ = 0;  // smallest transits, ns
  bool haveCurrent_ = false, havePrevious_ = false;
  core::TimePoint spanStart_{};
};

}  // namespace kvor::analyze
