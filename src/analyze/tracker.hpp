// Per-stream accounting.
//
// A stream is one SSRC arriving at one destination address and port: two
// flows that happen to use the same SSRC towards different destinations are
// two streams, while a sender that changes its address towards the same
// destination stays one stream (and counts a source-address change).
//
// SessionTracker keeps one SessionState per stream. Each RTP packet updates
// its stream's state: packet and byte counts, sequence validation (after RFC
// 3550 appendix A.1: probation of two packets that advance by a small step,
// maximum dropout 3000, re-synchronisation on two sequential out-of-range
// packets), loss, duplicates, reordering, interarrival jitter (RFC 3550
// appendix A.8) with its peak, the largest gap between arrivals,
// sender-address and payload-type changes. RTCP reports are attached to the
// state of the stream that sent them. GetStats() yields the stream's
// output::SSRCStats row, a plain value sharing nothing with the live state.
//
// Sequence numbers. Counting starts once two packets after the first advance
// by 1 to 100 each (the first three packets validate the stream; the third is
// the first one counted). After that a forward jump of 3000 or more is loss
// when the RTP timestamp advanced in step with it (within a factor of four of
// the jump times the stream's usual timestamp step per packet); otherwise it
// is out of range, and when the next packet follows it the sender restarted
// its numbering: a new run begins, counted in SequenceRestarts, and the
// counts of the runs before it are kept in every total.
//
// Jitter. The estimate follows one payload type, the stream's main one (its
// first), at that type's clock (rtp/clock.hpp). Packets of other types
// (telephone events, comfort noise) count in every other figure but neither
// enter nor break the estimate. Another type becomes the main one when it
// arrives in a run of 50 packets with no packet of the main type between
// them, at least 10 a second (a codec change, not the sparse updates of a
// silence); the estimate then starts over with the new type from the run's
// first packet. While a dynamic type's clock is measured, its packets are
// held and then fed in order, so the estimate starts at the stream's first
// packet. A timestamp step more than 10 seconds out of line with the arrival
// spacing is a new timeline of the sender, not jitter: the packet becomes the
// new reference.
//
// No locks: a tracker and its states belong to the thread that reads the
// packets; snapshots (GetStats) are taken on that thread too, between packets.
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/time.hpp"
#include "core/tunnel.hpp"
#include "core/udp_addr.hpp"
#include "output/stats.hpp"
#include "rtp/clock.hpp"
#include "rtp/rtcp.hpp"
#include "rtp/types.hpp"

namespace kvor::analyze {

using core::DestKey;
using core::StreamDest;
using rtp::ClockRates;
using rtp::RTCPPacket;
using rtp::RTCPReceiverReport;
using rtp::RTCPSenderReport;
using rtp::RTPPacket;
using rtp::StreamClock;

class SessionState {
 public:
  // dest: where the stream is sent (may be empty); rates: the clock rates
  // the user set, or null; when given it must outlive the state.
  explicit SessionState(uint32_t ssrc, const core::UDPAddr& dest = {}, const ClockRates* rates = nullptr);
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;

  const uint32_t SSRC;
  const StreamDest Dest;

  void ProcessPacket(const RTPPacket& packet);
  void ProcessRTCP(const RTCPPacket& packet);
  output::SSRCStats GetStats() const;

  // The receive time of the stream's latest RTP packet (zero before the first).
  core::TimePoint LastSeen() const { return lastSeen_; }

  // Whether the latest sender has the IP of addr (the port is ignored).
  bool SentFrom(const core::UDPAddr& addr) const;

  // The latest reports attached by ProcessRTCP, or none.
  std::optional<RTCPSenderReport> LastSenderReport() const;
  std::optional<RTCPReceiverReport> LastReceiverReport() const;

 private:
  // Sequence numbers received at maxSeq - i, for i in 0..kSeqWindow-1, since
  // the last (re)initialisation; tells duplicates from late packets.
  static constexpr size_t kSeqWindow = 128;

  // A packet's timing as the jitter estimate reads it.
  struct Arrival {
    uint32_t Timestamp;
    core::TimePoint At;
  };

  // The RFC 3550 interarrival jitter of one payload type at one clock.
  struct JitterEstimate {
    bool HaveRef = false;  // a previous packet to compare with
    uint32_t RefTimestamp = 0;
    core::TimePoint RefAt{};
    int64_t Transit = 0;   // the latest difference D, in timestamp units
    double Jitter = 0;     // timestamp units
    double MaxJitter = 0;  // the highest Jitter so far
    // The last arrival spacing converted, kept because a steady sender
    // repeats its spacing from packet to packet.
    int64_t LastSpacingNs = 0;
    int64_t LastArrival = 0;
    uint32_t LastRate = 0;
    void Update(const Arrival& a, uint32_t clockRate);
  };

  void initSeqNumber(uint16_t seq);
  void updateSeqNumber(uint16_t seq, uint32_t timestamp, uint8_t pt);
  bool jumpInStep(uint16_t udelta, uint32_t timestamp) const;
  void restartRun(uint16_t seq);
  void advanceMaxSeq(uint16_t seq, uint16_t udelta);

  void startMainType(uint8_t pt);
  void mainTypePacket(const Arrival& a);
  void otherTypePacket(uint8_t pt, const Arrival& a);

  const core::UDPAddr destination_;
  const ClockRates* rates_;
  uint8_t payloadType_ = 0;
  core::TimePoint firstSeen_{};
  core::TimePoint lastSeen_{};

  // Sequence accounting. The current run starts at validation or at the
  // latest restart; the runs before it are summed into the *Prior counts.
  bool initSeq_ = false;
  uint16_t maxSeq_ = 0;
  uint64_t cycles_ = 0;  // wraps of the sequence number in the current run (64 bits: never wraps itself)
  uint16_t baseSeq_ = 0;
  uint32_t badSeq_ = 0;
  int64_t probation_;      // packets still needed before the stream counts
  uint64_t received_ = 0;  // in the current run
  uint64_t expectedPrior_ = 0;
  uint64_t receivedPrior_ = 0;
  uint64_t restarts_ = 0;
  uint64_t packets_ = 0;  // every RTP packet of the stream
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

  // Jitter of the main payload type.
  StreamClock clock_;
  JitterEstimate jitter_;
  double maxJitterMs_ = 0;     // the peak of the estimates of earlier main types
  std::vector<Arrival> held_;  // main-type packets waiting for the clock
  // A run of another payload type that may replace the main one.
  uint8_t runPT_ = 0;
  std::vector<Arrival> run_;

  core::Duration maxDelta_{0};  // the largest gap between two consecutive packets
  int64_t payloadTypeChanges_ = 0;

  core::UDPAddr lastSourceIP_;  // port always 0; IPLen 0 until an address is seen
  int lastSourcePort_ = 0;
  int64_t sourceIPChanges_ = 0;
  core::Tunnel tunnel_;  // of the latest packet
  bool hasRTCP_ = false;
  uint64_t rtcpPackets_ = 0;
  std::optional<RTCPSenderReport> lastSR_;
  std::optional<RTCPReceiverReport> lastRR_;
  uint64_t bytesReceived_ = 0;
};

class SessionTracker {
 public:
  SessionTracker() = default;
  SessionTracker(const SessionTracker&) = delete;
  SessionTracker& operator=(const SessionTracker&) = delete;

  // The clock rates the user set, given to every state created from now on.
  void SetClockRates(const ClockRates& rates);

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
  // Every state, in the order in which the streams first appeared.
  std::vector<SessionState*> GetAllSessions() const;
  // Forgets the given states (retired streams) and destroys them: their
  // references are invalid afterwards, and a later packet of the same stream
  // creates a new state. One pass over the states, whatever the count.
  void RemoveSessions(const std::vector<SessionState*>& gone);
  size_t StreamCount() const { return order_.size(); }

 private:
  std::unique_ptr<ClockRates> rates_;                                  // null: none set
  std::unordered_map<uint32_t, std::vector<SessionState*>> sessions_;  // by SSRC
  std::vector<std::unique_ptr<SessionState>> order_;                   // owns the states, creation order
};

std::unique_ptr<SessionTracker> NewSessionTracker();

// A spacing of ns nanoseconds in units of a clockRate Hz clock, truncated
// toward zero: the jitter's arrival spacing. The value is defined in doubles,
// as trunc((whole seconds + rest / 1e9) * clockRate), so that it is the same
// on every platform; it is computed in integers wherever the two cannot
// differ, which spares a floating-point division per packet.
int64_t ArrivalUnits(int64_t ns, uint32_t clockRate);

}  // namespace kvor::analyze
