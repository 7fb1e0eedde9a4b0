// Per-SSRC stream accounting.
//
// SessionTracker keeps one SessionState per synchronisation source. Each RTP
// packet updates its source's state: packet and byte counts, sequence
// validation (after RFC 3550 appendix A.1: probation of two sequential
// packets, maximum dropout 3000, re-synchronisation on two sequential
// out-of-range packets), loss, duplicates, reordering, interarrival jitter
// (RFC 3550 appendix A.8), sender-address changes and header-extension IDs.
// RTCP reports are attached to the state of the SSRC that sent them.
// GetStats() yields a SessionStats snapshot, a plain value sharing nothing
// with the live state.
//
// The tracker's lock (a readers-writer lock) guards its map only; each
// state's lock guards that state. A state's lock is a plain mutex: it is taken
// for writing on every packet, and a plain mutex costs about half as much as a
// readers-writer lock there, while snapshots are rare and short.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "core/time.hpp"
#include "core/udp_addr.hpp"
#include "rtp/rtcp.hpp"
#include "rtp/types.hpp"

namespace kvor::rtp {

// Header-extension element counts by element ID.
using ExtensionCountMap = std::map<uint8_t, uint64_t>;

// The snapshot of one stream. Percentages run from 0 to 100; rates and
// percentages are 0 when their divisor is 0 or the span is not positive.
struct SessionStats {
  uint32_t SSRC = 0;
  uint8_t PayloadType = 0;       // of the latest packet
  core::TimePoint FirstSeen;     // receive time of the stream's first RTP packet
  core::TimePoint LastSeen;      // receive time of its latest RTP packet
  uint64_t PacketsReceived = 0;  // packets counted since the last (re)initialisation
  uint64_t BytesReceived = 0;    // sizes of all the stream's datagrams
  uint64_t ExpectedPackets = 0;  // HighestSeqExt - base + 1; 0 until the stream is validated
  uint32_t HighestSeqExt = 0;    // cycles x 65536 + highest sequence number
  uint16_t SeqCycles = 0;
  int64_t LostPackets = 0;
  uint64_t DuplicatePackets = 0;
  uint64_t OutOfOrderPackets = 0;
  double LossRate = 0;        // percent of ExpectedPackets
  double DuplicateRate = 0;   // percent of PacketsReceived
  double OutOfOrderRate = 0;  // percent of PacketsReceived
  double Jitter = 0;          // RTP timestamp units
  double JitterMs = 0;
  double PacketsPerSecond = 0;  // all RTP packets of the stream over FirstSeen..LastSeen
  double BitrateKbps = 0;       // 1 kbit = 1000 bits, over the same span
  bool HasRTCP = false;
  uint64_t RTCPPackets = 0;
  ExtensionCountMap Extensions;  // element counts by extension ID
  int64_t SourceIPChanges = 0;
};

// The RTP clock rate assumed for a payload type: the static audio rates of
// RFC 3551, 90000 Hz for everything else.
uint32_t guessClockRate(uint8_t payloadType);

class SessionState {
 public:
  explicit SessionState(uint32_t ssrc);
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;

  const uint32_t SSRC;

  void ProcessPacket(const RTPPacket& packet);
  void ProcessRTCP(const RTCPPacket& packet);
  SessionStats GetStats() const;

  // The latest reports attached by ProcessRTCP, or none.
  std::optional<RTCPSenderReport> LastSenderReport() const;
  std::optional<RTCPReceiverReport> LastReceiverReport() const;

 private:
  // Sequence numbers received at maxSeq - i, for i in 0..kSeqWindow-1, since
  // the last (re)initialisation; tells duplicates from late packets.
  static constexpr size_t kSeqWindow = 128;

  void initSeqNumber(uint16_t seq);
  void updateSeqNumber(uint16_t seq);
  void updateJitter(uint32_t timestamp, core::TimePoint receivedAt);

  mutable std::mutex mu_;
  uint8_t payloadType_ = 0;
  core::TimePoint firstSeen_{};
  core::TimePoint lastSeen_{};
  bool initSeq_ = false;
  uint16_t maxSeq_ = 0;
  uint16_t cycles_ = 0;
  uint16_t baseSeq_ = 0;
  uint32_t badSeq_ = 0;
  int64_t probation_;      // sequential packets still needed before the stream counts
  uint64_t received_ = 0;  // since the last (re)initialisation
  uint64_t packets_ = 0;   // every RTP packet of the SSRC
  std::bitset<kSeqWindow> seen_;
  int64_t transit_ = 0;
  double jitter_ = 0;
  int64_t lost_ = 0;  // out-of-range packets that did not re-synchronise
  uint64_t duplicates_ = 0;
  uint64_t outOfOrder_ = 0;
  uint32_t lastTimestamp_ = 0;
  core::TimePoint lastReceiveTime_{};
  uint32_t clockRate_ = 0;
  core::UDPAddr lastSourceIP_;  // port always 0; IPLen 0 until an address is seen
  int64_t sourceIPChanges_ = 0;
  bool hasRTCP_ = false;
  uint64_t rtcpPackets_ = 0;
  std::optional<RTCPSenderReport> lastSR_;
  std::optional<RTCPReceiverReport> lastRR_;
  // One-byte-form IDs (0..15) counted in place; two-byte-form IDs above 15
  // go to the map, which allocates only when a new ID first appears.
  std::array<uint64_t, 16> extensionsSeen_{};
  ExtensionCountMap extensionsSeenHigh_;
  uint64_t bytesReceived_ = 0;
};

class SessionTracker {
 public:
  SessionTracker() = default;
  SessionTracker(const SessionTracker&) = delete;
  SessionTracker& operator=(const SessionTracker&) = delete;

  // The state for ssrc, created on first use. States live as long as the
  // tracker; the reference stays valid.
  SessionState& GetOrCreateSession(uint32_t ssrc);
  // The state for ssrc, or nullptr. Never creates.
  SessionState* GetSession(uint32_t ssrc) const;
  // Every state, in the order in which the streams first appeared.
  std::vector<SessionState*> GetAllSessions() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<uint32_t, SessionState*> sessions_;
  std::vector<std::unique_ptr<SessionState>> order_;  // owns the states, creation order
};

std::unique_ptr<SessionTracker> NewSessionTracker();

}  // namespace kvor::rtp
