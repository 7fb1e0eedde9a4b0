// StatsCollector: the sink of the analysis path.
//
// It counts datagrams by kind (RTP, RTCP, neither), hands RTP packets and
// RTCP reports to the per-stream session tracker, counts header-extension
// elements by ID, and on request builds an RTPStats snapshot for the reports.
// The analysis session and the sdp command each own one.
//
// The snapshot's span: for a live source (input type "udp" or "iface") the
// time from the collector's creation to the snapshot on the steady timeline
// (SteadyNow); for a file, the capture
// times of its first and last datagram, so the report describes the traffic,
// not how long reading it took.
//
// No lock: every operation runs on the thread that reads the source, and so
// do the tracker and its states.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "analyze/calls.hpp"
#include "analyze/fingerprint_set.hpp"
#include "analyze/tracker.hpp"
#include "core/time.hpp"
#include "output/stats.hpp"
#include "rtp/clock.hpp"
#include "rtp/rtcp.hpp"
#include "rtp/types.hpp"

namespace kvor::analyze {

// Stream retirement, for runs that do not end (live sources). A stream that
// has sent no RTP for Timeout is retired: its final row joins the run's
// ended totals and the list of the most recent ended streams, and its state
// and its place under the stream cap are freed. A later packet of the same
// stream starts a new stream.
struct Retirement {
  core::Duration Timeout{0};   // silence that retires a stream; 0 or less: streams are kept
  size_t MaxEnded = 0;         // ended streams listed at most (the most recent); older ones are counted
  bool ByCaptureTime = false;  // silence in capture time (a capture on standard input), not SteadyNow
};

class StatsCollector {
 public:
  // source: the started source's Address(); inputType: SourceType of the
  // source string. The start time is the current time. clockRates: the RTP
  // clock rates the user set by payload type (rtp/clock.hpp), if any.
  // maxStreams: streams tracked at most (0: no cap). The packets of streams
  // met beyond the cap are counted as untracked, and the first such stream
  // is announced by one warning.
  StatsCollector(std::string source, std::string inputType, const rtp::ClockRates* clockRates = nullptr,
                 size_t maxStreams = 0);

  // Where new streams learn what signalling said of them, and where the
  // snapshot's call list comes from (kept alive by the caller); null: no
  // signalling.
  void SetCalls(const CallTracker* calls) { calls_ = calls; }
  StatsCollector(const StatsCollector&) = delete;
  StatsCollector& operator=(const StatsCollector&) = delete;

  // Counts the packet as RTP, updates its stream's state (creating it on the
  // stream's first packet; a stream is the SSRC and the packet's DestAddr)
  // and counts its header-extension elements by ID (an ID present twice
  // counts twice).
  void ProcessRTPPacket(const rtp::RTPPacket& packet);
  // Counts the packet as RTCP and attaches a sender or receiver report to the
  // reporter's stream when that SSRC has sent RTP; reports from SSRCs without
  // RTP, and SDES, BYE and other packet types, only count.
  void ProcessRTCPPacket(const rtp::RTCPPacket& packet);
  // Counts a datagram that was neither RTP nor RTCP, or failed to parse;
  // receivedAt (when known) counts towards a file's span.
  void ProcessUnknownPacket(core::TimePoint receivedAt = {});

  // A fresh snapshot: the counters, one row per stream in the tracker's
  // order (first appearance), the ended streams when retiring, the summary
  // (over every stream, ended ones too), and the extension counts. Changes
  // nothing.
  output::RTPStats GetStats() const;
  // A snapshot for the live dashboard, whose cost does not grow with the
  // number of streams: the counters, the rows of the first `rows` streams
  // only, and overview (counted over every stream by the caller, see
  // OverviewPass) as its Overview and in its Summary (TotalSSRCs is the
  // number of streams now). Changes nothing.
  output::RTPStats LiveStats(size_t rows, const output::StreamOverview& overview) const;

  // Turns stream retirement on (before the first packet).
  void SetRetirement(const Retirement& r) { retirement_ = r; }
  // Retires the streams silent for the timeout, looking at kSweepStreams of
  // them at most per call (a sweep goes round all of them in turn), so the
  // cost of a call is bounded and no packet pays for retirement. Called on
  // the run loop's ticks. Returns how many streams were retired.
  size_t RetireSilent();
  static constexpr size_t kSweepStreams = 4096;

  // Every tracked stream's state, in the order in which they appeared.
  const std::vector<SessionState*>& Streams() const { return streams_; }

  SessionTracker& Tracker() { return *tracker_; }

 private:
  // The stream's state; null for a stream beyond the cap.
  SessionState* sessionFor(uint32_t ssrc, const core::UDPAddr& dest);
  SessionState* cacheMiss(size_t slot, uint32_t ssrc, const core::UDPAddr& dest);
  void untrackedPacket(uint32_t ssrc, const core::UDPAddr& dest);
  // A report to its reporter's stream; false when that stream has sent no
  // RTP yet.
  bool attachReport(const rtp::RTCPPacket& packet);
  // A sender often reports before its first media packet: such a report
  // waits (the latest kEarlyReports, for kEarlyReportWait of capture time)
  // until a new stream may be its reporter's.
  void holdEarlyReport(const rtp::RTCPPacket& packet);
  void attachEarlyReports(core::TimePoint now);
  static constexpr size_t kEarlyReports = 16;
  static constexpr core::Duration kEarlyReportWait = std::chrono::seconds(5);
  std::vector<rtp::RTCPPacket> earlyReports_;
  void sawPacketAt(core::TimePoint t);
  // A snapshot with the counters and extension counts, no rows.
  output::RTPStats counters() const;
  // A retired stream's final row into the ended totals and list.
  void ended(const SessionState& s);

  std::unique_ptr<SessionTracker> tracker_;
  const CallTracker* calls_ = nullptr;
  // The tracker's states in its order, for walking them by index: every
  // state is created by sessionFor, which appends it here.
  std::vector<SessionState*> streams_;
  core::TimePoint startTime_;
  std::string source_;
  std::string inputType_;
  bool fileInput_;
  // Capture times of the earliest and latest datagram (files); max() and
  // min() until there is one.
  core::TimePoint firstPacket_ = core::TimePoint::max();
  core::TimePoint lastPacket_ = core::TimePoint::min();
  uint64_t totalPackets_ = 0;
  uint64_t rtpPackets_ = 0;

  // Streams beyond the cap: a fingerprint of each (8 bytes in a table at
  // most half full, against several hundred for a tracked stream), to count
  // them once each.
  size_t maxStreams_ = 0;
  DistinctCount untracked_;  // exact up to a limit, estimated beyond it
  uint64_t untrackedPackets_ = 0;
  uint64_t rtcpPackets_ = 0;
  uint64_t unknownPackets_ = 0;
  // Retirement: the settings, where the sweep goes on, and the ended
  // streams (their totals, the most recent rows, the count of older rows).
  Retirement retirement_;
  size_t sweepAt_ = 0;
  output::StreamTotals endedTotals_;
  std::deque<output::SSRCStats> ended_;
  uint64_t endedOmitted_ = 0;

  // Element counts indexed by the element's 8-bit ID: no allocation and no
  // lookup per element; the snapshot lists the IDs that were seen.
  std::array<uint64_t, 256> extensionCounts_{};

  // The states of the streams met most recently, so a packet of a stream
  // already known skips the tracker's hash lookup. State addresses are
  // stable, so a cached pointer stays valid; retirement empties the cache
  // before it destroys any state.
  // The destination is kept as the packets carry it, all 16 bytes: equal
  // bytes are the same stream, and a destination written another way (an
  // IPv4-mapped form) only misses and takes the tracker's lookup.
  struct CacheEntry {
    uint32_t ssrc = 0;
    uint16_t port = 0;
    uint8_t ipLen = 0;
    uint64_t ip[2] = {0, 0};
    SessionState* state = nullptr;
  };
  static constexpr size_t kCacheSize = 16;  // a power of two
  std::array<CacheEntry, kCacheSize> cache_{};
};

std::unique_ptr<StatsCollector> NewStatsCollector(std::string source, std::string inputType,
                                                  const rtp::ClockRates* clockRates = nullptr,
                                                  size_t maxStreams = 0);

}  // namespace kvor::analyze
