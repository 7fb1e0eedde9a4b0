// Per-stream accounting.
//
// A stream is one SSRC arriving at one destination address and port: two
// flows that happen to use the same SSRC towards different destinations are
// two streams, while a sender that changes its address towards the same
// destination stays one stream (and counts a source-address change).
//
// SessionTracker keeps one SessionState per stream. Each RTP packet updates
// its stream's state: packet and byte counts, sequence validation (after RFC
// 3550 appendix A.1: two steps of 1 to 100 in a row, maximum dropout 3000,
// re-synchronisation on two sequential out-of-range packets), loss,
// duplicates, reordering, interarrival jitter (RFC 3550 appendix A.8) with
// its peak and mean, the largest gap between media packets, sender-address
// and payload-type changes and telephone events. RTCP reports are attached
// to the state of the stream that sent them. GetStats() yields the stream's
// output::SSRCStats row, a plain value sharing nothing with the live state.
//
// Sequence numbers. Source validation only decides whether a flow is an RTP
// stream: it is once two steps in a row advance by 1 to 100 each. A repeat
// of the latest number neither advances nor breaks the validation; any other
// step starts it over from that packet, which again needs two small steps.
// Once the stream is valid, every packet of the run that validated it counts:
// received from the run's first packet on (its repeats count as duplicates),
// expected from the run's first number. A flow that has not validated shows
// every packet it sent as received, with nothing expected and nothing lost.
// After validation a forward jump of 3000 or more is loss
// when the RTP timestamp advanced in step with it (within a factor of four of
// the jump times the stream's usual timestamp step per packet); otherwise it
// is out of range, and when the next packet follows it the sender restarted
// its numbering: a new run begins, counted in SequenceRestarts, and the
// counts of the runs before it are kept in every total.
//
// Events and comfort noise. RFC 4733 telephone events and comfort noise
// share the SSRC of the media on a timeline of their own: they count in
// every figure but the delta (the largest gap between media packets) and
// the jitter, and never become the main type, however long a key is held.
// A type is an event type where the user or the signalling names it, and
// otherwise by its shape (a dynamic type, not the main one, whose payload is
// one 4-byte event); comfort noise is the static CN type or one named so.
// Each stream lists the events it carried (code, start, duration).
//
// Jitter. The estimate follows one payload type, the stream's main one (its
// first media type), at that type's clock (analyze/clock.hpp: the user's,
// the signalling's, the table's or measured; a stream whose clock is unknown
// has no jitter). Packets of other media types neither enter nor break the
// estimate. Another type becomes the main one when it arrives in a run of 50
// packets with no packet of the main type between them, at least 10 a second
// (a codec change, not the sparse updates of a silence); the estimate then
// starts over with the new type from the run's first packet. While a clock
// is measured, the main type's packets are held and then fed in order, so
// the estimate starts at the stream's first packet. A timestamp step more
// than 10 seconds out of line with the arrival spacing is a new timeline of
// the sender, not jitter: the packet becomes the new reference.
//
// Signalling. A stream that a session description named (SetSignalling)
// is named by the description's codec. What the description says of each
// payload type (its rtpmap clock, and which type carries telephone events or
// comfort noise) reaches the accounting as the tracker's clock hints for the
// stream's destination (SetClockHint), like any other signalling.
//
// Voice quality. A stream whose main payload type is an audio codec with
// E-model planning values (analyze/quality.hpp) feeds a LossAccumulator from
// the packets the sequence accounting placed, and its snapshot carries R and
// MOS. RTCP report blocks about the stream give its round trip (LSR/DLSR).
//
// No locks: a tracker and its states belong to the thread that reads the
// packets; snapshots (GetStats) are taken on that thread too, between packets.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "analyze/clock.hpp"
#include "analyze/quality.hpp"
#include "core/time.hpp"
#include "core/tunnel.hpp"
#include "core/udp_addr.hpp"
#include "output/stats.hpp"
#include "rtp/clock.hpp"
#include "rtp/events.hpp"
#include "rtp/rtcp.hpp"
#include "rtp/types.hpp"
#include "signalling/dialog.hpp"

namespace kvor::analyze {

using core::DestKey;
using core::StreamDest;
using rtp::PayloadKind;
using rtp::RTCPPacket;
using rtp::RTCPReceiverReport;
using rtp::RTCPSenderReport;
using rtp::RTPPacket;

// What signalling says of a stream: the call, the party it is sent to, and
// the payload types that party listed for it.
struct StreamSignalling {
  size_t CallIndex = 0;  // into the dialog tracker's calls
  signalling::Party Receiver = signalling::Party::Caller;
  std::vector<signalling::MediaFormat> Formats;
};

class SessionState {
 public:
  // dest: where the stream is sent (may be empty); plan: the payload types
  // the user and the signalling described, or null; when given it must
  // outlive the state. jitterBuffer: the nominal jitter buffer of the
  // voice-quality loss.
  explicit SessionState(uint32_t ssrc, const core::UDPAddr& dest = {}, const PayloadPlan* plan = nullptr,
                        core::Duration jitterBuffer = kDefaultJitterBuffer);
  ~SessionState();
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;

  const uint32_t SSRC;
  const StreamDest Dest;

  void ProcessPacket(const RTPPacket& packet);
  void ProcessRTCP(const RTCPPacket& packet);
  output::SSRCStats GetStats() const;

  // The plan changed for this stream's destination: a main type whose clock
  // the signalling now gives takes it, starting its estimate over.
  void PlanChanged();
  // The receive time of the stream's latest RTP packet (zero before the first).
  core::TimePoint LastSeen() const { return lastSeen_; }

  // Whether the latest sender has the IP of addr (the port is ignored).
  bool SentFrom(const core::UDPAddr& addr) const;

  // What the latest packet did to the sequence accounting, for a consumer
  // that follows packets one by one (the HTML report's per-packet views).
  enum class SeqKind : uint8_t {
    Uncounted,  // before validation, or out of range without a restart
    InOrder,    // advanced the highest number, after Gap numbers that did not arrive
    Duplicate,  // its number had arrived already
    Late,       // behind the highest number, not seen before
    Restart,    // confirmed that the sender restarted its numbering
  };
  struct SeqOutcome {
    SeqKind Kind = SeqKind::Uncounted;
    uint64_t ExtSeq = 0;  // its extended sequence number (cycles of the current run)
    uint64_t Gap = 0;
  };
  const SeqOutcome& LastSeq() const { return lastSeq_; }
  // The main payload type's clock (0 while it is measured) and its jitter
  // estimate now, in milliseconds (0 while the clock is measured).
  uint32_t ClockRate() const { return clock_.Rate(); }
  uint8_t MainPayloadType() const { return clock_.PayloadType(); }
  double JitterMs() const { return clock_.Rate() ? jitter_.Jitter * 1000 / clock_.Rate() : 0; }

  // The latest reports attached by ProcessRTCP, or none.
  std::optional<RTCPSenderReport> LastSenderReport() const;
  std::optional<RTCPReceiverReport> LastReceiverReport() const;

  // A report block about this stream, from whoever receives it, read at
  // `arrival`. The round trip of RFC 3550 section 6.4.1 (A - LSR - DLSR) is
  // taken with the capture times of this stream's sender report that LSR
  // names and of the block, so the two ends' clocks need not agree: it is the
  // round trip from where the packets were read to the receiver and back
  // (the whole round trip when they were read at the sender).
  void ProcessReportBlock(const rtp::RTCPReportBlock& block, core::TimePoint arrival);

  // Names the stream from signalling (its call and codec). The clocks and
  // kinds of its payload types come through the tracker's clock hints.
  void SetSignalling(StreamSignalling s);
  // What signalling said, or null.
  const StreamSignalling* Signalling() const { return signalled_.get(); }

 private:
  // Sequence numbers received at maxSeq - i, for i in 0..kSeqWindow-1, since
  // the last (re)initialisation; tells duplicates from late packets.
  static constexpr size_t kSeqWindow = 128;

  // A packet's timing as the jitter estimate reads it.
  struct Arrival {
    uint32_t Timestamp;
    core::TimePoint At;
  };

  // The RFC 3550 interarrival jitter of one payload type at one clock. The
  // arrival spacing is taken in timestamp units without rounding, so a
  // jitter of a fraction of a unit reads as what it is.
  struct JitterEstimate {
    bool HaveRef = false;  // a previous packet to compare with
    uint32_t RefTimestamp = 0;
    core::TimePoint RefAt{};
    double Jitter = 0;     // timestamp units
    double MaxJitter = 0;  // the highest Jitter so far
    double Sum = 0;        // of Jitter after each update, for the mean
    uint64_t Updates = 0;
    void Update(const Arrival& a, uint32_t clockRate);
  };

  void initSeqNumber(uint16_t seq);
  void validate(uint16_t middle);
  void updateSeqNumber(uint16_t seq, uint32_t timestamp, uint8_t pt);
  bool jumpInStep(uint16_t udelta, uint32_t timestamp) const;
  void restartRun(uint16_t seq);
  void advanceMaxSeq(uint16_t seq, uint16_t udelta);

  bool looksLikeEvent(const RTPPacket& packet) const;
  void eventPacket(const RTPPacket& packet, bool named);
  void finishEvent();
  std::vector<rtp::StreamEvent> listEvents(uint32_t mainRate) const;

  void startMainType(uint8_t pt);
  void mainTypePacket(const Arrival& a);
  void otherTypePacket(uint8_t pt, const Arrival& a);

  // The format signalling gave pt, or null.
  const signalling::MediaFormat* signalledFormat(uint8_t pt) const;
  // The codec of the main type and its planning values; starts the voice
  // loss count for a codec that has them.
  void chooseCodec();
  // A packet the sequence accounting placed, for the voice-quality loss.
  void voicePacket(uint8_t pt, const Arrival& a);

  const core::UDPAddr destination_;
  const PayloadPlan* plan_;
  uint8_t payloadType_ = 0;
  core::TimePoint firstSeen_{};
  core::TimePoint lastSeen_{};

  // Sequence accounting. The current run starts with the packets that
  // validated the stream or at the latest restart; the runs before it are
  // summed into the *Prior counts. During validation baseSeq is the first
  // number of the run being validated.
  bool initSeq_ = false;
  uint16_t maxSeq_ = 0;
  uint64_t cycles_ = 0;  // wraps of the sequence number in the current run (64 bits: never wraps itself)
  uint16_t baseSeq_ = 0;
  uint32_t badSeq_ = 0;
  int64_t probation_;           // small steps still needed before the stream is valid
  uint64_t received_ = 0;       // in the current run, or the run being validated
  uint64_t runDuplicates_ = 0;  // repeats in the run being validated
  uint64_t expectedPrior_ = 0;
  uint64_t receivedPrior_ = 0;
  uint64_t restarts_ = 0;
  uint64_t packets_ = 0;  // every RTP packet of the stream
  SeqOutcome lastSeq_;
  std::bitset<kSeqWindow> seen_;
  int64_t lost_ = 0;  // out-of-range packets that did not start a new run
  uint64_t duplicates_ = 0;
  uint64_t outOfOrder_ = 0;
  // The timestamp and type of the packet at maxSeq, and the stream's
  // timestamp advance per sequence number over in-order steps of one type.
  uint32_t maxSeqTimestamp_ = 0;
  uint8_t maxSeqPT_ = 0;
  uint64_t stepTimestamps_ = 0;
  uint64_t stepSeqs_ = 0;

  // Jitter of the main payload type; no main type (and an unknown clock)
  // before the first packet.
  bool hasMainType_ = false;
  StreamClock clock_;
  JitterEstimate jitter_;
  double maxJitterMs_ = 0;      // the peak of the estimates of earlier main types
  double sumJitterMs_ = 0;      // and the sum of their values after each update,
  uint64_t jitterUpdates_ = 0;  // over this many updates
  std::vector<Arrival> held_;   // main-type packets waiting for the clock
  // A run of another payload type that may replace the main one.
  uint8_t runPT_ = 0;
  std::vector<Arrival> run_;

  // What the packets of type kindPT_ carry, looked up again when the type
  // differs from the packet before.
  static constexpr uint16_t kNoType = 256;
  uint16_t kindPT_ = kNoType;
  rtp::PayloadKind kind_ = rtp::PayloadKind::Media;

  // Telephone events: the one going on, and those before it (the first
  // kMaxEvents of the stream).
  static constexpr size_t kMaxEvents = 1024;
  struct EventInProgress {
    bool Active = false;
    bool Confirmed = false;  // named an event, or shaped like one
    uint8_t PT = 0;
    uint8_t Event = 0;
    uint16_t Duration = 0;  // the longest so far, timestamp units
    uint32_t Timestamp = 0;
    core::TimePoint Start{};
  };
  struct EventRecord {
    uint8_t Event;
    uint8_t PT;
    uint16_t Duration;
    core::TimePoint Start;
  };
  EventInProgress event_;
  std::vector<EventRecord> events_;

  bool haveMedia_ = false;
  core::TimePoint lastMediaAt_{};
  core::Duration maxDelta_{0};  // the largest gap between two consecutive media packets
  int64_t payloadTypeChanges_ = 0;

  core::UDPAddr lastSourceIP_;  // port always 0; IPLen 0 until an address is seen
  int lastSourcePort_ = 0;
  int64_t sourceIPChanges_ = 0;
  core::Tunnel tunnel_;  // of the latest packet
  bool hasRTCP_ = false;
  uint64_t rtcpPackets_ = 0;
  std::optional<RTCPSenderReport> lastSR_;
  std::optional<RTCPReceiverReport> lastRR_;
  // The stream's latest sender reports: the middle 32 bits of each NTP
  // timestamp (what a report block's LSR repeats) and when it was read.
  struct SentReport {
    uint32_t NTPMiddle = 0;
    core::TimePoint At{};
  };
  static constexpr size_t kSentReports = 4;
  std::array<SentReport, kSentReports> sentReports_{};
  size_t nextSentReport_ = 0;
  std::optional<core::Duration> roundTrip_;  // the latest one measured
  uint64_t bytesReceived_ = 0;

  // What signalling said of the stream, or null.
  std::unique_ptr<StreamSignalling> signalled_;

  // Voice quality of the main type's codec, when it has planning values.
  core::Duration jitterBuffer_;
  std::string codec_;
  std::optional<CodecImpairment> impairment_;
  std::unique_ptr<LossAccumulator> voice_;  // null: no codec with planning values yet
  uint64_t voiceRestarts_ = 0;              // restarts_ when voice_ was started
};

class SessionTracker {
 public:
  SessionTracker() = default;
  SessionTracker(const SessionTracker&) = delete;
  SessionTracker& operator=(const SessionTracker&) = delete;

  // The payload types the user described (--clock-rate), for every stream.
  void SetClockRates(const rtp::ClockRates& rates);
  // What the signalling said about payload type pt of the streams sent to
  // dest: its clock (and what it carries). A stream already running whose
  // main type it names takes that clock from now on.
  void SetClockHint(const core::UDPAddr& dest, uint8_t pt, ClockHint hint);
  // The nominal jitter buffer of the voice-quality loss, for states created
  // from now on.
  void SetJitterBuffer(core::Duration d) { jitterBuffer_ = d; }

  // The state of the stream (ssrc, dest), created on first use. States live
  // as long as the tracker, or until RemoveSessions; the reference stays
  // valid until then.
  SessionState& GetOrCreateSession(uint32_t ssrc, const core::UDPAddr& dest = {});
  // The state of the stream (ssrc, dest), or nullptr. Never creates.
  SessionState* GetSession(uint32_t ssrc, const core::UDPAddr& dest = {}) const;
  // The stream an RTCP report of ssrc sent from `from` belongs to: of the
  // streams of that SSRC, the one whose sender has that IP, else the first;
  // nullptr when the SSRC has sent no RTP.
  SessionState* FindReporter(uint32_t ssrc, const core::UDPAddr& from) const;
  // Every stream of ssrc (one per destination); empty when it has sent no RTP.
  std::span<SessionState* const> SessionsOf(uint32_t ssrc) const;
  // Every state, in the order in which the streams first appeared.
  std::vector<SessionState*> GetAllSessions() const;
  // Forgets the given states (retired streams) and destroys them: their
  // references are invalid afterwards, and a later packet of the same stream
  // creates a new state. One pass over the states, whatever the count.
  void RemoveSessions(const std::vector<SessionState*>& gone);
  size_t StreamCount() const { return order_.size(); }

 private:
  PayloadPlan plan_;  // the states hold its address
  core::Duration jitterBuffer_ = kDefaultJitterBuffer;
  std::unordered_map<uint32_t, std::vector<SessionState*>> sessions_;  // by SSRC
  std::unordered_map<StreamDest, std::vector<SessionState*>, core::StreamDestHash> byDest_;
  std::vector<std::unique_ptr<SessionState>> order_;                   // owns the states, creation order
};

std::unique_ptr<SessionTracker> NewSessionTracker();

}  // namespace kvor::analyze
